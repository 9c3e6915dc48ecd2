#include "IvraDisplayQt/services/SentryManager.h"
#include "IvraDisplayQt/services/tests/services_test_access.h"
#include "Platform/crash/crash.h"
#include "Platform/process/process.h"
#include "Subsystems/utility/tests/process_identity_test_access.h"
#include "tests/peers/account_service/TestAccountService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* kKey = "0123456789abcdef0123456789abcdef";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> FilesIn(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string p = e.path().string();
        if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(p);
    }
    return out;
}

SentryManager::Facts TestFacts() {
    SentryManager::Facts f;
    f.computerName = L"testbox";
    f.manufacturer = L"Maker";
    f.model = L"Model 7";
    f.localeName = L"en-US";
    f.localeDisplayName = L"English (United States)";
    f.userName = L"tester";
    return f;
}

class CrashReporter : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-crash-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_db = m_dir + "/db";
        m_log = m_dir + "/child.log";
    }
    void TearDown() override {
        if (m_collector) m_collector->Stop();
        fs::remove_all(m_dir);
    }

    // Runs the crash child; its exit status (128 + signal for a signal), or -1 when it did not end in time.
    int RunChild(const std::string& how, std::vector<std::string> extraEnv = {}, double* seconds = nullptr) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        Platform::process::SpawnOptions options;
        options.environment = env;
        options.closeStandardStreams = true;
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = Platform::process::Spawn(IVRA_CRASH_CHILD_PATH, {"ivra-crash-child", m_db, m_log, how}, options);
        if (pid <= 0) return -2;
        int code = -1;
        if (!Platform::process::WaitForExit(pid, 20000, &code)) {
            kill(pid, SIGKILL);
            Platform::process::WaitForExit(pid, 5000, nullptr);
            return -1;
        }
        if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return code;
    }

    void StartCollector() {
        std::string cert, key;
        ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(m_dir, &cert, &key));
        m_cert = cert;
        m_collector = std::make_unique<IvraTestPeer::TestAccountService>();
        ASSERT_TRUE(m_collector->Start(cert, key));
        m_collector->ForceStatus("/api/", 200, "{}");
    }
    std::string Dsn() const {
        return "https://" + std::string(kKey) + "@localhost:" + std::to_string(m_collector->Port()) + "/42";
    }
    std::unique_ptr<SentryManager> NextStart(bool withCollector = true) {
        auto m = std::make_unique<SentryManager>();
        SentryManagerTestAccess::SetDatabasePath(*m, std::wstring(m_db.begin(), m_db.end()));
        SentryManagerTestAccess::SetFacts(*m, TestFacts());
        if (withCollector) m->SetCollector({Dsn(), m_cert});
        return m;
    }
    size_t EnvelopesReceived() const {
        size_t n = 0;
        for (const auto& r : m_collector->Requests()) n += r.target == "/api/42/envelope/" ? 1 : 0;
        return n;
    }

    std::string m_dir, m_db, m_log, m_cert;
    std::unique_ptr<IvraTestPeer::TestAccountService> m_collector;
};

TEST_F(CrashReporter, ChildCrashLeavesOneRecordSentOnlyWithConsent) {
    StartCollector();
    ASSERT_EQ(RunChild("null"), 128 + SIGSEGV);
    const std::vector<std::string> records = FilesIn(m_db + "/pending", ".record");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_GT(fs::file_size(records[0]), 0u);
    const std::string log = ReadAll(m_log);
    EXPECT_NE(log.find("sentrymgr]: Sentry detected a crash, closing the log now.\n"), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - 17), "Logging stopped.\n");

    // The next start without consent: the record becomes a kept report, nothing is sent.
    {
        auto m = NextStart();
        m->Start();
        EXPECT_EQ(FilesIn(m_db + "/reports", ".envelope").size(), 1u);
        std::this_thread::sleep_for(300ms);
        m->Stop();
    }
    EXPECT_EQ(EnvelopesReceived(), 0u);
    EXPECT_TRUE(FilesIn(m_db + "/pending", ".record").empty()) << "a run that ended cleanly leaves nothing";

    // A start with consent sends the one report, and it is gone afterwards.
    {
        auto m = NextStart();
        m->Start();
        m->GiveConsent();
        m->WaitForUploads();
        m->Stop();
    }
    ASSERT_EQ(EnvelopesReceived(), 1u);
    EXPECT_TRUE(FilesIn(m_db + "/reports", ".envelope").empty());
    IvraTestPeer::RecordedRequest sent;
    for (const auto& r : m_collector->Requests())
        if (r.target == "/api/42/envelope/") sent = r;
    EXPECT_EQ(sent.contentType, "application/x-sentry-envelope");
    for (const char* part : {"\"SIGSEGV\"", "\"OSName\":\"Debian GNU/Linux 12 (bookworm)\"", "\"OSMajorVer\":\"12\"",
                             "\"email\":\"someone@example.com\"", "\"environment\":\"production\"",
                             "\"filename\":\"child.log\"", "child ready to fail: null", "\"release\":\"3.0.9.1\""})
        EXPECT_NE(sent.body.find(part), std::string::npos) << part;
