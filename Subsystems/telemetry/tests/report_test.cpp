// The report's sections from a folder laid out like a machine with tools of the test's own, and the
// whole report written on this machine.
#include "Subsystems/telemetry/IvraDiagnosticsReport.h"

#include "Platform/text/utf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <sys/stat.h>

using namespace Ivra::Diagnostics;

namespace {

class Recorder : public IvraDiagnosticsProgress {
public:
    void SetProgressText(const std::wstring& text) override { texts.push_back(text); }
    std::vector<std::wstring> texts;
};

class Report : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-report-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_root = m_dir + "/root";
        m_tools = m_dir + "/tools";
        std::filesystem::create_directories(m_tools);
        const char* display = getenv("DISPLAY");
        m_display = display ? display : "";
    }
    void TearDown() override {
        if (m_display.empty()) unsetenv("DISPLAY");
        else setenv("DISPLAY", m_display.c_str(), 1);
        std::filesystem::remove_all(m_dir);
    }
    void Write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    }
    void Tool(const std::string& name, const std::string& script) {
        Write(m_tools + "/" + name, "#!/bin/sh\n" + script + "\n");
        chmod((m_tools + "/" + name).c_str(), 0755);
    }
    DiagnosticsOptions Options() {
        DiagnosticsOptions o;
        o.root = m_root;
        o.toolFolders = {m_tools};
        o.toolTimeoutMs = 2000;
        o.useUsb = false;
        o.inventory.querySystemBus = false;
        return o;
    }
    static std::string N(const std::wstring& w) { return Platform::text::ToUtf8Lenient(w); }
    std::string m_dir, m_root, m_tools, m_display;
};

