// The program's crash reports and analytics, end to end: `ivra` on a private X server with its state under
// a private root. A forced crash leaves a record that the next start makes into a report; without the
// user's consent it stays on this machine, with consent the test collector receives it once and the
// report is gone. A consented run posts its usage events to the test analytics collector (none of them
// carries a secret of the settings); a run without consent posts nothing; the first start asks.
#include <gtest/gtest.h>

#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "tests/peers/account_service/TestAccountService.h"
#include "tests/peers/analytics_collector/TestAnalyticsCollector.h"
#include "tests/program_e2e/x_window_support.h"
#include "tests/program_test_support.h"

#include <QString>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using program_test::ReadFile;
using program_test::WaitUntil;

namespace {

const char* kKey = "0123456789abcdef0123456789abcdef";

std::vector<std::string> FilesIn(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string p = e.path().string();
        if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(p);
    }
    return out;
}

std::string PercentDecoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(char(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i] == '+' ? ' ' : s[i]);
        }
    }
    return out;
}

class Telemetry : public ::testing::Test {
protected:
    void SetUp() override {
        m_x = std::make_unique<ivra_capture_test::PrivateXServer>(1920, 1080, std::vector<std::string>{"-dpi", "96"});
        if (m_x->Name().empty()) GTEST_SKIP() << "Xvfb could not start";
        m_dir = std::make_unique<program_test::TempFolder>("ivra-e2e-telemetry");
        ASSERT_FALSE(m_dir->Path().empty());
        const std::string d = m_dir->Path();
        for (const char* sub : {"root", "rt", "tmp", "home", "data", "config", "certs"}) {
            ASSERT_TRUE(fs::create_directories(d + "/" + sub));
            chmod((d + "/" + sub).c_str(), 0700);
        }
        std::string key;
        ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(d + "/certs", &m_cert, &key)) << "openssl req failed";
        m_crashes = std::make_unique<IvraTestPeer::TestAccountService>();
        ASSERT_TRUE(m_crashes->Start(m_cert, key));
        m_crashes->ForceStatus("/api/", 200, "{}");
        m_analytics = std::make_unique<IvraTestPeer::TestAnalyticsCollector>();
        ASSERT_TRUE(m_analytics->Start(m_cert, key));
        m_env = {"DISPLAY=" + m_x->Name(), "IVRA_ROOT=" + d + "/root", "IVRA_RUNTIME_DIR=" + d + "/rt",
                 "XDG_RUNTIME_DIR=" + d + "/rt", "TMPDIR=" + d + "/tmp", "HOME=" + d + "/home",
                 "XDG_DATA_HOME=" + d + "/data", "XDG_CONFIG_HOME=" + d + "/config", "BROWSER=/bin/true",
                 "DBUS_SESSION_BUS_ADDRESS=disabled:", "QT_QPA_PLATFORM=xcb", "LIBGL_ALWAYS_SOFTWARE=1",
                 "IVRA_LOG_LEVEL=2", "IVRA_DISABLE_LISTEN_LOOP=1"};
        // Both services behind the program's settings; the account service is left unnamed (nothing answers
        // a sign-in).
        store({{"CrashReportDSN", "https://" + std::string(kKey) + "@localhost:" + std::to_string(m_crashes->Port()) + "/42"},
               {"ServicesCAFile", m_cert},
               {"AnalyticsPublicBaseURL", m_analytics->BaseUrl()}});
    }
    void TearDown() override {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            program_test::FinishProgram(m_pid, 5000);
        }
        if (m_crashes) m_crashes->Stop();
        if (m_analytics) m_analytics->Stop();
    }

    std::string root() const { return m_dir->Path() + "/root"; }
    std::string database() const { return root() + "/AppData/Local/Temp/.sentry-native"; }
    std::string log() const { return ReadFile(m_dir->Path() + "/tmp/ivra.log"); }

    void store(const std::vector<std::pair<std::string, std::string>>& values) {
        setenv("IVRA_ROOT", root().c_str(), 1);
        {
            IvraSettingsStore s;
            for (const auto& v : values)
                s.setValue(IvraSettingsStore::MainStore, QString::fromStdString(v.first), QString::fromStdString(v.second));
        }
        unsetenv("IVRA_ROOT");
    }
    std::string stored(const char* key) {
        setenv("IVRA_ROOT", root().c_str(), 1);
        std::string value;
        {
            IvraSettingsStore s;
            value = s.value(IvraSettingsStore::MainStore, key, QString()).toString().toStdString();
        }
        unsetenv("IVRA_ROOT");
        return value;
    }
    std::string sealed(const std::string& text) {
        setenv("IVRA_ROOT", root().c_str(), 1);
        const std::string s = ProtectString(text);
        unsetenv("IVRA_ROOT");
        return s;
    }
    void start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), IVRA_PROGRAM_PATH);
        fs::remove(m_dir->Path() + "/tmp/ivra.log");  // the marks looked for are this run's
        m_pid = program_test::StartProgram(IVRA_PROGRAM_PATH, args, m_env, m_dir->Path() + "/out.txt");
        ASSERT_GT(m_pid, 0);
    }
    // The program is up once its interface has started.
    bool waitForInterface() {
        return WaitUntil([&] { return log().find("InitAnalytics:  Analytics are") != std::string::npos; }, 60000);
    }
    int stop() {
        kill(m_pid, SIGTERM);
        const int code = program_test::FinishProgram(m_pid, 30000);
        m_pid = -1;
        return code;
    }
    size_t envelopes() const {
        size_t n = 0;
        for (const auto& r : m_crashes->Requests()) n += r.target == "/api/42/envelope/";
        return n;
    }

    std::unique_ptr<ivra_capture_test::PrivateXServer> m_x;
    std::unique_ptr<program_test::TempFolder> m_dir;
    std::string m_cert;
    std::unique_ptr<IvraTestPeer::TestAccountService> m_crashes;
    std::unique_ptr<IvraTestPeer::TestAnalyticsCollector> m_analytics;
    std::vector<std::string> m_env;
    pid_t m_pid = -1;
};

