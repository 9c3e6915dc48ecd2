#include "IvraDisplayQt/app/IvraAccountParts.h"

#include "IvraDisplayQt/account/IvraAccountSession.h"
#include "IvraDisplayQt/account/IvraAccountSignIn.h"
#include "IvraDisplayQt/account/IvraAppearance.h"
#include "IvraDisplayQt/account/IvraConnectWithCode.h"
#include "IvraDisplayQt/engine/IvraEngine.h"
#include "IvraDisplayQt/services/IvraUpdates.h"
#include "Subsystems/IvraUI/UiSignals.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Version.h"

namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
}

IvraAccountParts::IvraAccountParts(UiSignals& ui, IvraSettingsStore& settings, IvraEngine& engine,
                                   const QString& programFolder, QObject* parent)
    : QObject(parent), m_opener(std::make_unique<IvraLinkOpener>()) {
    if (IvraWebManager* web = engine.webManager()) {
        m_web = web;
        if (IvraRDP* rdp = engine.sessionManager()) m_session = std::make_unique<IvraRDPAccountSession>(*rdp);
        m_signIn = std::make_unique<IvraAccountSignIn>(*web, settings, ui, *m_opener, m_session.get());
        m_cwc = std::make_unique<IvraConnectWithCode>(*web, settings, ui, m_session.get());
        // Each sign-in brings the account's connect-with-code device id.
        connect(m_signIn.get(), &IvraAccountSignIn::signedIn, this, [this] {
            m_kmsAvailable = m_signIn->features().kmsEnabled;
            m_castEnabled = m_signIn->features().iosAsSender;
        });
        connect(m_signIn.get(), &IvraAccountSignIn::signedOut, this, [this] {
            m_kmsAvailable = false;
            m_castEnabled = false;
        });
        connect(m_signIn.get(), &IvraAccountSignIn::signedIn, m_cwc.get(),
                &IvraConnectWithCode::handleGetConnectWithCodeDeviceID);
        connect(m_cwc.get(), &IvraConnectWithCode::unattendedAccessGranted, this,
                &IvraAccountParts::unattendedAccessGranted);
        connect(m_signIn.get(), &IvraAccountSignIn::signedIn, this, [this] { emit signedInChanged(true); });
        connect(m_signIn.get(), &IvraAccountSignIn::signedOut, this, [this] { emit signedInChanged(false); });
    } else {
        s_log.Normal("No account services: nobody signs in and connect-with-code requests are refused.");
    }
    m_scheme = std::make_unique<IvraDesktopColorScheme>();
    m_appearance = std::make_unique<IvraAppearance>(settings, ui, *m_scheme, programFolder);
    m_appearance->initLanguage();
}

IvraAccountParts::~IvraAccountParts() {
    // Connect with code first: its worker reaches the session manager through the account session.
    m_cwc.reset();
    m_signIn.reset();
    m_session.reset();
}

void IvraAccountParts::endWork(int graceMs) {
    if (!m_web) return;
    if (m_signIn && !m_signIn->waitForWorker(graceMs))
        s_log.Normal("The account's calls to the service did not end within %d ms at shut-down.", graceMs);
    m_web->AbandonRequests();
    if (m_signIn) m_signIn->stopWorker();
}

void IvraAccountParts::uiStarted() {
    if (m_signIn) m_signIn->setUiStarted(true);
    m_appearance->setUiStarted(true);
}

void IvraAccountParts::browserAnswer(const QString& text) {
    if (m_signIn)
        m_signIn->handleBrowserAnswer(text);
    else
        s_log.Normal("A browser sign-in answer arrived, but there are no account services.");
}

void IvraAccountParts::themeChanged() { m_appearance->applySystemTheme(); }

void IvraAccountParts::loggedIn() { if (m_signIn) m_signIn->onLoggedIn(); }
void IvraAccountParts::loggedOut() { if (m_signIn) m_signIn->onLoggedOut(); }
void IvraAccountParts::loginFailed() { if (m_signIn) m_signIn->onLoginFailed(); }
void IvraAccountParts::internetFailed() { if (m_signIn) m_signIn->onInternetFailed(); }
void IvraAccountParts::waitingForVerification() { if (m_signIn) m_signIn->onWaitingForVerification(); }
void IvraAccountParts::emailVerified(bool verified) { if (m_signIn) m_signIn->onEmailVerified(verified); }
void IvraAccountParts::silentSignIn() { if (m_signIn) m_signIn->onSilentSignIn(); }
void IvraAccountParts::preferencesReady() { if (m_signIn) m_signIn->onPreferencesReady(); }

bool IvraAccountParts::authorizeConnectWithCode(uint64_t requesterDeviceId, const std::string& email,
                                                const std::string& address, uint32_t& serverResponse) {
    serverResponse = 0;
    if (!m_cwc) return false;
    int status = 0;
    const bool ok = m_cwc->authorizeConnectWithCode(requesterDeviceId, email, address, status);
    serverResponse = status > 0 ? static_cast<uint32_t>(status) : 0;
    return ok;
}

void IvraAccountParts::checkConnectWithCodeAccess(const QString& code, const QString& identifier, const QString& address,
                                                  bool& accepted, bool& attended, bool fileTransferOnly,
                                                  const QString& connectionId) {
    accepted = attended = false;
    if (m_cwc) m_cwc->checkConnectWithCodeAccess(code, identifier, address, accepted, attended, fileTransferOnly, connectionId);
}

void IvraAccountParts::sendConnectWithCodeResponse(int result, bool attended, bool viewOnly) {
    if (m_cwc) m_cwc->sendConnectWithCodeResponse(result, attended, viewOnly);
}

bool IvraAccountParts::isSignedIn() { return m_signIn && m_signIn->isSignedIn(); }

QString IvraAccountParts::versionText() {
    return m_signIn ? m_signIn->versionText() : QString::fromStdWString(GetVersionString());
}

void IvraAccountParts::checkAuthToken() {
    if (m_signIn)
        m_signIn->start();
    else
        s_log.Normal("No account services: the stored token is not checked.");
}

UiSignals::ConnectWithCodeDetails IvraAccountParts::pendingConnectWithCode() {
    return m_cwc ? m_cwc->pendingDetails() : UiSignals::ConnectWithCodeDetails();
}

void IvraAccountParts::reevaluateConnectWithCode(bool screenSharingAllowed) {
    if (!m_cwc) return;
    const bool anyAccess = m_cwc->attendedAccess().enabled || m_cwc->unattendedAccess().enabled;
    m_cwc->enableConnectWithCode(screenSharingAllowed && anyAccess);
}
