// The account flow's own rules, with a session double: which browser answers are taken, the page address
// and its device query, the online check's notifications, the environment and the version text.
#include "IvraDisplayQt/account/tests/account_test_support.h"

#include "Subsystems/utility/Ivra_Version.h"

#include <QRegularExpression>
#include <QUrlQuery>

using namespace AccountTest;

namespace {

class AccountAnswerTest : public RdpTest::RootFixture {
protected:
    void SetUp() override {
        App();
        RootFixture::SetUp();
        m_ui = UiSignals::instance();
        m_recorder = std::make_unique<UiRecorder>(*m_ui);
        m_web = std::make_unique<IvraWebManager>(false, 2);
        m_signIn = std::make_unique<IvraAccountSignIn>(*m_web, *m_settings, *m_ui, m_opener, &m_session);
        m_signIn->setUiStarted(true);
    }
    void TearDown() override {
        m_signIn.reset();
        m_web.reset();
        m_recorder.reset();
        RootFixture::TearDown();
    }
    QString OpenSignIn() {
        emit m_ui->signIn();
        return QUrlQuery(QUrl(QString::fromStdWString(m_opener.urls.back()))).queryItemValue("state");
    }
    int Answers() {
        m_signIn->waitForWorker(5000);
        return m_session.Count("answer");
    }

