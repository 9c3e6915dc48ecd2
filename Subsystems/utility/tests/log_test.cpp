#include "Platform/debugout/debugout.h"
#include "Platform/debugout/tests/debugout_test_access.h"
#include "Subsystems/utility/tests/log_test_access.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_LogQt.h"

#include <gtest/gtest.h>

#include <cwchar>

#include <clocale>

#include <QString>
#include <QtGlobal>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A fresh log file per test, in its own temporary folder; debugger output captured.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-logtest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_path = m_dir + "/test.log";
        log_enable_all_modules(true);
        Platform::debugout::DebugOutTestAccess::SetSink([this](std::string_view s) {
            std::lock_guard<std::mutex> lock(m_debugMutex);
            m_debug += s;
        });
    }
    void TearDown() override {
        log_stop();
        Platform::debugout::DebugOutTestAccess::SetSink(nullptr);
        Ivra::Logger::LogTestAccess::SetSizeCheck(1000000000ull, 500000000ull, 5000);
        unlink(m_path.c_str());
        rmdir(m_dir.c_str());
        log_set_level(1);
        log_enable_all_modules(true);
    }
    void Start(int level) {
        const std::wstring w(m_path.begin(), m_path.end());
        log_start(w.c_str(), level);
        ASSERT_TRUE(log_is_open());
    }
    std::string StopAndRead() {
        log_stop();
        return ReadFile(m_path);
    }
    std::string Debug() {
        std::lock_guard<std::mutex> lock(m_debugMutex);
        return m_debug;
    }
    std::string m_dir, m_path;
    std::mutex m_debugMutex;
    std::string m_debug;
};

TEST_F(LogTest, StartWritesHeaderWithLevelAndModules) {
    log_enable_all_modules(false);
    log_enable_module(L"main", true);
    log_enable_module(L"ivqt", true);
    Start(2);
    const std::string text = StopAndRead();
    EXPECT_EQ(text.rfind("Log file created at ", 0), 0u) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\]: Logging started\.\n.*\]:   Initial log level 2\.\n)"
                                                   R"(.*\]:   Modules enabled for logging:\n.*\]:     main\n)"
                                                   R"(.*\]:     ivqt\n)")))
        << text;
    EXPECT_NE(text.find("]: Logging stopped.\n"), std::string::npos);
    EXPECT_EQ(text.find("truncated"), std::string::npos);
}

TEST_F(LogTest, EmptyModuleListIsShownAndBlocksTaggedLines) {
    log_enable_all_modules(false);
    Start(1);
    log_m(L"main", L"invisible");
    log_always_m(L"main", L"always");
    const std::string text = StopAndRead();
    EXPECT_NE(text.find("    (empty list)\n"), std::string::npos);
    EXPECT_EQ(text.find("invisible"), std::string::npos);
    EXPECT_NE(text.find("]: always\n"), std::string::npos);
}

// Every form, with the exact text that follows the time stamp.
TEST_F(LogTest, LineFormsAsTable) {
    Start(1);
    const unsigned char bytes[] = {0x00, 0x1f, 0xab};
    log_m(L"utils", L"wide text");
    log_m(L"utils", "narrow text");
    log_m(L"utils", std::wstring(L"object \u00e9"));
    log_m(L"utils", L"signed", int32_t(-5));
    log_m(L"utils", L"unsigned", uint32_t(4000000000u));
    log_m(L"utils", L"big", uint64_t(12345678901234ull));
    log_m(L"utils", L"double", 2.5);
    log_m(L"utils", L"flag", true);
    log_m(L"utils", L"flag", false);
    log_m(L"utils", L"bytes", bytes, 3);
    log_m_format(L"utils", "fmt %d-%s", 7, "x");
    log_m_format(L"utils", L"wfmt %ls %d", L"\u00fc", 8);
    log_m(L"a_tag_longer_than_twelve", L"pushed");
    const std::string text = StopAndRead();
    const char* expected[] = {
        "        utils]: wide text\n",
        "        utils]: narrow text\n",
        "        utils]: object \xc3\xa9\n",
        "        utils]: signed: -5\n",
        "        utils]: unsigned: 4000000000\n",
        "        utils]: big: 12345678901234\n",
        "        utils]: double: 2.500\n",
        "        utils]: flag: true\n",
        "        utils]: flag: false\n",
        "        utils]: bytes[3]: 00 1f ab \n",
        "        utils]: fmt 7-x\n",
        "        utils]: wfmt \xc3\xbc 8\n",
        " a_tag_longer_than_twelve]: pushed\n",
    };
    for (const char* e : expected) EXPECT_NE(text.find(e), std::string::npos) << "missing: " << e << "\n" << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\[\d\d-\d\d-\d\d\.\d{3}        utils\]: wide text\n)")));
}

