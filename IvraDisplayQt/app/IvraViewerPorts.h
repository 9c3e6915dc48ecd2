// The viewer role's side of the program: the viewer windows (IvraQtViewerFactory) and the two ports they
// are made with, over the engine's session manager, the settings store and the interface's hub (each
// window's session is the one its delegate hands over). Once the controller's viewer glue is attached,
// every window is handed to it and every decoded frame and the remote cursor go through it; before that
// (and after it is detached) the window of the moment shows them itself.
#pragma once

#include "IvraDisplayQt/gui/IvraQtViewerFactory.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerSeams.h"

#include <functional>
#include <memory>
#include <mutex>

class IvraRDP;
namespace IvraController {
class ViewerGlue;
}
class IvraSettingsStore;

class IvraViewerPorts final : public Ivra::Video::Viewer::Ivra_DesktopViewerHost,
                              public Ivra::Video::Viewer::Ivra_ViewerUi,
                              private IvraQtViewerRoute {
public:
    // sessionManager: answers the session manager of the moment (null before the engine exists).
    IvraViewerPorts(IvraSettingsStore& settings, std::function<IvraRDP*()> sessionManager);
    ~IvraViewerPorts() override;

    Ivra_ViewerFactory* factory() { return m_factory.get(); }
    IvraQtViewerFactory& windows() { return *m_factory; }

    // The controller's glue (GUI thread; null detaches it, waiting for the calls that use it). The window
    // that exists already is handed to it at once.
    void attachGlue(IvraController::ViewerGlue* glue);

    // Ivra_DesktopViewerHost
    void getDesktopViewerSize(int32_t& width, int32_t& height) override;
    void presentDesktopViewerFrame(QImage* image) override;
    bool passesPicturesUnchanged() override;
    bool isFitScreenEnabled() override;
    void userResizeViewWindowFinished() override;
    void viewWindowFullscreenChange() override;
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
    // IvraQtViewerRoute
    void windowMade(IvraQtViewerWindow& window, const std::wstring& connectionId) override;
    void windowGone(IvraQtViewerWindow& window) override;
    bool cursorPosition(IvraQtViewerWindow& window, double x, double y, bool hidden) override;
    bool cursorImage(IvraQtViewerWindow& window, const QImage& image, int hotX, int hotY, int sourceWidth,
                     int sourceHeight) override;

    IvraSettingsStore& m_settings;
    std::function<IvraRDP*()> m_sessionManager;
    std::unique_ptr<IvraQtViewerFactory> m_factory;
    std::mutex m_glueLock;  // taken after the factory's lock, never before it
    IvraController::ViewerGlue* m_glue = nullptr;
    std::wstring m_currentConnection;  // the connection of the factory's current window
};