    UiSignals* m_ui = nullptr;
    std::unique_ptr<UiRecorder> m_recorder;
    RecordingOpener m_opener;
    SessionDouble m_session;
    std::unique_ptr<IvraWebManager> m_web;
    std::unique_ptr<IvraAccountSignIn> m_signIn;
};

const char* const kToken = "tok3nVALUE.abc-123_xyz";

QString Valid(const QString& state) {
    return QString("ivra://auth/success?email=a%2Bb%40example.com&token=") + kToken +
           "&pubtoken=pub42&emailVerified=true&skey=00ff00ff00ff00ff00ff&state=" + state;
}

TEST_F(AccountAnswerTest, OnlyTheAnswerToAPendingSignInWithItsStateAndWellFormedFieldsIsTaken) {
    // No sign-in pending: nothing is taken, even with a well-formed answer.
    m_signIn->handleBrowserAnswer(Valid("00112233445566778899aabbccddeeff"));
    EXPECT_EQ(Answers(), 0);

    const QString state = OpenSignIn();
    ASSERT_EQ(m_session.Count("begin"), 1);
    ASSERT_TRUE(m_signIn->isBrowserSignInPending());
    QString otherState = state;
    otherState[0] = otherState[0] == 'a' ? 'b' : 'a';
    const QString bad[] = {
        Valid(otherState),                                    // someone else's state
        Valid(state.left(31)),                                 // cut short
        Valid(state).replace("&state=" + state, ""),           // none
        Valid(state) + "&state=" + state,                      // twice
        Valid(state) + "&admin=1",                             // a field of no answer
        Valid(state).replace("a%2Bb%40example.com", "nobody"),  // not an address
        Valid(state).replace("a%2Bb%40example.com", "a%40b%40example.com"),
        Valid(state).replace(kToken, "tok%20en%22%3Cscript%3E"),  // not a token
        Valid(state).replace("pubtoken=pub42", "pubtoken="),
        Valid(state).replace("emailVerified=true", "emailVerified=yes"),
        Valid(state).replace("skey=00ff00ff00ff00ff00ff", "skey=%3Cb%3E00ff00ff00ff00ff"),
        Valid(state).replace("ivra://auth/success", "ivra://auth/failure"),
        Valid(state).replace("ivra://auth/success", "ivra://evil/success"),
        Valid(state).replace("ivra://", "https://"),
        Valid(state) + "#x",
        QString("not a url at all %1").arg(state),
    };
    for (const QString& answer : bad) {
        m_signIn->handleBrowserAnswer(answer);
        EXPECT_EQ(Answers(), 0) << answer.toStdString();
        EXPECT_TRUE(m_signIn->isBrowserSignInPending()) << answer.toStdString();
    }
    EXPECT_FALSE(m_signIn->isSignedIn());
    EXPECT_EQ(m_recorder->Count("raise"), int(std::size(bad)) + 1);

    // The right one is taken once, passed on without its state, and the state is spent.
    m_signIn->handleBrowserAnswer(Valid(state));
    ASSERT_EQ(Answers(), 1);
    const QUrlQuery passed(QUrl(m_session.answers[0]));
    EXPECT_EQ(passed.queryItemValue("email", QUrl::FullyDecoded), "a+b@example.com");
    EXPECT_EQ(passed.queryItemValue("token"), kToken);
    EXPECT_EQ(passed.queryItemValue("emailVerified"), "true");
    EXPECT_FALSE(passed.hasQueryItem("state"));
    EXPECT_FALSE(m_signIn->isBrowserSignInPending());
    m_signIn->handleBrowserAnswer(Valid(state));
    EXPECT_EQ(Answers(), 1);

    // The log names why, never what the answer carried.
    const std::string log = ReadLog();
    if (getenv("IVRA_TEST_SHOW_LOG")) std::cerr << log;
    EXPECT_NE(log.find("Ignoring a browser sign-in answer ivra://auth/success: the state value is not the one this program sent"),
              std::string::npos);
    EXPECT_EQ(log.find(kToken), std::string::npos);
    EXPECT_EQ(log.find(state.toStdString()), std::string::npos);
    EXPECT_EQ(log.find("00ff00ff00ff00ff00ff"), std::string::npos);
}

TEST_F(AccountAnswerTest, EachSignInAndSignUpCarriesAFreshStateAndTheDeviceQuery) {
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraMachineID", "pc-uuid-7");
    const QString first = OpenSignIn();
    const QString second = OpenSignIn();
    emit m_ui->signUp();
    const QString third = QUrlQuery(QUrl(QString::fromStdWString(m_opener.urls.back()))).queryItemValue("state");
    const QRegularExpression hex128("^[0-9a-f]{32}$");
    for (const QString& s : {first, second, third}) EXPECT_TRUE(hex128.match(s).hasMatch()) << s.toStdString();
    EXPECT_NE(first, second);
    EXPECT_NE(second, third);
    // Only the newest state is taken.
    m_signIn->handleBrowserAnswer(Valid(second));
    EXPECT_EQ(Answers(), 0);
    m_signIn->handleBrowserAnswer(Valid(third));
    EXPECT_EQ(Answers(), 1);

    const QString signIn = QString::fromStdWString(m_opener.urls[0]);
    const QString expected = QString::fromStdString(m_web->GetSignInURL()) + "?product=ivra&vendor=ivra&platform=Linux&version=" +
                             QString::fromStdString(GetVersionStringA()) + "&device_name=" +
                             QString(QUrl::toPercentEncoding(IvraAccountSignIn::LocalComputerName())) +
                             "&device_type=Linux&device_os=" + QString::number(IvraAccountSignIn::OsMajorVersion()) +
                             "&device_uuid=pc-uuid-7&state=" + first;
    EXPECT_EQ(signIn, expected);
    EXPECT_TRUE(signIn.contains("/ivra/sign-in?"));
    EXPECT_TRUE(QString::fromStdWString(m_opener.urls[2]).contains("/ivra/sign-up?"));
    // The account page opens without the device query and starts no sign-in.
    emit m_ui->manageAccount();
    EXPECT_EQ(m_opener.urls.back(), m_web->GetAccountURL());
    EXPECT_EQ(m_session.Count("begin"), 3);

    EXPECT_EQ(IvraAccountSignIn::BuildDeviceQuery("3.0.9.1", "my pc&x=y", 12, ""),
              "?product=ivra&vendor=ivra&platform=Linux&version=3.0.9.1&device_name=my%20pc%26x%3Dy&device_type=Linux"
              "&device_os=12&device_uuid=");
    struct OsCase {
        const char* text;
        int major;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", 12},
        {"PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n", 22},
        {"NAME=Fedora\nVERSION_ID=39\n", 39},
        {"NAME=Arch\nPRETTY_NAME=\"Arch Linux\"\n", 0},
        {"", 0},
    };
    for (const OsCase& c : cases) {
        const std::string path = m_dir + "/os-release";
        std::ofstream(path, std::ios::trunc) << c.text;
        EXPECT_EQ(IvraAccountSignIn::OsMajorVersion(path), c.major) << c.text;
    }
    EXPECT_LE(IvraAccountSignIn::LocalComputerName().size(), 15);
}

TEST_F(AccountAnswerTest, TheOnlineCheckReportsTheBannerOnlyWhileSignedInAndIdle) {
    // Signed out: nothing.
    m_signIn->checkOnlineStatus();
    EXPECT_EQ(m_recorder->Count("offlineStatus"), 0);

    m_signIn->onLoggedIn();
    ASSERT_TRUE(WaitUntil([&] { return m_signIn->isSignedIn(); }));
    EXPECT_TRUE(m_signIn->isOnlineCheckRunning());
    EXPECT_EQ(m_session.Count("multiple"), 1);
    struct Step {
        bool connected, busy;
        const char* issue;  // what the step adds, or nothing
    } steps[] = {
        {false, false, "networkIssue:1"},  // neither the web socket nor a session reaches the service
        {false, false, "networkIssue:1"},  // said again while it lasts
        {true, false, "networkIssue:0"},   // back: said once
        {true, false, nullptr},
        {false, true, nullptr},            // a session runs: no check
        {false, false, "networkIssue:1"},
    };
    for (const Step& s : steps) {
        m_session.connected = s.connected;
        m_session.anySession = s.busy;
        const size_t before = m_recorder->events.size();
        m_signIn->checkOnlineStatus();
        std::vector<QString> added(m_recorder->events.begin() + long(before), m_recorder->events.end());
        std::vector<QString> expected;
        if (!s.busy) expected.push_back("offlineStatus");
        if (s.issue) expected.push_back(s.issue);
        EXPECT_EQ(added, expected) << s.connected << s.busy;
    }
    // Signed out: the timer stops and the check says nothing.
    m_signIn->onLoggedOut();
    ASSERT_TRUE(WaitUntil([&] { return !m_signIn->isSignedIn(); }));
    EXPECT_FALSE(m_signIn->isOnlineCheckRunning());
    m_recorder->Clear();
    m_signIn->checkOnlineStatus();
    EXPECT_TRUE(m_recorder->events.empty());
}

TEST_F(AccountAnswerTest, TheEnvironmentChooserStoresRefreshesAndNamesTheEnvironment) {
    m_web->SetServerEnvironment(0);
    emit m_ui->setSignInServer(UiSignals::ServerTypeStaging);
    EXPECT_EQ(m_web->GetServerEnvironment(), 1);
    EXPECT_EQ(m_settings->value(IvraSettingsStore::MainStore, "ServicesServer").toInt(), 1);
    const QString version = QString::fromStdWString(GetVersionString());
    EXPECT_TRUE(m_recorder->Has("version:" + version + " - STAGING"));
    ASSERT_TRUE(WaitUntil([&] { return m_recorder->Has("loginButtons:1"); }));
    EXPECT_TRUE(m_recorder->Has("loginButtons:0"));
    // Out of range: the environment stays, is stored and refreshed all the same.
    m_recorder->Clear();
    emit m_ui->setSignInServer(UiSignals::ServerType(5));
    EXPECT_EQ(m_web->GetServerEnvironment(), 1);
    EXPECT_EQ(m_settings->value(IvraSettingsStore::MainStore, "ServicesServer").toInt(), 1);
    ASSERT_TRUE(WaitUntil([&] { return m_recorder->Has("loginButtons:1"); }));
    emit m_ui->setSignInServer(UiSignals::ServerTypeProduction);
    EXPECT_TRUE(m_recorder->Has("version:" + version));
}

TEST_F(AccountAnswerTest, SilentSignInNeedsBothStoredCredentialsAndSignOutAlwaysClears) {
    m_signIn->onSilentSignIn();
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraEmailForRDP", QString(kEmail));
    m_signIn->onSilentSignIn();
    WaitUntil([] { return false; }, 100);
    m_signIn->waitForWorker(5000);
    EXPECT_EQ(m_session.Count("startSignIn"), 0);
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraPasswordForRDP", QString::fromStdString(ProtectString(kPassword)));
    m_signIn->onSilentSignIn();
    ASSERT_TRUE(WaitUntil([&] { return m_signIn->waitForWorker(10) && m_session.Count("startSignIn") == 1; }));

    // A verification that completes while waiting signs in on the GUI thread (the timer runs).
    m_signIn->onWaitingForVerification();
    ASSERT_TRUE(WaitUntil([&] { return m_signIn->isWaitingForVerification(); }));
    std::thread worker([&] { m_signIn->onEmailVerified(true); });
    worker.join();
    ASSERT_TRUE(WaitUntil([&] { return m_signIn->isSignedIn(); }));
    EXPECT_TRUE(m_signIn->isOnlineCheckRunning());

    // Sign-out with an unreachable service still clears everything and opens the sign-out page.
    const QString state = OpenSignIn();
    emit m_ui->signOut();
    EXPECT_FALSE(m_signIn->isBrowserSignInPending());
    EXPECT_TRUE(m_settings->value(IvraSettingsStore::MainStore, "IvraPasswordForRDP").toString().isEmpty());
    EXPECT_TRUE(QString::fromStdWString(m_opener.urls.back()).contains("/ivra/sign-out?product=ivra"));
    ASSERT_TRUE(m_signIn->waitForWorker(5000));
    EXPECT_EQ(m_session.Count("signOut"), 1);
    m_signIn->handleBrowserAnswer(Valid(state));
    EXPECT_EQ(Answers(), 0);
}

}  // namespace