TEST_F(Telemetry, AForcedCrashIsReportedOnceAtTheNextConsentedStartAndKeptWithoutConsent) {
    store({{"OkayToSendAnalytics", "0"}});
    start({"/FORCE_CRASH"});
    EXPECT_EQ(program_test::FinishProgram(m_pid, 90000), 128 + SIGSEGV) << ReadFile(m_dir->Path() + "/out.txt");
    m_pid = -1;
    const std::string crashed = log();
    EXPECT_NE(crashed.find("Simulating crash!"), std::string::npos) << crashed;
    EXPECT_NE(crashed.find("Sentry detected a crash, closing the log now."), std::string::npos);
    ASSERT_EQ(FilesIn(database() + "/pending", ".record").size(), 1u);

    // The next start without consent: the record becomes a report kept here; nothing is sent.
    start();
    ASSERT_TRUE(waitForInterface()) << log();
    EXPECT_NE(log().find("1 crash report(s) of an earlier run are waiting for consent."), std::string::npos);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(FilesIn(database() + "/reports", ".envelope").size(), 1u);
    EXPECT_EQ(envelopes(), 0u);

    // With consent the collector receives the report once, and it is removed.
    store({{"OkayToSendAnalytics", "1"}});
    start();
    EXPECT_TRUE(WaitUntil([&] { return envelopes() >= 1; }, 30000)) << log();
    EXPECT_TRUE(WaitUntil([&] { return FilesIn(database() + "/reports", ".envelope").empty(); }, 10000));
    ASSERT_TRUE(waitForInterface());
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(envelopes(), 1u);
    for (const auto& r : m_crashes->Requests()) {
        if (r.target != "/api/42/envelope/") continue;
        EXPECT_NE(r.body.find("Simulating crash!"), std::string::npos) << "the log's last lines travel with it";
    }

    // Sent once: a later start has nothing to send.
    start();
    ASSERT_TRUE(waitForInterface());
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(envelopes(), 1u);
    EXPECT_TRUE(FilesIn(database() + "/pending", ".record").empty());
}