#if defined(IVRA_CRASH_SYMBOLS)
    EXPECT_NE(sent.body.find("CrashByNullPointer"), std::string::npos) << "the stack is symbolised";
#endif
}

TEST_F(CrashReporter, NoConsentNoUploadEvenWithCollector) {
    StartCollector();
    ASSERT_EQ(RunChild("abort"), 128 + SIGABRT);
    auto m = NextStart();
    m->Start();
    m->RevokeConsent();
    std::this_thread::sleep_for(300ms);
    m->Stop();
    EXPECT_EQ(m_collector->Requests().size(), 0u);
    EXPECT_EQ(FilesIn(m_db + "/reports", ".envelope").size(), 1u) << "kept for a later consent";
}

TEST_F(CrashReporter, EveryKindOfFailureIsRecorded) {
    struct Case {
        const char* how;
        int exitCode;
        int recordedSignal;
        const char* reason;
        const char* thread = nullptr;  // the failing thread's name on record, where it is not the main one
    } cases[] = {
        {"null", 128 + SIGSEGV, SIGSEGV, nullptr},
        {"fpe", 128 + SIGFPE, SIGFPE, nullptr},
        {"abort", 128 + SIGABRT, SIGABRT, nullptr},
        // An uncaught exception goes through the per-thread hooks, which end the process with a fault.
        {"terminate", 128 + SIGSEGV, SIGABRT, "unexpected exception"},
        // A stack overflow on a worker thread: its handler runs on that thread's own alternate stack.
        {"worker-overflow", 128 + SIGSEGV, SIGSEGV, nullptr, "Deep worker"},
    };
    for (const Case& c : cases) {
        fs::remove_all(m_db);
        ASSERT_EQ(RunChild(c.how), c.exitCode) << c.how;
        const auto records = FilesIn(m_db + "/pending", ".record");
        ASSERT_EQ(records.size(), 1u) << c.how;
        const std::string record = ReadAll(records[0]);
        ASSERT_GT(record.size(), 4u) << c.how << ": nothing was recorded";
        EXPECT_NE(record.find("\nsignal " + std::to_string(c.recordedSignal) + "\n"), std::string::npos) << c.how;
        EXPECT_EQ(record.substr(record.size() - 4), "end\n") << c.how;
        if (c.reason) {
            EXPECT_NE(record.find(std::string("reason ") + c.reason), std::string::npos) << c.how;
        }
        if (c.thread) {
            EXPECT_NE(record.find(std::string("\nthread ") + c.thread + "\n"), std::string::npos) << c.how;
        }
        EXPECT_FALSE(Platform::crash::FramesOfRecord(records[0]).empty()) << c.how;
    }
}

TEST_F(CrashReporter, CrashWhileLoggerLockIsHeldStillEnds) {
    double seconds = 0;
    ASSERT_EQ(RunChild("locked-logger", {"IVRA_LOG_OUTPUT_TO_DEBUGGER=1"}, &seconds), 128 + SIGSEGV);
    EXPECT_LT(seconds, 5.0);
    const auto records = FilesIn(m_db + "/pending", ".record");
    ASSERT_EQ(records.size(), 1u);
    const std::string record = ReadAll(records[0]);
    EXPECT_EQ(record.substr(record.size() - 4), "end\n") << "the whole record is written";
    EXPECT_NE(ReadAll(m_log).find("Sentry detected a crash, closing the log now."), std::string::npos);
}

TEST_F(CrashReporter, RunsThatEndOrAreKilledLeaveNoReport) {
    // A clean end removes the run's record.
    ASSERT_EQ(RunChild("exit"), 0);
    EXPECT_TRUE(FilesIn(m_db + "/pending", ".record").empty());

    // A running program's record is left alone by another start; once the program is killed, its empty
    // record is cleared away without a report.
    Platform::process::SpawnOptions options;
    options.closeStandardStreams = true;
    const pid_t pid = Platform::process::Spawn(IVRA_CRASH_CHILD_PATH, {"ivra-crash-child", m_db, m_log, "wait"}, options);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 200 && FilesIn(m_db + "/pending", ".scope").empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(FilesIn(m_db + "/pending", ".record").size(), 1u);
    {
        auto m = NextStart(false);
        m->Start();
        m->Stop();
    }
    EXPECT_EQ(FilesIn(m_db + "/pending", ".record").size(), 1u) << "the running program keeps its record";
    kill(pid, SIGKILL);
    ASSERT_TRUE(Platform::process::WaitForExit(pid, 5000, nullptr));
    {
        auto m = NextStart(false);
        m->Start();
        m->Stop();
    }
    EXPECT_TRUE(FilesIn(m_db + "/pending", ".record").empty());
    EXPECT_TRUE(FilesIn(m_db + "/reports", ".envelope").empty());
}