TEST_F(LogTest, LevelsAreCumulative) {
    struct Case {
        int level;
        bool normal, detailed, checkpoint0, checkpoint2;
    } cases[] = {{0, false, false, true, false}, {1, true, false, true, false}, {2, true, true, true, true},
                 {3, true, true, true, true}};
    for (const Case& c : cases) {
        Start(c.level);
        log_always_m(L"t", L"always-line");
        log_m(L"t", L"normal-line");
        log_detailed_m(L"t", L"detailed-line");
        log_checkpoint("cp0", 0);
        log_checkpoint("cp2", 2);
        const std::string text = StopAndRead();
        SCOPED_TRACE(c.level);
        EXPECT_NE(text.find("always-line"), std::string::npos);
        EXPECT_EQ(text.find("normal-line") != std::string::npos, c.normal);
        EXPECT_EQ(text.find("detailed-line") != std::string::npos, c.detailed);
        EXPECT_EQ(text.find("(cp0) runtime:  ") != std::string::npos, c.checkpoint0);
        EXPECT_EQ(text.find("(cp2) runtime:  ") != std::string::npos, c.checkpoint2);
        log_enable_all_modules(true);
    }
}

TEST_F(LogTest, ModuleListOperations) {
    log_enable_all_modules(false);
    log_enable_module(L"main", true);
    log_enable_module(L"main", true);
    log_enable_module(L"ivqt", true);
    log_enable_module(L"absent", false);
    EXPECT_TRUE(log_is_module_enabled(L"main"));
    EXPECT_TRUE(log_is_module_enabled(L"ivqt"));
    EXPECT_FALSE(log_is_module_enabled(L"Main"));  // exact, case-sensitive
    log_enable_module(L"main", false);
    EXPECT_FALSE(log_is_module_enabled(L"main"));
    EXPECT_TRUE(log_is_module_enabled(L"ivqt"));
    log_enable_module(L"ALL", true);
    EXPECT_TRUE(log_is_module_enabled(L"anything"));
    log_enable_module(L"aLl", false);
    EXPECT_FALSE(log_is_module_enabled(L"ivqt"));

    log_enable_all_modules(false);
    log_enable_module(L"main", true);
    Start(1);
    log_m(L"main", L"kept");
    log_m(L"other", L"filtered");
    const std::string text = StopAndRead();
    EXPECT_NE(text.find("]: kept\n"), std::string::npos);
    EXPECT_EQ(text.find("filtered"), std::string::npos);
}