TEST_F(Report, SystemInformationFromAFixture) {
    Write(m_root + "/etc/os-release", "PRETTY_NAME=\"Test OS 9\"\n");
    Write(m_root + "/proc/cpuinfo", "processor : 0\nvendor_id : TestVendor\nmodel name : Test CPU\n\nprocessor : 1\n");
    Write(m_root + "/proc/meminfo", "MemTotal: 2097152 kB\nMemAvailable: 1048576 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    Write(m_root + "/sys/class/dmi/id/sys_vendor", "Maker\n");
    Write(m_root + "/sys/class/dmi/id/product_name", "Box\n");
    Write(m_root + "/proc/self/maps",
          "7f00-7f01 r-xp 0 08:01 1 /usr/lib/x86_64-linux-gnu/libfoo.so.1\n"
          "7f01-7f02 r--p 0 08:01 1 /usr/lib/x86_64-linux-gnu/libfoo.so.1\n"
          "7f02-7f03 r-xp 0 08:01 2 /opt/x/libbar.so\n7f03-7f04 rw-p 0 0 0 [heap]\n");
    Tool("dpkg-query", "case \"$1\" in -S) echo 'libfoo1:amd64: /lib/x86_64-linux-gnu/libfoo.so.1'; exit 1;;"
                       " -W) echo 'libfoo1:amd64 1.2-3';; esac");
    const std::string s = N(CaptureSystemInformationReport(Options()));
    EXPECT_EQ(s.rfind("\n*** System Information report begins ***\n\n", 0), 0u);
    EXPECT_NE(s.find("Operating system:  Test OS 9\n"), std::string::npos);
    EXPECT_NE(s.find("Computer:  Maker Box\n"), std::string::npos);
    EXPECT_NE(s.find("Processor:  Test CPU (TestVendor)\n"), std::string::npos);
    EXPECT_NE(s.find("Logical processors:  2, cores:  2, hyperthreading:  no"), std::string::npos);
    EXPECT_NE(s.find("Memory:  2048 MB in all, 1024 MB available\n"), std::string::npos);
    EXPECT_NE(s.find("  libfoo1:amd64  1.2-3  /usr/lib/x86_64-linux-gnu/libfoo.so.1\n"), std::string::npos) << s;
    EXPECT_NE(s.find("  /opt/x/libbar.so  (not from a package)\n"), std::string::npos) << s;
    const std::string end = "\n\n*** System Information report ends ***\n";
    EXPECT_EQ(s.substr(s.size() - end.size()), end);

    // Without the tool, a line says so.
    std::filesystem::remove(m_tools + "/dpkg-query");
    EXPECT_NE(N(CaptureSystemInformationReport(Options())).find("dpkg-query is not installed"), std::string::npos);
}

TEST_F(Report, GraphicsFromAFixture) {
    Write(m_root + "/sys/class/drm/card0/device/vendor", "0x1af4\n");
    Write(m_root + "/sys/class/drm/card0/device/device", "0x1050\n");
    Write(m_root + "/sys/class/drm/card0-Virtual-1/status", "connected\n");
    Write(m_root + "/sys/class/drm/card0-Virtual-1/enabled", "enabled\n");
    Write(m_root + "/sys/class/drm/card0-Virtual-1/modes", "1024x768\n800x600\n");
    Tool("glxinfo", "echo 'OpenGL renderer string: test renderer'; printf '\\033[31mcolour\\n'");
    Tool("eglinfo", "exec sleep 30");
    setenv("DISPLAY", ":9999", 1);  // a display that does not answer
    const std::string g = N(CaptureGraphicsReport(Options()));
    EXPECT_EQ(g.rfind("\n*** Graphics report begins ***\n\n", 0), 0u);
    EXPECT_NE(g.find("glxinfo exit code:  0\n"), std::string::npos);
    EXPECT_NE(g.find("    OpenGL renderer string: test renderer\n"), std::string::npos);
    EXPECT_NE(g.find("\\x1B[31mcolour"), std::string::npos) << "a tool's control characters are escaped";
    EXPECT_NE(g.find("eglinfo did not end within 2000 ms and was stopped."), std::string::npos) << g;
    EXPECT_NE(g.find("  card0:  driver (none), vendor 0x1af4, device 0x1050\n"), std::string::npos) << g;
    EXPECT_NE(g.find("  card0-Virtual-1:  connected, enabled, modes 1024x768 800x600\n"), std::string::npos) << g;
    EXPECT_NE(g.find("The X display ':9999' could not be reached"), std::string::npos) << g;

    unsetenv("DISPLAY");
    std::filesystem::remove_all(m_root);
    const std::string none = N(CaptureGraphicsReport(Options()));
    EXPECT_NE(none.find("No X display is named (DISPLAY is not set): GLX not probed."), std::string::npos);
    EXPECT_NE(none.find("None: this machine has no kernel graphics devices."), std::string::npos);
}

TEST_F(Report, WholeReportOnThisMachine) {
    DiagnosticsOptions o;  // this machine's own folders and tools
    o.mux.address = "unix:" + m_dir + "/no-multiplexer";
    o.mux.timeoutMs = 300;
    Recorder progress;
    const std::string path = m_dir + "/report.txt";
    std::string error;
    ASSERT_TRUE(WriteDiagnosticsReport(path, o, progress, &error)) << error;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    std::ifstream f(path);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t at = 0;
    for (const char* heading : {"==== System Information ====", "*** System Information report begins ***",
                                "==== Graphics ====", "==== USB Multiplexer Connection Test ====",
                                "*** Results of Apple USB connect test ***", "==== Driver Health ====",
                                "==== Drivers/Services/Modules Data Dump ====", "\n***end***\n"}) {
        const size_t next = text.find(heading, at);
        ASSERT_NE(next, std::string::npos) << heading;
        at = next;
    }
    EXPECT_NE(text.find("Connect_Local_Host_OK = \"false\""), std::string::npos);
    EXPECT_NE(text.find("libc6"), std::string::npos) << "the C library's package, from this machine's package database";
    ASSERT_FALSE(progress.texts.empty());
    EXPECT_EQ(progress.texts.front(), L"Collecting system information...");
    EXPECT_EQ(progress.texts.back(), L"The diagnostics report is complete.");

    EXPECT_FALSE(WriteDiagnosticsReport(m_dir + "/missing/folder/report.txt", o, progress, &error));
    EXPECT_NE(error.find("cannot create"), std::string::npos);
}

TEST_F(Report, DefaultPathInTheDocumentsFolder) {
    const std::string documents = m_dir + "/My Documents";
    std::filesystem::create_directories(documents);
    Tool("xdg-user-dir", "[ \"$1\" = DOCUMENTS ] && echo '" + documents + "'");
    const std::string path = DefaultDiagnosticsReportPath(Options());
    EXPECT_EQ(path.rfind(documents + "/Ivra Display diagnostics 20", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".txt");

    Tool("xdg-user-dir", "echo /nonexistent/folder");
    const char* home = getenv("HOME");
    ASSERT_NE(home, nullptr);
    std::string expected = home;
    if (expected.size() > 1 && expected.back() == '/') expected.pop_back();
    EXPECT_EQ(DefaultDiagnosticsReportPath(Options()).rfind(expected + "/Ivra Display diagnostics ", 0), 0u);
}

}  // namespace
