// The viewer's ports for a window with no connection and no controller behind it (the viewer benchmarks
// and the interface preview): the host presents each picture in the viewer it is given and keeps no
// settings, the session sends nothing and knows no peer, the interface shows nothing. Each may be derived
// from to answer one question differently.
#pragma once

#include <QImage>

#include "Subsystems/IvraVideo/Viewer/Ivra_DesktopViewer.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerSeams.h"

namespace Ivra::Video::Viewer {

class Ivra_LocalViewerHost : public Ivra_DesktopViewerHost {
public:
    void setViewer(Ivra_DesktopViewer* viewer) { m_viewer = viewer; }
    void getDesktopViewerSize(int32_t& w, int32_t& h) override {
        w = m_viewer ? m_viewer->GetWidth() : 0;
        h = m_viewer ? m_viewer->GetHeight() : 0;
    }
    void presentDesktopViewerFrame(QImage* image) override {
        if (m_viewer) m_viewer->PresentImage(image);
        else delete image;
    }
    bool passesPicturesUnchanged() override { return true; }
    bool isFitScreenEnabled() override { return false; }
    void userResizeViewWindowFinished() override {}
    void viewWindowFullscreenChange() override {}
    void ReportGenericAnalyticEvent(const std::string&) override {}
    std::string settingValue(const std::string&) override { return ""; }
    void setSettingValue(const std::string&, const std::string&) override {}
    bool GetBoolFeatureFlag(const std::string&, bool defaultValue) override { return defaultValue; }

private:
    Ivra_DesktopViewer* m_viewer = nullptr;
};

class Ivra_UnconnectedViewerSession : public Ivra_ViewerSession {
public:
    void sendPointerEvent(uint32_t, uint32_t, double, double, uint32_t, uint32_t) override {}
    void sendKeyEvent(uint8_t, const std::string&, uint8_t) override {}
    void handlePenEvent(uint32_t, bool, double, double, uint32_t, int32_t, int32_t, bool, int32_t) override {}
    void sendStylusEvent(uint32_t, uint32_t, double, double, double, double, double) override {}
    void closeConnection() override {}
    void sendExtendModifyRequest(int32_t, int32_t) override {}
    bool isViewerConnectedOrConnecting() override { return false; }
    int32_t viewerMode() override { return 0; }
    bool isViewerClosing() override { return false; }
    bool isRelayed() override { return false; }
    bool viewerOrientation(int32_t&) override { return false; }
    bool remoteSupports(uint32_t) override { return false; }
    uint32_t getRemoteClientType() override { return 0; }
    bool streamSize(int32_t&, int32_t&) override { return false; }
};

class Ivra_QuietViewerUi : public Ivra_ViewerUi {
public:
    void toUI_showProtectedContentDialog(int32_t) override {}
    void queryMirroredDisplay() override {}
    void requestDisplayList() override {}
    void toUI_showMirrorDisplaySelectionDialog() override {}
};

}  // namespace Ivra::Video::Viewer