TEST_F(LogTest, LongNarrowLineIsReplacedButWideIsWhole) {
    Start(1);
    const std::string longNarrow(5000, 'n');
    const std::wstring longWide(5000, L'w');
    log_m(L"utils", longNarrow.c_str());
    log_m(L"utils", L"label", int32_t(42));
    log_m(L"utils", std::wstring(5000, L'o'));
    log_m(L"utils", longWide.c_str());
    log_m(L"utils", longWide.c_str(), int32_t(9));
    const std::string text = StopAndRead();
    EXPECT_NE(text.find("        utils]: {too long}\n"), std::string::npos);
    EXPECT_EQ(Count(text, "{too long}\n"), 2u) << "narrow and string-object forms";
    EXPECT_NE(text.find("        utils]: {too long}: 9\n"), std::string::npos);
    EXPECT_NE(text.find(std::string(5000, 'w') + "\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string(100, 'n')), std::string::npos);
}

TEST_F(LogTest, LineJustUnderTheBufferFits) {
    Start(1);
    // "[HH-MM-SS.mmm " (14) + 12-character tag + "]: " (3) + message + "\n" + NUL must fit 4096 bytes.
    const std::string fits(4096 - 14 - 12 - 3 - 2, 'f');
    const std::string tooLong(fits.size() + 1, 'g');
    log_m(L"utils", fits.c_str());
    log_m(L"utils", tooLong.c_str());
    const std::string text = StopAndRead();
    EXPECT_NE(text.find(fits + "\n"), std::string::npos);
    EXPECT_EQ(text.find(tooLong), std::string::npos);
}

TEST_F(LogTest, ByteDumpShowsAtMost1024Bytes) {
    Start(1);
    std::vector<unsigned char> data(1500, 0x5a);
    log_m(L"utils", L"blob", data.data(), int(data.size()));
    const std::string text = StopAndRead();
    EXPECT_NE(text.find("]: blob[1024]: 5a 5a "), std::string::npos);
    EXPECT_NE(text.find("5a  ...\n"), std::string::npos);
    EXPECT_EQ(Count(text, "5a "), 1024u);
}

TEST_F(LogTest, CheckpointAndMemoryLines) {
    Start(2);
    log_checkpoint("", 0);
    log_checkpoint("later", 1);
    log_memory_usage("probe");
    const std::string text = StopAndRead();
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(     chkpoint\]: runtime:  \d+\.\d{3}\n)"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(chkpoint\]: \(later\) runtime:  \d+\.\d{3}\n)")));
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(logger\]: memory:  workingSetSize=\d+-KB  privateUsage=\d+-KB  probe\n)")));
}

TEST_F(LogTest, TruncationKeepsTheStartAndMarksTheCut) {
    Ivra::Logger::LogTestAccess::SetSizeCheck(2000, 1000, 0);
    Start(1);
    const std::string chunk(100, 'x');
    for (int i = 0; i < 40; ++i) log_m(L"utils", chunk.c_str());
    log_m(L"utils", "after the cut");
    const std::string text = StopAndRead();
    const std::string marker = "\n\nLONG LOG WAS TRUNCATED.  SOME DATA WILL BE MISSING.\n\n";
    ASSERT_EQ(marker.size(), 55u);
    EXPECT_EQ(text.find(marker), 1000u) << "the file keeps its first 1000 bytes, then the marker";
    EXPECT_NE(text.find("after the cut"), std::string::npos);
    EXPECT_NE(text.find("NOTE:  Long log file was truncated.  Some log data is missing.\n"), std::string::npos);
    EXPECT_LT(text.size(), 2000u + 55u + 300u);
    EXPECT_NE(Debug().find("\n\n\nLONG LOG WAS TRUNCATED."), std::string::npos);
}

TEST_F(LogTest, RingHoldsTheNewestLines) {
    Start(1);
    for (int i = 0; i < 200; ++i) log_m_format(L"utils", "ring line %03d", i);
    const std::string ring = Ivra::Logger::log_get_ring();
    EXPECT_EQ(ring.size(), 4096u);
    EXPECT_NE(ring.find("ring line 199\n"), std::string::npos);
    EXPECT_EQ(ring.find("ring line 000"), std::string::npos);
    EXPECT_EQ(ring.substr(ring.size() - 14), "ring line 199\n");
}

TEST_F(LogTest, LinesOutsideStartAndStopReachNoFile) {
    log_m(L"utils", L"before start");
    Start(1);
    log_m(L"utils", L"while open");
    log_stop();
    log_always_m(L"utils", L"after stop");
    EXPECT_FALSE(log_is_open());
    EXPECT_TRUE(log_get_file_name().empty());
    const std::string text = ReadFile(m_path);
    EXPECT_EQ(text.find("before start"), std::string::npos);
    EXPECT_NE(text.find("while open"), std::string::npos);
    EXPECT_EQ(text.find("after stop"), std::string::npos);
    // The stop emptied the module list: normal lines now fail the module test.
    EXPECT_FALSE(log_is_module_enabled(L"utils"));
}

