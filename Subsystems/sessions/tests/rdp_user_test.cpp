// The remote-desktop account user against recording account services: sign-in outcomes, the stored
// credentials, the token check, the verification loop and its give-up, and secrets kept out of the log.
#include "Subsystems/sessions/rdp/Ivra_RDPUser.h"
#include "Subsystems/sessions/tests/rdp_test_support.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"

using namespace RdpTest;

class RdpUserTest : public RootFixture {
protected:
    void StoreCredentials(const std::string& email, const std::string& password) {
        m_settings->setValue(IvraSettingsStore::MainStore, "IvraEmailForRDP", QString::fromStdString(email));
        m_settings->setValue(IvraSettingsStore::MainStore, "IvraPasswordForRDP",
                             QString::fromStdString(password.empty() ? std::string() : ProtectString(password)));
    }
    Ivra_RDPUser::Timing Fast() {
        Ivra_RDPUser::Timing t;
        t.loopFirstPauseMs = 20;
        t.loopPauseStepMs = 10;
        t.loopGiveUpMs = 400;
        return t;
    }
    RecordingWeb m_web;
    RecordingController m_controller;
};

TEST_F(RdpUserTest, SignInOutcomes) {
    struct Case {
        IvraWebResult result;
        bool verified;
        const wchar_t* notice;
        bool signedIn, credentialsKept;
    };
    const Case cases[] = {
        {IWR_OK, true, L"loggedIn", true, true},
        {IWR_OK, false, L"waitingForVerification", false, true},
        {IWR_BAD_LOGIN, true, L"loginFailed", false, false},
        {IWR_LOCKED_LOGIN, true, L"loginFailed", false, false},
        {IWR_NET_ERROR, true, L"internetFailed", false, true},
    };
    for (const Case& c : cases) {
        RecordingWeb web;
        RecordingController controller;
        web.results["SignIn"] = c.result;
        web.verified = c.verified;
        StoreCredentials("user@example.test", "pw-secret");
        m_settings->setValue(IvraSettingsStore::MainStore, "IvraRDPAuthToken", "");
        {
            Ivra_RDPUser user(&web, &controller, m_settings.get());
            user.startSignIn();
            EXPECT_EQ(web.Count("SignIn"), 1);
            EXPECT_EQ(controller.Count(c.notice), 1) << int(c.result);
            EXPECT_EQ(user.isSignedIn(), c.signedIn) << int(c.result);
            EXPECT_EQ(!Setting("IvraPasswordForRDP").isEmpty(), c.credentialsKept) << int(c.result);
            EXPECT_EQ(Setting("IvraEmailForRDP"), "user@example.test");  // the e-mail stays
            if (c.signedIn) {
                std::string token;
                ASSERT_TRUE(UnprotectString(Setting("IvraRDPAuthToken").toStdString(), token));
                EXPECT_EQ(token, "auth-token-secret");
                EXPECT_TRUE(controller.WaitFor(L"preferencesReady"));
                EXPECT_TRUE(user.waitForThreads(10000));
                EXPECT_TRUE(user.preferencesValid());
                EXPECT_FALSE(user.preference(0));
                EXPECT_TRUE(user.preference(1));
            }
        }
    }
    const std::string log = ReadLog();
    EXPECT_EQ(log.find("pw-secret"), std::string::npos);
    EXPECT_EQ(log.find("auth-token-secret"), std::string::npos);
}

TEST_F(RdpUserTest, SilentSignInNeedsAStoredPasswordThatOpens) {
    Ivra_RDPUser user(&m_web, &m_controller, m_settings.get());
    StoreCredentials("user@example.test", "");
    user.startSignIn();
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraPasswordForRDP", "garbage");
    user.startSignIn();
    EXPECT_EQ(m_web.Count("SignIn"), 0);
    EXPECT_NE(ReadLog().find("WARNING:  Password decode failed!"), std::string::npos);

    // No stored token: the check falls back to the silent sign-in.
    StoreCredentials("user@example.test", "pw-secret");
    user.checkAuthToken();
    EXPECT_EQ(m_web.Count("SignIn"), 1);
    EXPECT_EQ(m_web.Count("CheckAuthToken"), 0);
    // A token the service no longer takes for another reason asks for a new silent sign-in.
    m_web.SetResult("CheckAuthToken", IWR_OTHER_ERROR);
    user.checkAuthToken();
    EXPECT_EQ(m_controller.Count(L"silentSignIn"), 1);
    // A bad login forgets password, token and hash.
    m_web.SetResult("CheckAuthToken", IWR_BAD_LOGIN);
    user.checkAuthToken();
    EXPECT_TRUE(Setting("IvraRDPAuthToken").isEmpty());
    EXPECT_TRUE(Setting("IvraPasswordForRDP").isEmpty());
    EXPECT_TRUE(Setting("IvraPasswordHashHexString").isEmpty());
}

