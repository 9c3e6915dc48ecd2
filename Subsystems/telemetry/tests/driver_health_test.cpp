// The driver-health checks: which nodes count as the program's own and as mis-installed, the override,
// the driver packages, and the program's devices as the device manager records them.
#include "Subsystems/telemetry/IvraDriverHealth.h"

#include "Platform/devices/devices.h"
#include "Subsystems/telemetry/tests/tree_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdlib.h>
#include <sys/stat.h>

using namespace IvraTest;

namespace {

std::string Capture(const std::function<void()>& run) {
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

TEST(DriverHealth, WhichNodesAreMisinstalled) {
    struct Case {
        DeviceTreeNode node;
        bool misinstalled;
        const char* why;
    } cases[] = {
        {Node("IVRABUS\\PEN\\02", GUID_DEVCLASS_HIDCLASS, "Ivra_Pencil_02"), true, "the second pen"},
        {Node("IVRABUS\\PEN\\01", GUID_DEVCLASS_HIDCLASS, "Ivra_Pencil_01"), false, "the first pen with a class"},
        {Node("X\\Y", GUID_DEVCLASS_HIDCLASS, "Ivra_Pencil_02x"), false, "not exactly the second pen"},
        {Node("X\\Y", GUID_DEVCLASS_HIDCLASS, "Other", "Ivra_Pencil_02"), true, "the name decides as well"},
        {Node("ROOT\\IVRABUS\\0000", GUID_DEVCLASS_OTHERDEVICES, "bus"), true, "own node without a driver"},
        {Node("ROOT\\IVRABUS\\0000", GUID_DEVCLASS_SYSTEM, "bus"), false, "the same node in a proper class"},
        {Node("ROOT\\IVRABUS\\0000", GUID_DEVCLASS_SYSTEM, "bus", "", false), true, "no class property"},
        {Node("ROOT\\IVRABUS\\0000", Guid(), "bus"), true, "the zero class"},
        {Node("USB\\VID_1", GUID_DEVCLASS_OTHERDEVICES, "ivra display"), false, "lower case only is not own here"},
        {Node("USB\\VID_1", GUID_DEVCLASS_OTHERDEVICES, "Ivra Display"), true, "'Ivra ' in the description"},
        {Node("USB\\VID_1", GUID_DEVCLASS_OTHERDEVICES, "someone else's"), false, "not the program's"},
    };
    for (const Case& c : cases) EXPECT_EQ(IsMisinstalledIvraDevice(c.node), c.misinstalled) << c.why;

    DeviceTreeNode bus = Node("ROOT\\IVRABUS\\0000", GUID_DEVCLASS_SYSTEM, "bus");
    AddText(bus, DEVPKEY_Device_BusReportedDeviceDesc, "Ivra_Pencil_02");
    DeviceCheckInfo info;
    EXPECT_FALSE(IsMisinstalledIvraDevice(bus, &info)) << "the bus text alone does not make it the second pen";
    EXPECT_EQ(info.busReportedDescription, L"Ivra_Pencil_02");
    bus.properties.resize(kMaxDevicePropertyKeys + 1, bus.properties.front());
    EXPECT_TRUE(IsMisinstalledIvraDevice(bus, &info)) << "a node with too many keys has none: no class";
    EXPECT_TRUE(info.isUndefined);
}

TEST(DriverHealth, OverrideDecidesWithoutLookingAtDevices) {
    MadeTree tree;
    tree.nodes.push_back(Node("IVRABUS\\PEN\\02", GUID_DEVCLASS_HIDCLASS, "Ivra_Pencil_02"));
    struct Case {
        const char* value;
        bool answer;
        const char* line;
    } cases[] = {
        {"1", true, "Overriding check for mis-installed Ivra drivers, value=1\n"},
        {"0", false, "Overriding check for mis-installed Ivra drivers, value=0\n"},
        {"x", false, "Overriding check for mis-installed Ivra drivers, value=0\n"},
    };
    for (const Case& c : cases) {
        setenv("IVRA_FORCE_MIS_INSTALL_CHECK", c.value, 1);
        bool answer = !c.answer;
        EXPECT_EQ(Capture([&] { answer = CheckForMisinstalledIvraDrivers(tree); }), c.line);
        EXPECT_EQ(answer, c.answer);
    }
    setenv("IVRA_FORCE_MIS_INSTALL_CHECK", std::string(300, '1').c_str(), 1);  // too long: absent
    EXPECT_EQ(Capture([&] { EXPECT_TRUE(CheckForMisinstalledIvraDrivers(tree)); }), "");
    unsetenv("IVRA_FORCE_MIS_INSTALL_CHECK");
    EXPECT_TRUE(CheckForMisinstalledIvraDrivers(tree));
    tree.readable = false;
    EXPECT_FALSE(CheckForMisinstalledIvraDrivers(tree)) << "no device node set";
}

TEST(DriverHealth, DriverPackagesOncePerPackage) {
    MadeTree tree;
    DeviceTreeNode a = Node("IVRABUS\\DISPLAY\\02", GUID_DEVCLASS_DISPLAY, "Ivra display child", "First");
    AddText(a, DEVPKEY_Device_DriverInfPath, "/opt/ivra/IvraDisplayDriver.so");
    DeviceTreeNode b = Node("IVRABUS\\DISPLAY\\03", GUID_DEVCLASS_DISPLAY, "Ivra display child", "Second");
    AddText(b, DEVPKEY_Device_DriverInfPath, "/opt/ivra/IvraDisplayDriver.so");
    DeviceTreeNode lower = Node("X\\1", GUID_DEVCLASS_SYSTEM, "", "ivra lower-case name");
    AddText(lower, DEVPKEY_Device_DriverInfPath, "/opt/ivra/lower.so");
    DeviceTreeNode noPackage = Node("X\\2", GUID_DEVCLASS_SYSTEM, "Ivra without a package");
    DeviceTreeNode foreign = Node("X\\3", GUID_DEVCLASS_SYSTEM, "foreign");
    AddText(foreign, DEVPKEY_Device_DriverInfPath, "/opt/other.so");
    tree.nodes = {a, b, lower, noPackage, foreign};
    const DiagnosticEntryList list = FindInstalledIvraInfFiles(tree);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, L"First");
    EXPECT_EQ(list[0].value, L"/opt/ivra/IvraDisplayDriver.so");
    EXPECT_EQ(list[1].name, L"ivra lower-case name") << "own for the package list, though not for the check";
    EXPECT_FALSE(IsMisinstalledIvraDevice(lower));
}

// The program's devices as the driver host records them in the device manager.
class ProgramDevices : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-health-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        chmod(m_dir.c_str(), 0700);
        setenv("IVRA_RUNTIME_DIR", m_dir.c_str(), 1);
        unsetenv("IVRA_FORCE_MIS_INSTALL_CHECK");
    }
    void TearDown() override {
        unsetenv("IVRA_RUNTIME_DIR");
        std::filesystem::remove_all(m_dir);
    }
    static void Add(const std::string& id, const std::string& hwid, const std::string& description, const std::string& driver) {
        Platform::devices::DeviceNode n;
        n.instanceId = id;
        n.hardwareIds = {hwid};
        n.description = description;
        n.driver = driver;
        n.parent = id == "ROOT\\IVRABUS\\0000" ? "" : "ROOT\\IVRABUS\\0000";
        ASSERT_TRUE(Platform::devices::AddDeviceNode(n));
    }
    std::string m_dir;
};

