// The viewer role's side of the program: the viewer windows (IvraQtViewerFactory) and the two ports they
// are made with, over the engine's session manager, the settings store and the interface's hub (each
// window's session is the one its delegate hands over).
#pragma once

#include "IvraDisplayQt/gui/IvraQtViewerFactory.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerSeams.h"

#include <functional>
#include <memory>

class IvraRDP;
class IvraSettingsStore;

class IvraViewerPorts final : public Ivra::Video::Viewer::Ivra_DesktopViewerHost,
                              public Ivra::Video::Viewer::Ivra_ViewerUi {
public:
    // sessionManager: answers the session manager of the moment (null before the engine exists).
    IvraViewerPorts(IvraSettingsStore& settings, std::function<IvraRDP*()> sessionManager);
    ~IvraViewerPorts() override;

    Ivra_ViewerFactory* factory() { return m_factory.get(); }

    // Ivra_DesktopViewerHost
    void getDesktopViewerSize(int32_t& width, int32_t& height) override;
    void presentDesktopViewerFrame(QImage* image) override;
    bool isFitScreenEnabled() override;
    void userResizeViewWindowFinished() override {}
    void viewWindowFullscreenChange() override {}
    void ReportGenericAnalyticEvent(const std::string& event) override;
    std::string settingValue(const std::string& key) override;
    void setSettingValue(const std::string& key, const std::string& value) override;
    bool GetBoolFeatureFlag(const std::string&, bool defaultValue) override { return defaultValue; }

    // Ivra_ViewerUi
    void toUI_showProtectedContentDialog(int32_t screenIndex) override;
    void queryMirroredDisplay() override;
    void requestDisplayList() override;
    void toUI_showMirrorDisplaySelectionDialog() override;

private:
    IvraSettingsStore& m_settings;
    std::function<IvraRDP*()> m_sessionManager;
    std::unique_ptr<IvraQtViewerFactory> m_factory;
};