TEST_F(CrashReporter, ScopeFollowsTheWrapper) {
    auto m = NextStart(false);
    m->AddTag(L"early", L"ignored");  // before Start: nothing
    m->AddAttachment(L"/tmp/first.log");
    m->Start();
    m->Start();  // a second start changes nothing
    m->AddAttachment(L"/tmp/second.log");  // takes effect only at the next Start
    m->AddTag(L"empty", L"");
    m->SetUser(L"a@b.example");
    const auto scopes = FilesIn(m_db + "/pending", ".scope");
    ASSERT_EQ(scopes.size(), 1u);
    const std::string scope = ReadAll(scopes[0]);
    EXPECT_EQ(scope.find("early"), std::string::npos);
    EXPECT_NE(scope.find("\"empty\":null"), std::string::npos) << scope;
    EXPECT_NE(scope.find("\"id\":\"a@b.example\""), std::string::npos);
    EXPECT_NE(scope.find("\"email\":\"a@b.example\""), std::string::npos);
    EXPECT_NE(scope.find("\"username\":\"tester\""), std::string::npos);
    EXPECT_NE(scope.find("first.log"), std::string::npos);
    EXPECT_EQ(scope.find("second.log"), std::string::npos);
    EXPECT_NE(scope.find("\"display_name\":\"English (United States)\""), std::string::npos);
    EXPECT_EQ(scope.find("\"gpu\""), std::string::npos) << "no primary display device: no gpu context";
    m->RevokeConsent();
    EXPECT_EQ(ReadAll(scopes[0]).find("a@b.example"), std::string::npos) << "revoking removes the user";
    m->Stop();
    EXPECT_FALSE(m->IsStarted());
    EXPECT_FALSE(fs::exists(scopes[0]));
}

TEST_F(CrashReporter, DatabaseFolderAndPruning) {
    setenv("IVRA_ROOT", m_dir.c_str(), 1);
    unsetenv("IVRA_SERVICE_IDENTITY");
    Ivra_Process::ProcessIdentityTestAccess::ResetUserSystem();
    SentryManager plain;
    EXPECT_EQ(plain.GetDatabasePath(), std::wstring(m_dir.begin(), m_dir.end()) + L"/AppData/Local/Temp/.sentry-native");
    if (geteuid() == 0) {
        setenv("IVRA_SERVICE_IDENTITY", "LocalSystem", 1);
        Ivra_Process::ProcessIdentityTestAccess::ResetUserSystem();
        EXPECT_EQ(plain.GetDatabasePath(), std::wstring(m_dir.begin(), m_dir.end()) + L"/ProgramData/.sentry-native");
        unsetenv("IVRA_SERVICE_IDENTITY");
        Ivra_Process::ProcessIdentityTestAccess::ResetUserSystem();
    }
    unsetenv("IVRA_ROOT");

    fs::create_directories(m_db + "/reports");
    for (int i = 0; i < 13; ++i) {
        const std::string p = m_db + "/reports/r" + std::to_string(100 + i) + ".envelope";
        std::ofstream(p) << "{\"event_id\":\"x\"}\n";
        // r100 is 40 days old; the others are a minute apart.
        const auto when = fs::file_time_type::clock::now() - (i == 0 ? std::chrono::hours(24 * 40) : std::chrono::minutes(20 - i));
        fs::last_write_time(p, when);
    }
    Platform::crash::Database db(m_db);
    db.Prune(10, 30);
    const auto left = db.Reports();
    ASSERT_EQ(left.size(), 10u);
    EXPECT_NE(left.front().find("r103"), std::string::npos) << "the oldest go first";
}

TEST(CrashDsn, OnlyHttpsWithKeyAndProject) {
    struct Case {
        const char* text;
        bool valid;
        const char* url;
    } cases[] = {
        {"https://0123456789abcdef0123456789abcdef@collector.example:8443/17", true,
         "https://collector.example:8443/api/17/envelope/"},
        {"https://0123456789abcdef0123456789abcdef@collector.example/17/", true, "https://collector.example/api/17/envelope/"},
        {"http://0123456789abcdef0123456789abcdef@collector.example/17", false, ""},
        {"https://0123456789ABCDEF0123456789abcdef@collector.example/17", false, ""},
        {"https://short@collector.example/17", false, ""},
        {"https://0123456789abcdef0123456789abcdef@collector.example/abc", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        const Platform::crash::Dsn d = Platform::crash::ParseDsn(c.text);
        EXPECT_EQ(d.valid, c.valid) << c.text;
        EXPECT_EQ(d.EnvelopeUrl(), c.url) << c.text;
    }
}

}  // namespace
