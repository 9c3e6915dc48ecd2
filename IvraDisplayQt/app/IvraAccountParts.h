// The account's visible side of the program: the browser sign-in and the account flow, connect with code
// and the appearance (theme and language), built over the engine's web services and session manager.
// Without the web role there is no account: nobody is signed in, connect-with-code requests are refused
// and the stored token is not checked (each said in the log).
//
// GUI thread: construction, destruction and the interface's calls. The engine's account notices
// (sendLoggedIn and the like) may come on any thread: the sign-in queues them to the GUI thread.
#pragma once

#include "IvraDisplayQt/app/controller/IvraControllerPorts.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class IvraAccountSignIn;
class IvraAppearance;
class IvraConnectWithCode;
class IvraDesktopColorScheme;
class IvraEngine;
class IvraLinkOpener;
class IvraRDPAccountSession;
class IvraSettingsStore;
class IvraWebManager;
class UiSignals;

class IvraAccountParts : public QObject, public IvraController::AccountPort {
    Q_OBJECT

public:
    // programFolder: where the interface's translations lie.
    IvraAccountParts(UiSignals& ui, IvraSettingsStore& settings, IvraEngine& engine, const QString& programFolder,
                     QObject* parent = nullptr);
    ~IvraAccountParts() override;

    bool hasAccount() const { return m_signIn != nullptr; }
    IvraAccountSignIn* signIn() { return m_signIn.get(); }
    IvraConnectWithCode* connectWithCode() { return m_cwc.get(); }
    IvraAppearance& appearance() { return *m_appearance; }

    // At the program's end, before the engine stops (any thread): the account's calls asked so far (a
    // sign-out) get up to graceMs to reach the service; then every request still waiting on the service is
    // abandoned and the account's worker ends, so no account thread is inside the engine when it goes.
    void endWork(int graceMs);
    // The interface has started.
    void uiStarted();
    // The browser's answer as the single-instance guard passed it on.
    void browserAnswer(const QString& text);
    // The desktop's theme changed.
    void themeChanged();

    // The engine's account notices (any thread).
    void loggedIn();
    void loggedOut();
    void loginFailed();
    void internetFailed();
    void waitingForVerification();
    void emailVerified(bool verified);
    void silentSignIn();
    void preferencesReady();

    // Connect with code on the session threads (host: the requester's authorisation and the access check;
    // viewer: the host's answer).
    bool authorizeConnectWithCode(uint64_t requesterDeviceId, const std::string& email, const std::string& address,
                                  uint32_t& serverResponse);
    void checkConnectWithCodeAccess(const QString& code, const QString& identifier, const QString& address,
                                    bool& accepted, bool& attended, bool fileTransferOnly, const QString& connectionId);
    void sendConnectWithCodeResponse(int result, bool attended, bool viewOnly);

    // The remote flags of the last sign-in that the session manager asks for on its threads
    // ("pc-enable-kms", "pc-ios-as-a-sender-v2"); off while signed out.
    bool kmsAvailable() const { return m_kmsAvailable.load(); }
    bool castEnabled() const { return m_castEnabled.load(); }

    // IvraController::AccountPort
    bool isSignedIn() override;
    QString versionText() override;
    void checkAuthToken() override;
    void reevaluateConnectWithCode(bool screenSharingAllowed) override;
    UiSignals::ConnectWithCodeDetails pendingConnectWithCode() override;

signals:
    // An unattended connect-with-code request was accepted (GUI thread).
    void unattendedAccessGranted(QString connectionId);
    // The account was signed in (true) or out (false) (GUI thread).
    void signedInChanged(bool signedIn);

private:
    IvraWebManager* m_web = nullptr;
    std::unique_ptr<IvraLinkOpener> m_opener;
    std::unique_ptr<IvraRDPAccountSession> m_session;
    std::unique_ptr<IvraAccountSignIn> m_signIn;
    std::unique_ptr<IvraConnectWithCode> m_cwc;
    std::unique_ptr<IvraDesktopColorScheme> m_scheme;
    std::unique_ptr<IvraAppearance> m_appearance;
    std::atomic<bool> m_kmsAvailable{false};
    std::atomic<bool> m_castEnabled{false};
};