TEST_F(Telemetry, AConsentedRunPostsItsEventsWithoutASecretAndARefusedOneNothing) {
    // The refused run first: nothing reaches the collector, not even the answer.
    store({{"OkayToSendAnalytics", "0"}});
    start();
    ASSERT_TRUE(waitForInterface()) << log();
    EXPECT_EQ(stop(), 0);
    EXPECT_TRUE(m_analytics->Requests().empty());

    // Secrets in the settings that no event may carry.
    const std::string password = "Pw-Telemetry-7q31", token = "tok-1f5e0c8d2b7a49e6";
    const std::string sealedPassword = sealed(password);
    store({{"OkayToSendAnalytics", "1"},
           {"IvraEmailForRDP", "telemetry.user@example.com"},
           {"IvraPasswordForRDP", sealedPassword},
           {"IvraRDPAuthToken", token}});
    start();
    ASSERT_TRUE(waitForInterface()) << log();
    EXPECT_GE(m_analytics->WaitForRequests(1, std::chrono::seconds(20)), 1u) << log();
    EXPECT_EQ(stop(), 0);
    const auto requests = m_analytics->Requests();
    // The events name this machine's analytics identity, made once and kept.
    const std::string id = stored("AnalyticsTrackingID");
    EXPECT_EQ(id.size(), 36u);
    bool applicationStart = false, applicationEnd = false;
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target.rfind("/track", 0), 0u) << r.target;
        const std::string body = PercentDecoded(r.body);
        applicationStart = applicationStart || body.find("\"Application Start\"") != std::string::npos;
        applicationEnd = applicationEnd || body.find("\"Application End\"") != std::string::npos;
        EXPECT_NE(body.find(id), std::string::npos) << body;
        for (const std::string& secret : {password, sealedPassword, token, std::string(kKey), m_cert})
            EXPECT_EQ(body.find(secret), std::string::npos) << "an event carries a secret: " << body;
        for (const char* marker : {"Bearer ", "password=", "token=", "skey="})
            EXPECT_EQ(body.find(marker), std::string::npos) << marker << " in " << body;
    }
    EXPECT_TRUE(applicationStart);
    EXPECT_TRUE(applicationEnd);
}

// The first start asks, at its interface's start: "Yes" is stored, gives the crash reports their consent
// at once, and the next start (the first after the question) reports the consent and its start.
TEST_F(Telemetry, TheFirstStartAsksAndAYesStartsReportingFromTheNextStart) {
    // An "ivra" of another runtime folder (another session's program) is not an instance of this one: the
    // question is asked all the same.
    const std::string other = m_dir->Path() + "/other";
    ASSERT_TRUE(fs::create_directories(other + "/rt"));
    fs::copy_file("/bin/sleep", other + "/ivra");
    const pid_t otherPid = program_test::StartProgram(other + "/ivra", {other + "/ivra", "120"},
                                                      {"IVRA_RUNTIME_DIR=" + other + "/rt"}, other + "/out.txt");
    ASSERT_GT(otherPid, 0);
    struct Ender {
        pid_t pid;
        ~Ender() {
            kill(pid, SIGKILL);
            program_test::FinishProgram(pid, 5000);
        }
    } ender{otherPid};
    start({"/SHOW"});
    program_test::TopWindow main;
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& w : program_test::TopWindowsTitled(m_x->Name(), "Ivra Display"))
            if (w.width == 940 && w.height == 610) main = w;
        return main.id != 0;
    }, 60000)) << log();
    Window question = 0;
    ASSERT_TRUE(WaitUntil([&] { return (question = program_test::OtherTopWindow(m_x->Name(), "Ivra Display", main.id)) != 0; },
                          30000))
        << "no question over the main window\n" << log();
    EXPECT_EQ(stored("OkayToSendAnalytics"), "0") << "while the question is open, nothing is consented";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    program_test::PressKeys(m_x->Name(), question, {XK_Return});  // "Yes", the default
    EXPECT_TRUE(WaitUntil([&] { return log().find("Giving consent to send crash reports...") != std::string::npos; }, 10000))
        << log();
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(stored("OkayToSendAnalytics"), "1");
    EXPECT_TRUE(m_analytics->Requests().empty()) << "the reporter starts with the next start";

    start();
    ASSERT_TRUE(waitForInterface()) << log();
    EXPECT_GE(m_analytics->WaitForRequests(2, std::chrono::seconds(20)), 2u);
    EXPECT_EQ(stop(), 0);
    bool consented = false, started = false;
    for (const auto& r : m_analytics->Requests()) {
        const std::string body = PercentDecoded(r.body);
        consented = consented || body.find("\"Consented To Analytics\"") != std::string::npos;
        started = started || body.find("\"Application Start\"") != std::string::npos;
    }
    EXPECT_TRUE(consented);
    EXPECT_TRUE(started);
}

// A stop while the question is open ends the program (the question's own loop used to swallow the quit,
// leaving a program with nothing on screen that never ended).
TEST_F(Telemetry, AStopWhileTheQuestionIsOpenEndsTheProgram) {
    start({"/SHOW"});
    program_test::TopWindow main;
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& w : program_test::TopWindowsTitled(m_x->Name(), "Ivra Display"))
            if (w.width == 940 && w.height == 610) main = w;
        return main.id != 0 && program_test::OtherTopWindow(m_x->Name(), "Ivra Display", main.id) != 0;
    }, 60000)) << "no question over the main window\n" << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(stop(), 0) << log();
    EXPECT_NE(log().find("The Qt event loop ended"), std::string::npos) << log();
}

}  // namespace
