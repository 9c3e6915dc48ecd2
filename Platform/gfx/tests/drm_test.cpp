// The machine's graphics devices from sysfs: a tree laid out as the kernel lays it out, with the PCI id
// database and the NVIDIA driver's own board names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "Platform/gfx/drm.h"
#include "Platform/gfx/profile.h"

namespace {

namespace fs = std::filesystem;
using namespace Platform::gfx;

class DrmTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("ivra-drm-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root / "sys/class/drm");
        m_roots.sys = (m_root / "sys").string();
        m_roots.dev = "/dev";
        m_roots.proc = (m_root / "proc").string();
        m_roots.pciIds = {(m_root / "missing.ids").string(), (m_root / "pci.ids").string()};
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    // A PCI device with its render node (and its primary node, which is not listed).
    void PciDevice(const std::string& address, const std::string& node, const char* vendor, const char* device,
                   bool bootVga) {
        const fs::path dir = m_root / "sys/devices/pci0000:00" / address;
        fs::create_directories(dir / "drm" / node);
        Write(dir / "vendor", vendor);
        Write(dir / "device", device);
        Write(dir / "subsystem_vendor", "0x1458");
        Write(dir / "subsystem_device", "0x4040");
        Write(dir / "revision", "0xa1");
        Write(dir / "boot_vga", bootVga ? "1" : "0");
        fs::create_directory_symlink(dir / "drm" / node, m_root / "sys/class/drm" / node);
        fs::create_directory_symlink(dir, dir / "drm" / node / "device");
        fs::create_directories(dir / "drm/card0");
        fs::create_directory_symlink(dir / "drm/card0", m_root / ("sys/class/drm/card" + node.substr(7)));
    }
    static void Write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text << "\n";
    }

    fs::path m_root;
    DrmRoots m_roots;
};

