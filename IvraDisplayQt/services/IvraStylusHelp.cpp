#include "IvraDisplayQt/services/IvraStylusHelp.h"

#include "IvraDisplayQt/services/IvraControllerPort.h"
#include "IvraDisplayQt/services/IvraUpdates.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"

namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
}

const std::vector<StylusApplication>& StylusApplications() {
    static const std::vector<StylusApplication> apps = {
        {"Photoshop.exe", "Adobe Photoshop", "shownPhotoshopStylusHelpNotification",
         "/help-center/ivra-windows-stylus-guide-for-photoshop"},
        {"krita.exe", "Krita", "shownKritaStylusHelpNotification", "/help-center/ivra-windows-stylus-guide-for-krita"},
        {"ZBrush.exe", "ZBrush", "shownZBrushStylusHelpNotification", "/help-center/ivra-windows-stylus-guide-for-zbrush"},
        {"CLIPStudioPaint.exe", "Clip Studio Paint", "shownClipStudioPaintStylusHelpNotification",
         "/help-center/ivra-windows-stylus-guide-for-clip-studio-paint"},
        {"drawpile.exe", "Drawpile", "shownDrawpileStylusHelpNotification",
         "/help-center/ivra-windows-stylus-guide-for-drawpile"},
    };
    return apps;
}

IvraStylusHelp::IvraStylusHelp(IvraControllerPort& controller, std::function<bool()> photoshopFixApplied)
    : m_controller(controller), m_photoshopFixApplied(std::move(photoshopFixApplied)) {}

std::vector<std::wstring> IvraStylusHelp::PendingApplications(const std::function<bool(const char* key)>& shown) {
    std::vector<std::wstring> out;
    for (const StylusApplication& a : StylusApplications())
        if (!shown(a.settingsKey)) out.push_back(Utf8ToWide(a.file));
    return out;
}

std::optional<IvraNotice> IvraStylusHelp::showStylusHelpNotification(const std::wstring& application, const Capture& capture) {
    if (application == L"Photoshop.exe" && m_photoshopFixApplied && !m_photoshopFixApplied()) return std::nullopt;
    const std::string file = WideToUtf8(application);
    s_log.Normal("Showing Stylus Help Notification [%s]", file.c_str());
    const StylusApplication* app = nullptr;
    for (const StylusApplication& a : StylusApplications())
        if (file == a.file) app = &a;
    if (!app) return std::nullopt;
    IvraNotice n;
    n.title = "Ivra Display Help";
    n.text = QString("We notice you are using Ivra Display with ") + app->displayName +
             " for the first time.  Would you like to view a guide to ensure your Ivra Stylus is set up properly?";
    n.showCheckbox = true;
    n.checkboxText = "Don't show again";
    n.checkboxSettingKey = app->settingsKey;
    n.position = capture.duplicationRunning ? 2 : 0;
    n.screenIndex = capture.duplicationRunning ? capture.capturedMonitorIndex : 0;
    n.yesNoWithHelp = true;
    n.helpUrl = QString::fromStdWString(IvraUpdateUrls::ProductPage(Utf8ToWide(app->guidePath)));
    m_controller.reportGenericAnalyticEvent(L"Showing Stylus Help Notification: " + application);
    return n;
}

QString IvraStylusHelp::showGPUDriverOutdatedDialog(const QString& message) {
    s_log.Normal("Showing Dialog for outdated GPU driver version");
    m_controller.reportGenericAnalyticEvent(L"Showing Dialog for outdated GPU driver version");
    return message;
}

IvraNotice IvraStylusHelp::showDisplayDriverNotFoundDialog() {
    s_log.Normal("Showing unable to find Display Driver");
    IvraNotice n;
    n.title = "Ivra Display Error";
    n.text = "Ivra Display Driver was not found.  Please try reinstalling or contacting support.";
    return n;
}

IvraNotice IvraStylusHelp::showUnableToStartDXGINotification() {
    s_log.Normal("Showing unable to start DXGI Notification");
    IvraNotice n;
    n.title = "Ivra Display Help";
    n.text = "Unable to start duplication process.  This can be caused by invalid windows settings for the Ivra "
             "application.  Would you like to view a guide on how to solve this issue?";
    n.yesNoWithHelp = true;
    n.helpUrl = QString::fromStdWString(IvraUpdateUrls::ProductPage(L"/help-center/mirror-pc-with-multiple-gpus-help-guide"));
    m_controller.reportGenericAnalyticEvent(L"Showing unable to start DXGI notification");
    return n;
}