TEST_F(LogTest, RestartReplacesTheFileAndNullPathFails) {
    Start(1);
    log_m(L"utils", L"first run");
    Start(1);  // no stop line: the old file is closed and replaced
    log_m(L"utils", L"second run");
    const std::string text = StopAndRead();
    EXPECT_EQ(text.find("first run"), std::string::npos);
    EXPECT_NE(text.find("second run"), std::string::npos);

    log_start(nullptr, 1);
    EXPECT_FALSE(log_is_open());
    EXPECT_NE(Debug().find("[(" ), std::string::npos);
    EXPECT_NE(Debug().find("log_start:"), std::string::npos);
    EXPECT_NE(Debug().find("Failed opening log file because 'null' was passed in as file name.\n"),
              std::string::npos);
}

TEST_F(LogTest, PlantedLinkIsReplacedNotFollowed) {
    const std::string victim = m_dir + "/victim";
    {
        std::ofstream v(victim);
        v << "precious";
    }
    ASSERT_EQ(symlink(victim.c_str(), m_path.c_str()), 0);
    Start(1);
    log_m(L"utils", L"line");
    const std::string text = StopAndRead();
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_NE(text.find("line"), std::string::npos);
    struct stat st;
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    unlink(victim.c_str());
}

TEST_F(LogTest, UnreachableFolderLeavesNoFile) {
    const std::wstring bad = L"/nonexistent-folder-ivra/x.log";
    log_start(bad.c_str(), 1);
    EXPECT_FALSE(log_is_open());
    EXPECT_NE(Debug().find("Failed opening log file '/nonexistent-folder-ivra/x.log'\n"), std::string::npos);
}

TEST_F(LogTest, DebugPrintHasDateFunctionAndLine) {
    debug_print(L"Ivra::Utility::Ivra_Registry::DeleteRegValue", 77, L"value %d %ls\n", 5, L"\u00e4");
    EXPECT_TRUE(std::regex_search(Debug(), std::regex(R"(^\[\(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.\d{3}\) )"
                                                      R"(Ivra::Utility::Ivra_Registry::DeleteRegValue:77\] value 5 \xc3\xa4\n$)")))
        << Debug();
}

