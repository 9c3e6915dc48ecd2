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

namespace {

class MachineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-sysinfo-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
    }
    void TearDown() override { fs::remove_all(m_root); }
    void Write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(m_root + path).parent_path());
        std::ofstream(m_root + path) << text;
    }
    std::string m_root;
};

TEST_F(MachineFixture, ProcessorMemoryAndFirmware) {
    // Two packages of two cores with two threads each.
    std::string cpuinfo;
    int n = 0;
    for (int pkg = 0; pkg < 2; ++pkg)
        for (int core = 0; core < 2; ++core)
            for (int t = 0; t < 2; ++t)
                cpuinfo += "processor\t: " + std::to_string(n++) + "\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 3.00GHz\n"
                           "physical id\t: " + std::to_string(pkg) + "\ncore id\t\t: " + std::to_string(core) + "\n\n";
    Write("/proc/cpuinfo", cpuinfo);
    Write("/proc/meminfo", "MemTotal:       16318540 kB\nMemFree:  1 kB\nMemAvailable:   8000000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    Write("/sys/class/dmi/id/board_name", "Board 1 \n");
    const CpuInfo cpu = Cpu(m_root);
    EXPECT_EQ(cpu.vendor, "GenuineIntel");
    EXPECT_EQ(cpu.brand, "Test CPU @ 3.00GHz");
    EXPECT_EQ(cpu.logicalProcessors, 8u);
    EXPECT_EQ(cpu.physicalCores, 4u);
    EXPECT_TRUE(cpu.hyperthreading);
    const MemoryInfo mem = Memory(m_root);
    EXPECT_EQ(mem.totalBytes, 16318540ull * 1024);
    EXPECT_EQ(mem.availableBytes, 8000000ull * 1024);
    const FirmwareInfo f = ReadFirmwareInfo(m_root);
    EXPECT_EQ(f.boardName, "Board 1");
    EXPECT_EQ(f.biosVersion, "");

    fs::remove_all(m_root + "/proc");
    EXPECT_EQ(Cpu(m_root).logicalProcessors, 0u);
    EXPECT_FALSE(Cpu(m_root).hyperthreading);
    EXPECT_EQ(Memory(m_root).totalBytes, 0u);
}

TEST(ThisMachine, HasAKernelAProcessorAndMemory) {
    EXPECT_EQ(Kernel().name, "Linux");
    EXPECT_FALSE(Kernel().release.empty());
    EXPECT_GT(Cpu().logicalProcessors, 0u);
    EXPECT_GT(Memory().totalBytes, 0u);
}

}  // namespace
