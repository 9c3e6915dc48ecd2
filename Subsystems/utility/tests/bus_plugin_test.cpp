#include "Subsystems/utility/Ivra_BusPlugIn.h"

#include "Platform/devices/devices.h"
#include "Platform/devices/tests/devhost_runner.h"
#include "Subsystems/utility/tests/system_fixture.h"

#include <cstdio>
#include <fstream>

using namespace Ivra::Utility;

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[3];
    for (uint8_t x : bytes) {
        snprintf(b, sizeof b, "%02X", x);
        out += b;
    }
    return out;
}

std::string Utf16Hex(const std::string& ascii) {
    std::vector<uint8_t> v;
    for (char c : ascii) {
        v.push_back(static_cast<uint8_t>(c));
        v.push_back(0);
    }
    return Hex(v);
}

class BusPlugInTest : public SystemFixture {
protected:
    void StartBus() {
        m_record = m_dir + "/requests.txt";
        ASSERT_TRUE(m_host.Start(IVRA_DEVHOST_PATH, IVRA_TEST_BUS_DRIVER_PATH, "ROOT\\IVRABUS\\0000",
                                 {"--hardware-id", "root\\ivrabus", "--param", "record=" + m_record}));
    }
    void TearDown() override {
        m_host.Stop();
        SystemFixture::TearDown();
    }
    std::vector<std::string> Requests() {
        std::ifstream f(m_record);
        std::vector<std::string> lines;
        for (std::string line; std::getline(f, line);) lines.push_back(line);
        return lines;
    }
    std::string m_record;
    devhost_test::DevHostRunner m_host;
};

}  // namespace

TEST_F(BusPlugInTest, RecordsHaveTheBusDriversLayout) {
    const std::vector<uint8_t> display = BuildPluginHardwareRecord(IvraBusDeviceDisplay);
    ASSERT_EQ(display.size(), 112u);
    EXPECT_EQ(Hex(display), "08000000" "02000000" + Utf16Hex("{b76183fd-b849-41c0-9482-fbeb029eb276}\\ivradisplay") +
                                "00000000");
    const std::vector<uint8_t> pen = BuildPluginHardwareRecord(IvraBusDevicePen);
    ASSERT_EQ(pen.size(), 110u);
    EXPECT_EQ(Hex(pen), "08000000" "01000000" + Utf16Hex("{8eaefd94-3af1-4c35-aae9-7451d383e14f}\\ivrapencil") +
                            "00000000");
    EXPECT_EQ(Hex(BuildUnplugHardwareRecord(IvraBusDeviceDisplay)), "10000000" "02000000" "0000000000000000");
    EXPECT_TRUE(BuildPluginHardwareRecord(static_cast<IvraBusDevice>(9)).empty());
}

TEST_F(BusPlugInTest, PlugInAndUnplugReachTheBusDriverByteForByte) {
    StartBus();
    ASSERT_TRUE(PlugIvraHardware(IvraBusDeviceDisplay, true));
    auto child = Platform::devices::FindDeviceNode("IVRABUS\\{b76183fd-b849-41c0-9482-fbeb029eb276}\\ivradisplay\\02");
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->parent, "ROOT\\IVRABUS\\0000");
    EXPECT_EQ(child->description, "Ivra_Pencil_02");

    // The bus refuses a second child with the same serial number.
    EXPECT_FALSE(PlugIvraHardware(IvraBusDeviceDisplay, true));
    ASSERT_TRUE(PlugIvraHardware(IvraBusDevicePen, true));
    ASSERT_TRUE(PlugIvraHardware(IvraBusDeviceDisplay, false));
    EXPECT_FALSE(Platform::devices::FindDeviceNode("IVRABUS\\{b76183fd-b849-41c0-9482-fbeb029eb276}\\ivradisplay\\02"));
    // Unplugging a child that is not on the bus fails.
    EXPECT_FALSE(PlugIvraHardware(IvraBusDeviceDisplay, false));

    const std::string displayIn = "002A4000 " + Hex(BuildPluginHardwareRecord(IvraBusDeviceDisplay));
    const std::string penIn = "002A4000 " + Hex(BuildPluginHardwareRecord(IvraBusDevicePen));
    const std::string unplug = "002A4004 10000000020000000000000000000000";
    EXPECT_EQ(Requests(), (std::vector<std::string>{displayIn, displayIn, penIn, unplug, unplug}));

    const std::string log = Log();
    EXPECT_NE(log.find("PlugIvraHardware: device=2, PlugIn=Y"), std::string::npos);
    EXPECT_NE(log.find("  Bus enumerator is present.  Try to open it."), std::string::npos);
    EXPECT_NE(log.find("OpenBusInterface device=1, PlugIn=Y"), std::string::npos);
    EXPECT_NE(log.find("Bus Interface Opened!!!!"), std::string::npos);
    EXPECT_NE(log.find("SerialNo. of the Ivra device to be enumerated: [2]"), std::string::npos);
    EXPECT_EQ(Count(log, "PlugIn failed: 0x00000057"), 1u);
    EXPECT_EQ(Count(log, "Unplug failed: 0x00000057"), 1u);
    EXPECT_EQ(Count(log, "  OpenBusInterface failed."), 2u);
    EXPECT_EQ(Count(log, "OpenBusInterface returning TRUE"), 3u);
    EXPECT_EQ(Count(log, "OpenBusInterface returning FALSE"), 2u);
    const std::string debug = Debug();
    EXPECT_EQ(Count(debug, "Plugged in Ivra Display Driver\n"), 2u);
    EXPECT_EQ(Count(debug, "Unplugged Ivra Display Driver\n"), 2u);
}

TEST_F(BusPlugInTest, WithoutTheBusDriverNothingIsSent) {
    EXPECT_FALSE(PlugIvraHardware(IvraBusDeviceDisplay, false));
    EXPECT_NE(Log().find("  Bus enumerator driver missing?  Interface GUID_DEVINTERFACE_BUSENUM_IVRA is not registered."),
              std::string::npos);
}

TEST_F(BusPlugInTest, InterfaceThatCannotBeOpenedFailsBeforeAnyControl) {
    // An interface left behind by a host that is gone: its socket answers nobody.
    Platform::devices::DeviceNode node;
    node.instanceId = "ROOT\\IVRABUS\\0000";
    ASSERT_TRUE(Platform::devices::AddDeviceNode(node));
    ASSERT_FALSE(Platform::devices::RegisterInterface(GUID_DEVINTERFACE_BUSENUM_IVRA, node.instanceId,
                                                      Platform::devices::DevicesFolder() + "/s/gone.sock")
                     .empty());
    EXPECT_FALSE(PlugIvraHardware(IvraBusDeviceDisplay, true));
    const std::string log = Log();
    EXPECT_NE(log.find("CreateFile failed: ["), std::string::npos);
    EXPECT_EQ(log.find("Bus Interface Opened!!!!"), std::string::npos);
    EXPECT_EQ(log.find("SerialNo. of the Ivra device"), std::string::npos);
    EXPECT_NE(log.find("  OpenBusInterface failed."), std::string::npos);
}