TEST_F(LogTest, VariableArgumentMessages) {
    auto wide = [](const wchar_t* f, ...) {
        va_list ap;
        va_start(ap, f);
        std::wstring s = get_variable_argument_log_message(f, ap);
        va_end(ap);
        return s;
    };
    EXPECT_EQ(wide(L"%d-%ls", 3, L"abc"), L"3-abc");
    EXPECT_EQ(wide(nullptr), L"");
    EXPECT_EQ(wide(L""), L"");
    const std::wstring big(3000, L'q');
    EXPECT_EQ(wide(L"%ls", big.c_str()), big);

    // Narrow text is UTF-8 whatever the C locale says (a program that never calls setlocale runs in "C").
    const std::string saved = setlocale(LC_ALL, nullptr);
    setlocale(LC_ALL, "C");
    const struct {
        std::wstring got, want;
    } cases[] = {
        {wide(L"%s", "caf\xc3\xa9 \xe2\x9c\x93"), L"caf\u00e9 \u2713"},
        {wide(L"[%-6s|%6s|%.3s]", "\xc3\xa9t\xc3\xa9", "ab", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
         L"[\u00e9t\u00e9   |    ab|\u00e9\u00e9\u00e9]"},
        {wide(L"%*d|%-*.*f|%05.1f", 4, 7, 6, 2, 1.5, 2.25), L"   7|1.50  |002.2"},
        {wide(L"%zu %lld %hhu %lx %c %lc %%", size_t(5), -3ll, 300, 255ul, 'x', wint_t(0x263A)),
         L"5 -3 44 ff x \u263a %"},
        {wide(L"%s|%ls", static_cast<const char*>(nullptr), static_cast<const wchar_t*>(nullptr)), L"(null)|(null)"},
        {wide(L"%s", "bad \xff byte"), L"bad \ufffd byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    setlocale(LC_ALL, saved.c_str());
}

// The log file is its owner's alone; a temporary folder with a non-ASCII name is decoded, not mangled.
TEST_F(LogTest, FileIsPrivateAndTemporaryFolderIsUtf8) {
    Start(1);
    struct stat st;
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    log_stop();

    const std::string folder = m_dir + "/t\xc3\xa9mp \xe2\x9c\x93";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const char* old = getenv("TMPDIR");
    const std::string saved = old ? old : "";
    setenv("TMPDIR", folder.c_str(), 1);
    const std::wstring path = log_temp_file_path(L"ivra.log");
    if (old) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    const std::wstring wideDir(m_dir.begin(), m_dir.end());
    EXPECT_EQ(path, wideDir + L"/t\u00e9mp \u2713/ivra.log");
    log_start(path.c_str(), 1);
    EXPECT_TRUE(log_is_open());
    log_stop();
    EXPECT_EQ(unlink((folder + "/ivra.log").c_str()), 0);
    rmdir(folder.c_str());
}

TEST_F(LogTest, UnitLogHelpersTestBeforeFormatting) {
    static const Ivra::Logger::UnitLog log{L"unit"};
    Start(1);
    log.Normal(L"normal %d", 1);
    log.Detailed("detailed %d", 2);
    log.Normal("%s", "");  // empty results write nothing
    log_set_level(3);
    log.Extreme(L"extreme %ls", L"yes");
    const std::string text = StopAndRead();
    EXPECT_NE(text.find("unit]: normal 1\n"), std::string::npos);
    EXPECT_EQ(text.find("detailed 2"), std::string::npos);
    EXPECT_NE(text.find("unit]: extreme yes\n"), std::string::npos);
    EXPECT_EQ(Count(text, "        unit]: "), 2u);
}

TEST_F(LogTest, QtMessagesFollowTheMask) {
    InstallQtMessageHandler(24);  // critical and fatal
    Start(2);
    QMessageLogContext ctx("/src/dir/viewer.cpp", 42, "f", "default");
    Ivra::Logger::QtMessageHandler(QtWarningMsg, ctx, QStringLiteral("warned %1"));
    Ivra::Logger::QtMessageHandler(QtCriticalMsg, ctx, QStringLiteral("critical %s %d"));
    Ivra::Logger::QtMessageHandler(QtCriticalMsg, QMessageLogContext(), QStringLiteral("no source"));
    const std::string text = StopAndRead();
    EXPECT_EQ(text.find("warned"), std::string::npos);
    EXPECT_NE(text.find("   QtMessage]: Qt Critical: critical %s %d (viewer.cpp:42)\n"), std::string::npos);
    EXPECT_NE(text.find("QtMessage]: Qt Critical: no source (:0)\n"), std::string::npos);
    EXPECT_NE(Debug().find("Qt Warning: warned %1 (viewer.cpp:42)\n"), std::string::npos);
    qInstallMessageHandler(nullptr);
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLines) {
    Start(1);
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 2) {
                    log_m_format(L"worker", "thread %d line %d end", t, i);
                } else {
                    log_m(L"worker", (L"thread " + std::to_wstring(t) + L" line " + std::to_wstring(i) + L" end").c_str());
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    const std::string text = StopAndRead();
    std::istringstream in(text);
    std::string line;
    int lines = 0;
    const std::regex form(R"(^\[\d\d-\d\d-\d\d\.\d{3}       worker\]: thread \d line \d+ end$)");
    while (std::getline(in, line)) {
        if (line.find("worker]") == std::string::npos) continue;
        ++lines;
        ASSERT_TRUE(std::regex_match(line, form)) << line;
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace

namespace {

// The debugger echo is read once per process: each case runs in a fresh process of its own.
TEST(LogEchoDeathTest, EchoSwitchValues) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        bool echo;
    } cases[] = {{"1", true}, {"-1", true}, {"0", false}, {"abc", false}, {nullptr, false}};
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                if (c.value) {
                    setenv("IVRA_LOG_OUTPUT_TO_DEBUGGER", c.value, 1);
                } else {
                    unsetenv("IVRA_LOG_OUTPUT_TO_DEBUGGER");
                }
                bool seen = false;
                Platform::debugout::DebugOutTestAccess::SetSink([&](std::string_view s) { seen |= s.find("echo probe") != s.npos; });
                log_always_m(L"t", L"echo probe");
                setenv("IVRA_LOG_OUTPUT_TO_DEBUGGER", c.echo ? "0" : "1", 1);  // not read again
                seen = false;
                log_always_m(L"t", L"echo probe");
                _exit(seen == c.echo ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