TEST_F(DrmTest, RenderNodesBecomeAdaptersWithTheirPciIdsBootDisplayFirst) {
    PciDevice("0000:01:00.0", "renderD129", "0x10de", "0x2504", false);
    PciDevice("0000:00:02.0", "renderD128", "0x8086", "0x46a6", true);
    PciDevice("0000:03:00.0", "renderD130", "0x1002", "0x73ff", false);
    // A device that is not on PCI (an embedded display engine).
    fs::create_directories(m_root / "sys/devices/platform/gpu/drm/renderD131");
    fs::create_directory_symlink(m_root / "sys/devices/platform/gpu/drm/renderD131", m_root / "sys/class/drm/renderD131");
    fs::create_directory_symlink(m_root / "sys/devices/platform/gpu", m_root / "sys/devices/platform/gpu/drm/renderD131/device");
    Write(m_root / "pci.ids",
          "# comment\n10de  NVIDIA Corporation\n\t2503  GA106\n\t2504  GA106 [GeForce RTX 3060 Lite Hash Rate]\n"
          "\t\t1458 4040  a subsystem line\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
          "\t73ff  Navi 23 [Radeon RX 6600/6600 XT/6600M]\n8086  Intel Corporation\nC 03  Display controller\n");
    Write(m_root / "proc/driver/nvidia/gpus/0000:01:00.0/information", "Model: \t\t NVIDIA GeForce RTX 3060\nIRQ: 1\n");

    const std::vector<DrmDevice> devices = EnumerateDrmDevices(m_roots);
    ASSERT_EQ(devices.size(), 4u);
    struct Expect {
        uint32_t minor;
        const char* address;
        uint32_t vendor;
        const wchar_t* description;
    };
    const Expect expected[] = {
        {128, "0000:00:02.0", 0x8086, L"Intel graphics device 0x46A6"},  // the database does not know it
        {129, "0000:01:00.0", 0x10DE, L"NVIDIA GeForce RTX 3060"},       // the driver's own name
        {130, "0000:03:00.0", 0x1002, L"Advanced Micro Devices, Inc. [AMD/ATI] Navi 23 [Radeon RX 6600/6600 XT/6600M]"},
        {131, "", 0, L"Graphics device renderD131"},
    };
    std::set<std::pair<uint32_t, int32_t>> luids;
    for (size_t i = 0; i < devices.size(); ++i) {
        const DrmDevice& d = devices[i];
        EXPECT_EQ(d.minor, expected[i].minor) << i;
        EXPECT_EQ(d.pciAddress, expected[i].address) << i;
        EXPECT_EQ(d.adapter.VendorId, expected[i].vendor) << i;
        EXPECT_EQ(d.adapter.Description, expected[i].description) << i;
        EXPECT_EQ(d.renderNode, "/dev/dri/renderD" + std::to_string(d.minor));
        EXPECT_EQ(d.adapter.RenderNode, d.renderNode);
        EXPECT_EQ(d.adapter.PciBusId, d.pciAddress);
        EXPECT_EQ(d.adapter.Flags, 0u);
        luids.insert({d.adapter.AdapterLuid.LowPart, d.adapter.AdapterLuid.HighPart});
    }
    EXPECT_TRUE(devices[0].bootVga);
    EXPECT_EQ(devices[1].adapter.DeviceId, 0x2504u);
    EXPECT_EQ(devices[1].adapter.SubSysId, 0x40401458u);
    EXPECT_EQ(devices[1].adapter.Revision, 0xA1u);
    // One id per device, never the software adapter's, and the same whoever computes it.
    EXPECT_EQ(luids.size(), 4u);
    EXPECT_EQ(luids.count({SoftwareAdapter().AdapterLuid.LowPart, SoftwareAdapter().AdapterLuid.HighPart}), 0u);
    EXPECT_EQ(devices[1].adapter.AdapterLuid, AdapterLuidFor("0000:01:00.0", 7));
    EXPECT_EQ(devices[1].adapter.AdapterLuid, (Luid{0x00D00100u, 0}));
    EXPECT_EQ(AdapterLuidFor("0001:01:00.0", 129), (Luid{0x00D00100u, 1}));
    EXPECT_EQ(AdapterLuidFor("", 131), (Luid{0x00E00083u, 0}));
}

TEST_F(DrmTest, AMachineWithoutRenderNodesHasNone) {
    EXPECT_TRUE(EnumerateDrmDevices(m_roots).empty());
    m_roots.sys = (m_root / "nothing-here").string();
    EXPECT_TRUE(EnumerateDrmDevices(m_roots).empty());
}

TEST_F(DrmTest, TheMachineItselfEndsWithTheSoftwareAdapterAndNamesTheSystemRuntimes) {
    ::unsetenv("IVRA_MACHINE_PROFILE");
    const MachineProfile p = LoadMachineProfile();
    ASSERT_FALSE(p.adapters.empty());
    EXPECT_EQ(p.adapters.back().Flags, ADAPTER_FLAG_SOFTWARE);
    EXPECT_EQ(p.adapters.size(), EnumerateDrmDevices().size() + 1);
    EXPECT_FALSE(p.described);
    EXPECT_EQ(p.runtimes.at("nvencodeapi64.dll"), "lib:libnvidia-encode.so.1");
    EXPECT_EQ(p.runtimes.at("nvcuda.dll"), "lib:libcuda.so.1");
    EXPECT_EQ(p.runtimes.at("amfrt64.dll"), "lib:libamfrt64.so.1");
    // A profile describes the whole machine: without adapters it has the software adapter alone.
    const MachineProfile described = ParseMachineProfile("[video]\nprocessor = 0\n");
    ASSERT_EQ(described.adapters.size(), 1u);
    EXPECT_EQ(described.adapters[0].Flags, ADAPTER_FLAG_SOFTWARE);
    EXPECT_TRUE(described.runtimes.empty());
    EXPECT_TRUE(described.described);
}

}  // namespace