TEST_F(RdpUserTest, TheVerificationLoopEndsOnceTheAddressIsVerified) {
    Ivra_RDPUser user(&m_web, &m_controller, m_settings.get());
    user.SetTiming(Fast());
    m_web.verified = false;
    user.beginBrowserSignIn();
    ASSERT_TRUE(user.handleSignInAuthResponse(
        "ivra://signin?email=u%40example.test&token=tok&pubtoken=pub&emailVerified=false&skey=00"));
    // The answer reports the wait once; the loop, started at its end, may have checked (and reported)
    // already: every report of the loop follows one of its checks (counted after the reports).
    const int waits = m_controller.Count(L"waitingForVerification");
    EXPECT_GE(waits, 1);
    EXPECT_LE(waits, 1 + m_web.Count("CheckAuthToken"));
    ASSERT_TRUE(m_controller.WaitFor(L"waitingForVerification", 3)) << m_controller.events.size() << " " << m_web.calls.size();  // the loop checks again and again
    EXPECT_TRUE(user.isSignInLoopRunning());
    {
        std::lock_guard<std::mutex> lock(m_web.m);
        m_web.verified = true;
    }
    ASSERT_TRUE(m_controller.WaitFor(L"loggedIn"));
    ASSERT_TRUE(user.waitForThreads(10000));
    EXPECT_FALSE(user.isSignInLoopRunning());
    EXPECT_EQ(m_controller.Count(L"loggedOut"), 0);
}

TEST_F(RdpUserTest, TheLoopGivesUpOnceAndClearsItsFlag) {
    Ivra_RDPUser user(&m_web, &m_controller, m_settings.get());
    user.SetTiming(Fast());
    m_web.verified = false;
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraRDPAuthToken", QString::fromStdString(ProtectString("t")));
    user.startSignInLoop("u@example.test", "");
    ASSERT_TRUE(m_controller.WaitFor(L"loggedOut"));
    ASSERT_TRUE(user.waitForThreads(10000));
    EXPECT_EQ(m_controller.Count(L"loggedOut"), 1);
    EXPECT_FALSE(user.isSignInLoopRunning());
}

TEST_F(RdpUserTest, DestroyingTheUserWhileItsLoopWaitsEndsTheLoop) {
    auto user = std::make_unique<Ivra_RDPUser>(&m_web, &m_controller, m_settings.get());
    Ivra_RDPUser::Timing t;
    t.loopFirstPauseMs = 60000;
    user->SetTiming(t);
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraRDPAuthToken", QString::fromStdString(ProtectString("t")));
    m_web.verified = false;
    user->startSignInLoop("u@example.test", "");
    ASSERT_TRUE(m_controller.WaitFor(L"waitingForVerification"));
    const auto start = std::chrono::steady_clock::now();
    user.reset();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              5000);
}

TEST_F(RdpUserTest, AccountCreationAndTheMultiHostSwitch) {
    Ivra_RDPUser user(&m_web, &m_controller, m_settings.get());
    EXPECT_TRUE(user.multipleHostConnectionsDisabled());
    m_web.multipleDisabled = false;
    user.setMultipleConnectionsEnabled();
    EXPECT_FALSE(user.multipleHostConnectionsDisabled());
    m_web.SetResult("CreateAccount:windows", IWR_NET_ERROR);
    user.CreateRDPAccount("n@example.test", "pw");
    EXPECT_EQ(m_controller.Count(L"internetFailed"), 1);
    EXPECT_FALSE(user.isSignInLoopRunning());
}

TEST_F(RdpUserTest, TheBrowserAnswerDoesNotWaitLongForAHungTokenCheck) {
    Ivra_RDPUser user(&m_web, &m_controller, m_settings.get());
    Ivra_RDPUser::Timing t = Fast();
    t.tokenCheckWaitMs = 300;
    user.SetTiming(t);
    {
        std::lock_guard<std::mutex> lock(m_web.m);
        m_web.blocked.insert("CheckAuthToken");
    }
    user.beginBrowserSignIn();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(user.handleSignInAuthResponse(
        "ivra://signin?email=u%40example.test&token=tok&pubtoken=pub&emailVerified=true&skey=00"));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              5000);
    EXPECT_EQ(m_controller.Count(L"loggedIn"), 1);
    user.endSignInLoop();
    m_web.Release();
}
