// The built program's /DIAGNOSTICS switch, run as a user runs it: the report lands where it should, its
// path is printed, and the program ends with status 0.
#include "Platform/process/capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrinted = "Diagnostics report written to:  ";

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteExecutable(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
}

std::vector<fs::path> ReportsIn(const fs::path& folder) {
    std::vector<fs::path> found;
    if (!fs::is_directory(folder)) return found;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("Ivra Display diagnostics ", 0) == 0 && e.path().extension() == ".txt") found.push_back(e.path());
    }
    return found;
}

class DiagnosticsProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ivra-diagprog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_home = m_root / "home";
        fs::create_directories(m_home / ".config");
        // An xdg-user-dir found first through PATH that names a folder of its own: the program must not
        // take its answer (it runs only the tool of the system's own folders).
        fs::create_directories(m_root / "bin");
        fs::create_directories(m_root / "decoy");
        WriteExecutable(m_root / "bin/xdg-user-dir", "#!/bin/sh\necho '" + (m_root / "decoy").string() + "'\n");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // Runs the program with the test's home folder and PATH; returns its output.
    Platform::process::CapturedRun Run(const std::vector<std::string>& arguments) {
        const char* path = getenv("PATH");
        std::vector<std::string> args = {"env",
                                         "HOME=" + m_home.string(),
                                         "XDG_CONFIG_HOME=" + (m_home / ".config").string(),
                                         "PATH=" + (m_root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
                                         IVRA_PROGRAM_PATH};
        args.insert(args.end(), arguments.begin(), arguments.end());
        return Platform::process::RunCaptured("/usr/bin/env", args, 120000);
    }

    static void ExpectWholeReport(const fs::path& report) {
        const std::string text = ReadAll(report);
        size_t at = 0;
        for (const char* heading : {"==== System Information ====", "==== USB Multiplexer Connection Test ====",
                                    "==== Driver Health ====", "==== Drivers/Services/Modules Data Dump ===="}) {
            const size_t next = text.find(heading, at);
            ASSERT_NE(next, std::string::npos) << heading << " in " << report;
            at = next;
        }
        struct stat st{};
        ASSERT_EQ(stat(report.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the report is the user's alone";
    }

    fs::path m_root, m_home;
};

TEST_F(DiagnosticsProgram, WritesTheReportToTheFileNamed) {
    const fs::path file = m_root / "out" / "report.txt";
    fs::create_directories(file.parent_path());
    const auto run = Run({"/DIAGNOSTICS", file.string()});
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(kPrinted + file.string() + "\n"), std::string::npos) << run.output;
    ExpectWholeReport(file);
    EXPECT_TRUE(ReportsIn(m_home).empty());
    EXPECT_FALSE(fs::exists(file.string() + ".part")) << "the unfinished file is renamed, not left behind";
}

TEST_F(DiagnosticsProgram, WithoutAFileTheReportGoesToTheDocumentsFolderElseHome) {
    const bool haveTool = access("/usr/bin/xdg-user-dir", X_OK) == 0 || access("/bin/xdg-user-dir", X_OK) == 0;
    struct Case {
        const char* what;
        bool documentsFolderSet;
    } cases[] = {
        {"documents folder of the user's folder settings", true},
        {"no documents folder named", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path documents = m_home / "My Documents";
        fs::remove_all(documents);
        for (const auto& r : ReportsIn(m_home)) fs::remove(r);
        fs::remove(m_home / ".config/user-dirs.dirs");
        if (c.documentsFolderSet) {
            fs::create_directories(documents);
            std::ofstream(m_home / ".config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/My Documents\"\n";
        }
        const auto run = Run({"/DIAGNOSTICS"});
        ASSERT_TRUE(run.started);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 0) << run.output;

        const fs::path expectedFolder = c.documentsFolderSet && haveTool ? documents : m_home;
        const auto reports = ReportsIn(expectedFolder);
        ASSERT_EQ(reports.size(), 1u) << "in " << expectedFolder << "; output: " << run.output;
        EXPECT_NE(run.output.find(kPrinted + reports[0].string() + "\n"), std::string::npos) << run.output;
        ExpectWholeReport(reports[0]);
        EXPECT_TRUE(ReportsIn(m_root / "decoy").empty()) << "the xdg-user-dir found through PATH was run";
    }
}

}  // namespace
