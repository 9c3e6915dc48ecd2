// The program's helper notices and dialogs: the Apple device service's state (usbmuxd here) with its
// warning label and dialog and its restart after a wake-up, the stylus guide offer, the outdated graphics
// driver and failed desktop-capture notices, the engine's error messages, the message boxes of the
// interface's notices, and the diagnostics report the user asks for (Ctrl+Shift+D) with its progress dialog.
//
// GUI thread: the main object hands the engine threads' calls over to it.
#pragma once

#include "IvraDisplayQt/services/IvraDeviceHelpers.h"
#include "IvraDisplayQt/services/IvraStylusHelp.h"
#include "Subsystems/IvraUI/UiSignals.h"

#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class IvraControllerPort;
class IvraElevation;
class IvraSettingsStore;

class IvraHelperParts final : public QObject {
public:
    // signedIn: the account's state, for the diagnostics report.
    // muxAddress: the USB multiplexer the device listener uses (the Apple service's socket, or host:port).
    IvraHelperParts(UiSignals& ui, IvraControllerPort& controller, IvraSettingsStore& settings, IvraElevation& elevation,
                    std::function<bool()> signedIn, const std::string& muxAddress, QObject* parent = nullptr);

    // The device listener's periodic check: the label (and once per run the dialog) follow the state.
    void updateAppleServiceState();
    // The computer goes to sleep, and woke up: a service that ran before the sleep and stopped is started
    // again (usbmuxd that runs only while an Apple device is plugged in is left alone).
    void beforeSleep();
    void afterWake();
    // The pen guide offer for a drawing program that runs during a connection.
    void showStylusHelp(const std::wstring& application);
    void showGpuDriverOutdated(const QString& message);
    void showDesktopCaptureFailure();
    void showError(const QString& caption, const QString& text);
    // The interface's notice: the widget message box, its "Don't show again" stored, its help link opened.
    void showMessageBox(const UiSignals::MessageBoxOptions& options);
    // Writes the diagnostics report with the progress dialog shown; the text that tells the user where it went.
    QString runDiagnosticsReport();

    // The drawing programs whose guide offer is still pending.
    std::vector<std::wstring> pendingStylusApplications();
    static UiSignals::MessageBoxOptions Options(const IvraNotice& notice);
    // The settings key of a notice's check box is only ever one of the stylus table's.
    static bool IsNoticeSettingKey(const QString& key);

private:
    UiSignals& m_ui;
    IvraSettingsStore& m_settings;
    std::function<bool()> m_signedIn;
    AppleServiceProbe m_probe;
    bool m_appleRanBeforeSleep = false;
    IvraAppleServiceHelper m_apple;
    IvraStylusHelp m_stylus;
};
