#include "Platform/sysinfo/sysinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace Platform::sysinfo;

namespace {

class SysInfo : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-sysinfo-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
    }
    void TearDown() override { fs::remove_all(m_root); }
    void Write(const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(m_root + rel).parent_path());
        std::ofstream(m_root + rel) << text;
    }
    std::string m_root;
};

TEST_F(SysInfo, OsReleaseNamesFromFixtures) {
    struct Case {
        const char* file;  // where the text goes
        const char* text;
        const char* display;
        int major;
    } cases[] = {
        {"/etc/os-release",
         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12 (bookworm)", 12},
        // No PRETTY_NAME: name and version; single quotes; comments and blank lines.
        {"/etc/os-release", "# comment\n\nNAME='Fedora Linux'\nVERSION='40 (Workstation)'\n",
         "Fedora Linux 40 (Workstation)", 40},
        // The fallback file, a bare value and an escaped quote.
        {"/usr/lib/os-release", "NAME=Arch\nPRETTY_NAME=\"Arch \\\"rolling\\\"\"\n", "Arch \"rolling\"", 0},
        // Nothing readable: empty name, major 0.
        {nullptr, nullptr, "", 0},
    };
    for (const Case& c : cases) {
        fs::remove_all(m_root + "/etc");
        fs::remove_all(m_root + "/usr");
        if (c.file) Write(c.file, c.text);
        const std::string name = OsDisplayName(m_root);
        EXPECT_EQ(name, c.display) << (c.text ? c.text : "(none)");
        EXPECT_EQ(FirstNumberIn(name), c.major) << name;
    }
}

TEST_F(SysInfo, MakeAndModelNeedBothFiles) {
    Write("/sys/class/dmi/id/sys_vendor", "LENOVO\n");
    EXPECT_EQ(ReadMakeAndModel(m_root).manufacturer, "") << "the model is missing: both stay empty";
    Write("/sys/class/dmi/id/product_name", "  20XW0026GE \n");
    const MakeAndModel m = ReadMakeAndModel(m_root);
    EXPECT_EQ(m.manufacturer, "LENOVO");
    EXPECT_EQ(m.model, "20XW0026GE");
}

TEST(SysInfoPlain, NumbersMachinesAndHostName) {
    EXPECT_EQ(FirstNumberIn("Windows 11 Pro"), 11);
    EXPECT_EQ(FirstNumberIn("no digits"), 0);
    EXPECT_EQ(FirstNumberIn("v007x8"), 7);
    EXPECT_EQ(MachineFromUname("x86_64"), kMachineAmd64);
    EXPECT_EQ(MachineFromUname("aarch64"), kMachineArm64);
    EXPECT_EQ(MachineFromUname("i686"), kMachineI386);
    EXPECT_EQ(MachineFromUname("riscv64"), kMachineUnknown);
    uint16_t native = 1;
    ASSERT_TRUE(NativeMachine(&native));
#if defined(__x86_64__)
    EXPECT_EQ(native, kMachineAmd64);
#endif
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(ComputerName(255), host);
    EXPECT_LE(ComputerName().size(), 15u);
}

}  // namespace
