// The machine readers, from a folder laid out like a root file system and from this machine.
#include "Platform/sysinfo/sysinfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdlib.h>

using namespace Platform::sysinfo;

namespace {

class FakeRoot : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-sysinfo-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }
    void Write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(m_root + path).parent_path());
        std::ofstream(m_root + path) << text;
    }
    std::string m_root;
};

TEST_F(FakeRoot, ReadsEachSource) {
    Write("/etc/os-release", "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID='12'\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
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
    Write("/sys/class/dmi/id/sys_vendor", "Maker Inc.\n");
    Write("/sys/class/dmi/id/product_name", "Model 7 \n");

    const auto os = OsRelease(m_root);
    EXPECT_EQ(OsReleaseField(os, "PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(OsReleaseField(os, "VERSION_ID"), "12");
    EXPECT_EQ(OsReleaseField(os, "MISSING"), "");
    const CpuInfo cpu = Cpu(m_root);
    EXPECT_EQ(cpu.vendor, "GenuineIntel");
    EXPECT_EQ(cpu.brand, "Test CPU @ 3.00GHz");
    EXPECT_EQ(cpu.logicalProcessors, 8u);
    EXPECT_EQ(cpu.physicalCores, 4u);
    EXPECT_TRUE(cpu.hyperthreading);
    const MemoryInfo mem = Memory(m_root);
    EXPECT_EQ(mem.totalBytes, 16318540ull * 1024);
    EXPECT_EQ(mem.availableBytes, 8000000ull * 1024);
    const MachineInfo m = Machine(m_root);
    EXPECT_EQ(m.maker, "Maker Inc.");
    EXPECT_EQ(m.model, "Model 7");
    EXPECT_EQ(m.biosVersion, "");
}

TEST_F(FakeRoot, MissingFilesGiveEmptyAnswers) {
    Write("/usr/lib/os-release", "ID=fallback\n");
    EXPECT_EQ(OsReleaseField(OsRelease(m_root), "ID"), "fallback");
    const CpuInfo cpu = Cpu(m_root);
    EXPECT_EQ(cpu.logicalProcessors, 0u);
    EXPECT_FALSE(cpu.hyperthreading);
    EXPECT_EQ(Memory(m_root).totalBytes, 0u);
}

TEST(ThisMachine, HasAKernelAProcessorAndMemory) {
    EXPECT_EQ(Kernel().name, "Linux");
    EXPECT_FALSE(Kernel().release.empty());
    EXPECT_GT(Cpu().logicalProcessors, 0u);
    EXPECT_GT(Memory().totalBytes, 0u);
    EXPECT_FALSE(OsRelease().empty());
}

}  // namespace
