// The controller's side of connect-with-code: this PC's connect-with-code device id at the account
// service, enabling the feature there, the two access codes (kept sealed in the settings like the account
// password, never logged), outgoing connections by device id and code, the decision on incoming requests,
// the user's answers in the request dialog, and the results for the interface.
//
// GUI thread: the constructor and the slots. Session threads: checkConnectWithCodeAccess,
// authorizeConnectWithCode and sendConnectWithCodeResponse (they read the codes and the pending request
// under locks and reach the interface only through UiSignals).
#pragma once

#include "IvraDisplayQt/account/IvraCwcAccessTable.h"
#include "Subsystems/IvraUI/UiSignals.h"
#include "Subsystems/utility/Ivra_Thread.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class IvraAccountSession;
class IvraSettingsStore;
class IvraWebManager;

class IvraConnectWithCode : public QObject {
    Q_OBJECT

public:
    // Unattended access opens without anyone accepting: its code is never shorter than this.
    static constexpr int kMinUnattendedCodeLength = 8;

    // session may be null (no session manager: requests are logged and go no further). monotonicMs times
    // the lock-outs of wrong access codes (GetMonotonicTimeMs when empty). Everything given outlives
    // this object.
    IvraConnectWithCode(IvraWebManager& web, IvraSettingsStore& settings, UiSignals& ui, IvraAccountSession* session,
                        std::function<int64_t()> monotonicMs = {}, QObject* parent = nullptr);
    ~IvraConnectWithCode() override;

    // Session threads.
    // Decides a request carrying `code` from `identifier` (the e-mail text the peer sent, shown to the
    // user) that came through `requesterAddress` (the socket's peer or the relay route); wrong codes are
    // counted by that address and this PC's Device ID. An attended acceptance asks the user
    // (toUI_promptForConnectWithCode with the connection id).
    void checkConnectWithCodeAccess(const QString& code, const QString& identifier, const QString& requesterAddress,
                                    bool& accepted, bool& attended, bool fileTransferOnly, const QString& connectionID);
    bool authorizeConnectWithCode(uint64_t deviceId, const std::string& email, const std::string& ipAddress,
                                  int& httpStatus);
    void sendConnectWithCodeResponse(int result, bool attended, bool viewOnly);

    // What is in force (tests and the interface's start-up push).
    IvraCwcAccessTable::Access attendedAccess() const { return m_table.attended(); }
    IvraCwcAccessTable::Access unattendedAccess() const { return m_table.unattended(); }
    bool enabledAtService() const { return m_enabledAtService.load(); }
    UiSignals::ConnectWithCodeDetails pendingDetails() const;
    bool isStartRunning() const { return m_startClientThread.IsRunning(); }
    bool waitForStart(uint32_t ms) { return !m_startClientThread.IsRunning() || m_startClientThread.WaitForFinish(ms) == 0; }

signals:
    // An unattended request was accepted: the connected-session controls follow (GUI thread, queued).
    void unattendedAccessGranted(QString connectionID);

public slots:
    void handleGetConnectWithCodeDeviceID();
    void handleRegenerateConnectWithCodeDeviceID();
    // Turns the feature on or off at the service (nothing sent when the service already has that state).
    void enableConnectWithCode(bool enabled);
    void handleEnableAttendedAccess(bool enabled, QString code, QString deviceID);
    void handleEnableUnAttendedAccess(bool enabled, QString code, QString deviceID);
    void connectWithSharingCode(QString deviceId, QString accessCode, QString requesterDeviceID, bool cwcFileTransferOnly);
    void handleConnectWithCodeResponse(UiSignals::ConnectWithCodeResult result, UiSignals::ConnectWithCodeDetails details,
                                       QString connectionID);
    void handleCancelConnectWithCode(QString deviceId, QString accessCode, QString requesterDeviceID,
                                     QString connectionID);

private:
    void loadCodes();
    QString readCode(const char* key);
    void storeAccess(const char* enabledKey, const char* codeKey, bool enabled, const QString& code);
    void pushAccessToUi();
    bool screenSharingAllowed();
    static bool unattendedCodeAllowed(const QString& code) { return code.size() >= kMinUnattendedCodeLength; }
    QString thisDeviceId() const;

    IvraWebManager& m_web;
    IvraSettingsStore& m_settings;
    UiSignals& m_ui;
    IvraAccountSession* m_session;
    std::function<int64_t()> m_monotonicMs;

    IvraCwcAccessTable m_table;
    std::atomic<bool> m_enabledAtService{false};
    bool m_firstEnable = true;       // GUI thread
    bool m_lastSentEnable = false;   // GUI thread

    mutable std::mutex m_deviceIdLock;
    QString m_deviceId;  // this PC's connect-with-code Device ID, as the service last gave it

    mutable std::mutex m_pendingLock;  // the pending request and answer details, the prompted sessions
    QString m_pendingDeviceId, m_pendingRequesterId;
    UiSignals::ConnectWithCodeDetails m_pendingDetails;
    QSet<QString> m_promptedConnections;  // sessions whose request the user was asked about

    Ivra::Utility::Ivra_Thread m_startClientThread{L"Start Client Connection"};
};
