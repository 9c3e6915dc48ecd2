// The account this PC is signed in to for remote desktop: sign-in with the stored e-mail and password,
// the answer of a browser sign-in, the auth-token check, the retry loop while the e-mail address waits
// for verification, sign-out, the notification preferences and the multiple-host-connections switch.
//
// Settings (main store): "IvraEmailForRDP" in clear; "IvraPasswordForRDP", "IvraRDPAuthToken" and
// "IvraPasswordHashHexString" protected. The log never shows a password, a hash or a token.
//
// A browser sign-in answer (the ivra: URI, which any local program can launch) is taken only while a
// browser sign-in started by this program is pending, and only once.
#pragma once

#include "Subsystems/sessions/rdp/Ivra_RDPServices.h"
#include "Subsystems/utility/Ivra_Thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class IvraSettingsStore;

class Ivra_RDPUser {
public:
    struct Timing {
        int64_t loopFirstPauseMs = 2000;
        int64_t loopPauseStepMs = 1000;
        int64_t loopGiveUpMs = 120000;
        uint32_t tokenCheckWaitMs = 30000;   // longest wait of the browser-answer handler for its token check
        int64_t browserSignInValidMs = 15 * 60 * 1000;
    };

    // settings: the store of the account's stored credentials and token (none: nothing is stored or read).
    Ivra_RDPUser(Ivra_RDPWebServices* web = nullptr, Ivra_RDPControllerInterface* controller = nullptr,
                 IvraSettingsStore* settings = nullptr);
    virtual ~Ivra_RDPUser();
    Ivra_RDPUser(const Ivra_RDPUser&) = delete;
    Ivra_RDPUser& operator=(const Ivra_RDPUser&) = delete;

    void SetServices(Ivra_RDPWebServices* web, Ivra_RDPControllerInterface* controller) {
        m_web = web;
        m_controller = controller;
    }
    void SetTiming(const Timing& timing) { m_timing = timing; }

    void startSignIn();
    void SignInToServer(const std::string& email, const std::string& password);
    // Marks a browser sign-in as started by this program (the controller calls it when it opens the
    // sign-in page); its answer is then taken once within the validity time.
    void beginBrowserSignIn();
    bool isBrowserSignInPending();
    // False when no browser sign-in of this program is pending (the answer is then ignored).
    bool handleSignInAuthResponse(const std::string& answerUrl);
    // The fields of a forwarded browser answer ("ivra://auth/success?email=...&token=...&pubtoken=...
    // &emailVerified=...&skey=...").
    struct SignInAnswer {
        std::string email, token, publicToken, hash;
        bool verified = false;
    };
    static SignInAnswer ReadSignInAnswer(const std::string& answerUrl);
    void checkAuthToken();
    void startSignInLoop(const std::string& email, const std::string& password);
    void loopForSignIn();
    void endSignInLoop();
    void setLoggedIn(const std::string& authToken, const std::string& publicToken, bool verified);
    void resetCredentials();
    void signOutRDP();
    void getRDPPreferences();
    void setMultipleConnectionsEnabled();
    void CreateRDPAccount(const std::string& email, const std::string& password);

    bool isSignedIn() const { return m_signedIn.load(); }
    bool isEmailVerified() const { return m_emailVerified.load(); }
    bool isSignInLoopRunning() const { return m_signInLoopRun.load(); }
    bool multipleHostConnectionsDisabled() const { return m_multipleHostConnectionsDisabled.load(); }
    bool preferencesValid() const { return m_preferencesValid.load(); }
    bool preference(int index) const { return index >= 0 && index < 3 && m_preferences[index].load(); }
    // Waits for the loop and the preferences thread to end (tests, shut-down); false on time-out.
    bool waitForThreads(uint32_t ms);

private:
    void storeSetting(const char* key, const std::string& value);
    std::string readSetting(const char* key);

    Ivra_RDPWebServices* m_web;
    Ivra_RDPControllerInterface* m_controller;
    IvraSettingsStore* m_settings;
    Timing m_timing;

    Ivra::Utility::Ivra_Thread m_signInLoopThread{L"Sign In Loop Thread"};
    Ivra::Utility::Ivra_Thread m_preferencesThread{L"RDP Prefrences Thread"};
    Ivra::Utility::Ivra_Thread m_checkThread{L"Check Auth Token"};

    std::atomic<bool> m_signedIn{false};
    std::atomic<bool> m_signInLoopRun{false};
    std::atomic<bool> m_emailVerified{false};
    std::atomic<bool> m_preferencesValid{false};
    std::atomic<bool> m_preferences[3] = {true, false, false};
    std::atomic<bool> m_multipleHostConnectionsDisabled{true};
    std::atomic<bool> m_destroying{false};

    std::mutex m_lock;  // the texts below and the loop's wake-up; never held across a service call
    std::condition_variable m_wake;
    std::string m_authToken, m_publicToken, m_loopEmail, m_loopPassword;
    int64_t m_browserSignInSince = -1;  // monotonic ms of the pending browser sign-in, -1 for none
};
