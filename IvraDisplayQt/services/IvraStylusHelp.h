// The controller's self-contained notices: the one-time offer of a pen set-up guide when a known drawing
// program runs during a connection, the missing display driver, the failed desktop duplication, and the
// outdated graphics driver. Each notice is described here; the interface's message box shows it.
#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class IvraControllerPort;

struct StylusApplication {
    const char* file;         // the program's file name, compared exactly
    const char* displayName;
    const char* settingsKey;  // true once the user chose "Don't show again"
    const char* guidePath;    // on the product web site
};
const std::vector<StylusApplication>& StylusApplications();

// A message box as the interface shows it (the fields of its message-box options, in their order).
struct IvraNotice {
    QString title;
    QString text;
    int autoClose = 0;
    int autoCloseSeconds = 0;
    bool framed = true;
    bool showCheckbox = false;
    QString checkboxText;
    QString checkboxSettingKey;
    int position = 0;  // 2: top right
    double opacity = 0.925;
    int screenIndex = 0;
    bool yesNoWithHelp = false;
    QString helpUrl;
};

class IvraStylusHelp {
public:
    // The state of the remote-desktop capture at the moment of a notice.
    struct Capture {
        bool duplicationRunning = false;
        int capturedMonitorIndex = 0;
    };
    // photoshopFixApplied: true when a Photoshop user configuration holds "UseSystemStylus 0".
    IvraStylusHelp(IvraControllerPort& controller, std::function<bool()> photoshopFixApplied);

    // The stylus offer for a running program of the pending list; none for an unknown name, and for
    // Photoshop while its stylus setting is not applied.
    std::optional<IvraNotice> showStylusHelpNotification(const std::wstring& application, const Capture& capture);
    // The message of the graphics-driver dialog, passed on unchanged.
    QString showGPUDriverOutdatedDialog(const QString& message);
    IvraNotice showDisplayDriverNotFoundDialog();
    IvraNotice showUnableToStartDXGINotification();

    // The file names whose offer is still pending: every entry whose settings key is false.
    static std::vector<std::wstring> PendingApplications(const std::function<bool(const char* key)>& shown);

private:
    IvraControllerPort& m_controller;
    std::function<bool()> m_photoshopFixApplied;
};