TEST_F(ProgramDevices, DisplayChildWithAndWithoutItsDriver) {
    Add("ROOT\\IVRABUS\\0000", "root\\ivrabus", "", "/opt/ivra/ivrabus.so");
    Add("IVRABUS\\{8EAEFD94}\\01", "{8eaefd94-3af1-4c35-aae9-7451d383e14f}\\ivrapencil", "Ivra_Pencil_01", "");
    auto tree = MakeProgramDeviceTree();
    EXPECT_FALSE(CheckForMisinstalledIvraDrivers(*tree)) << "the bus and a pen are healthy";

    // The display child came up without its display driver: it shows with the bus's pen text.
    Add("IVRABUS\\{B76183FD}\\02", "{b76183fd-b849-41c0-9482-fbeb029eb276}\\ivradisplay", "Ivra_Pencil_02", "");
    EXPECT_TRUE(CheckForMisinstalledIvraDrivers(*tree));
    std::wstring section = FormatDriverHealthSection(*tree);
    EXPECT_NE(section.find(L"\n*** Driver Health ***\n"), std::wstring::npos);
    EXPECT_NE(section.find(L"Mis-installed Ivra drivers found:  yes"), std::wstring::npos);
    EXPECT_NE(section.find(L"IVRABUS\\{B76183FD}\\02  'Ivra_Pencil_02'  no driver"), std::wstring::npos) << section;

    // With its driver the child describes itself by the driver and is healthy.
    Add("IVRABUS\\{B76183FD}\\02", "{b76183fd-b849-41c0-9482-fbeb029eb276}\\ivradisplay", "Ivra_Pencil_02",
        "/opt/ivra/IvraDisplayDriver.so");
    EXPECT_FALSE(CheckForMisinstalledIvraDrivers(*tree));
    section = FormatDriverHealthSection(*tree);
    EXPECT_NE(section.find(L"Mis-installed Ivra drivers found:  no"), std::wstring::npos);
    EXPECT_NE(section.find(L"Driver packages of Ivra devices:  2\n"), std::wstring::npos) << section;
    EXPECT_NE(section.find(L"    IvraDisplayDriver = \"/opt/ivra/IvraDisplayDriver.so\"\n"), std::wstring::npos) << section;

    std::vector<DeviceTreeNode> nodes;
    ASSERT_TRUE(tree->ListNodes(nodes));
    for (const DeviceTreeNode& n : nodes) {
        if (n.instanceId.find("B76183FD") != std::string::npos) {
            EXPECT_EQ(n.classGuid, GUID_DEVCLASS_DISPLAY);
        }
    }
}

}  // namespace
