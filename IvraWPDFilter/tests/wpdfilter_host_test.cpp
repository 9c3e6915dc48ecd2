// The filter in a real driver host, on a bus of files: portable devices become nodes of their class, the
// filter joins their stacks while the class lists it, the control device lives while one device is
// filtered, the main program's event and control code switch phones, and a restart, a departure, a
// host's stop and a host's kill each leave the records as they should.
#include "IvraWPDFilter/tests/sim_usb_bus.h"
#include "Platform/devices/devices.h"
#include "Platform/devices/tests/devhost_runner.h"
#include "Platform/registry/registry.h"
#include "Platform/sync/sync.h"
#include "Subsystems/sessions/direct/IvraUSB.h"
#include "tests/program_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
namespace dev = Platform::devices;
namespace reg = Platform::registry;

namespace {

constexpr const char* kWpdClass = "{EEC5AD98-8080-425F-922A-DABF3DE3F69A}";
constexpr const wchar_t* kClassKey = L"SYSTEM\\CurrentControlSet\\Control\\Class\\{EEC5AD98-8080-425F-922A-DABF3DE3F69A}";
constexpr uint32_t kEnableAoap = 0x22A000;

using program_test::WaitUntil;

class WpdFilterHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_folder.Path().empty());
        m_dir = m_folder.Path();
        m_bus = m_dir + "/bus";
        fs::create_directories(m_bus);
    }
    void TearDown() override {
        m_host.Stop();
    }
    void ListFilter(std::vector<std::wstring> filters) {
        ASSERT_EQ(reg::CreateKey(reg::Root::LocalMachine, kClassKey), reg::kSuccess);
        reg::Key key;
        ASSERT_EQ(key.Open(reg::Root::LocalMachine, kClassKey, reg::Access::Write), reg::kSuccess);
        const auto data = reg::MultiStringToData(filters);
        ASSERT_EQ(key.Set(L"LowerFilters", reg::kTypeMultiString, data.data(), data.size()), reg::kSuccess);
    }
    bool StartHost() {
        return m_host.Start(IVRA_DEVHOST_PATH, IVRA_TEST_WPDFILTER_PATH, "ROOT\\LEGACY_IVRAWPDFILTER\\0000",
                            {"--param", "usb-sim=" + m_bus, "--param", "device-poll-ms=20"});
    }
    // A phone in media-transfer mode (or another device) on the bus.
    void Plug(const std::string& name, int address, const std::string& extra = "",
              const std::string& interfaces = "ff/ff/00") {
        wpdfilter_test::PlugSimDevice(m_bus, name, address, extra, interfaces);
    }
    void Unplug(const std::string& name) { fs::remove(m_bus + "/" + name + ".dev"); }
    std::vector<std::string> Log(const std::string& name) {
        std::vector<std::string> lines;
        std::ifstream f(m_bus + "/" + name + ".log");
        for (std::string line; std::getline(f, line);) lines.push_back(line);
        return lines;
    }
    static std::string Node(const std::string& serial) { return "USB\\VID_18D1&PID_4EE1\\" + serial; }
    static std::string ControlPath() { return dev::DosDevicePath("\\\\.\\IvraDisplayWpdFilter"); }
    static bool ControlOpens() {
        int error = 0;
        return dev::DeviceHandle::Open(ControlPath(), dev::kGenericRead | dev::kGenericWrite, &error) != nullptr;
    }
    // What the main program does: open the control device and send the code without buffers.
    static bool SendEnable(int* error) {
        auto h = dev::DeviceHandle::Open(ControlPath(), dev::kGenericRead | dev::kGenericWrite, error);
        if (!h) return false;
        uint32_t bytes = 0;
        return h->IoControl(kEnableAoap, nullptr, 0, nullptr, 0, &bytes, error);
    }

    program_test::PrivateRoots m_folder{"ivra-wpdh"};
    std::string m_dir, m_bus;
    devhost_test::DevHostRunner m_host;
};

// The switch as the phone's log shows it (the URI's length aside).
std::vector<std::string> SwitchPrefix() {
    return {"c0 33 0000 0000 0002", "40 34 0000 0000 000d Ivra Display", "40 34 0000 0001 000d Ivra Display",
            "40 34 0000 0002 0018 Ivra Display connection", "40 34 0000 0003 0004 1.0"};
}

void ExpectWholeSwitch(const std::vector<std::string>& log) {
    ASSERT_EQ(log.size(), 8u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(log[i], SwitchPrefix()[i]);
    EXPECT_EQ(log[4 + 1].substr(0, 15), "40 34 0000 0004");
    EXPECT_EQ(log[6], "40 34 0000 0005 0005 3838");
    EXPECT_EQ(log[7], "40 35 0000 0000 0000");
}

}  // namespace

TEST_F(WpdFilterHost, ControlCodeSwitchesAPhoneWhichThenLeavesAsAnAccessory) {
    ListFilter({L"IvraWPDFilter"});
    EXPECT_FALSE(ControlOpens());
    ASSERT_TRUE(StartHost());
    EXPECT_FALSE(ControlOpens()) << "no portable device, no control device";
    Plug("A1", 3);
    ASSERT_TRUE(WaitUntil(ControlOpens));
    auto node = dev::FindDeviceNode(Node("A1"));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->classGuid, kWpdClass);
    EXPECT_EQ(node->description, "Phone A1");
    // Without the enable event, plugging in changed nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(Log("A1").empty());

    int error = -1;
    ASSERT_TRUE(SendEnable(&error)) << error;
    ExpectWholeSwitch(Log("A1"));
    // The phone comes back as an accessory, which is no portable device: its stack goes, and with the
    // last filtered device the control device.
    ASSERT_TRUE(WaitUntil([&] { return !ControlOpens(); }));
    EXPECT_FALSE(dev::FindDeviceNode(Node("A1")));
    EXPECT_FALSE(SendEnable(&error));
    EXPECT_EQ(error, dev::kErrorFileNotFound);
}

TEST_F(WpdFilterHost, PhonesArrivingWhileTheEventExistsAreSwitchedAtOnce) {
    ListFilter({L"OtherFilter", L"IvraWPDFilter"});
    ASSERT_TRUE(StartHost());
    auto event = Platform::sync::Event::CreateNamed("Global\\IvraDisplayEnableAOAP", false, false);
    ASSERT_NE(event, nullptr);
    Plug("B1", 4);
    ASSERT_TRUE(WaitUntil([&] { return Log("B1").size() == 8; }));
    ExpectWholeSwitch(Log("B1"));
    // Once the event is closed, a new phone is left alone.
    event.reset();
    Plug("B2", 5);
    ASSERT_TRUE(WaitUntil([&] { return dev::FindDeviceNode(Node("B2")).has_value(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(Log("B2").empty());
}

TEST_F(WpdFilterHost, OnlyPhonesWithTheProtocolGetMoreThanTheQuestion) {
    ListFilter({L"IvraWPDFilter"});
    ASSERT_TRUE(StartHost());
    Plug("C1", 3, "protocol=0\n");
    Plug("C2", 4, "protocol=fail\n");
    Plug("C3", 5, "refuse=1,4\n");
    Plug("C4", 6, "open=fail\n");
    // A still-image camera is a portable device too; a keyboard is not.
    Plug("C5", 7, "protocol=timeout\n", "06/01/01");
    Plug("K1", 8, "", "03/01/01");
    ASSERT_TRUE(WaitUntil([&] { return dev::ListClassDevices(kWpdClass).size() == 5; }));
    int error = -1;
    ASSERT_TRUE(SendEnable(&error)) << error;
    EXPECT_EQ(Log("C1"), std::vector<std::string>{"c0 33 0000 0000 0002"});
    EXPECT_EQ(Log("C2"), std::vector<std::string>{"c0 33 0000 0000 0002"});
    ExpectWholeSwitch(Log("C3"));  // two strings refused, the rest and START still sent
    EXPECT_TRUE(Log("C4").empty());  // no control pipe below the filter
    EXPECT_EQ(Log("C5"), std::vector<std::string>{"c0 33 0000 0000 0002"});
    EXPECT_TRUE(Log("K1").empty());
    EXPECT_FALSE(dev::FindDeviceNode(Node("K1")));

    // Any other code is not supported, and touches no device.
    auto h = dev::DeviceHandle::Open(ControlPath(), dev::kGenericRead | dev::kGenericWrite, &error);
    ASSERT_NE(h, nullptr);
    uint32_t bytes = 0;
    EXPECT_FALSE(h->IoControl(0x22A004, nullptr, 0, nullptr, 0, &bytes, &error));
    EXPECT_EQ(error, dev::kErrorNotSupported);
    EXPECT_EQ(Log("C1").size(), 1u);
}

TEST_F(WpdFilterHost, ControlDeviceStaysUntilTheLastFilteredDeviceLeaves) {
    ListFilter({L"IvraWPDFilter"});
    ASSERT_TRUE(StartHost());
    Plug("D1", 3, "protocol=0\n");
    Plug("D2", 4, "protocol=0\n");
    ASSERT_TRUE(WaitUntil([&] { return dev::ListClassDevices(kWpdClass).size() == 2; }));
    ASSERT_TRUE(ControlOpens());
    Unplug("D1");
    ASSERT_TRUE(WaitUntil([&] { return dev::ListClassDevices(kWpdClass).size() == 1; }));
    EXPECT_TRUE(ControlOpens());
    // A handle opened while one device is left is told once the device has gone.
    int error = 0;
    auto h = dev::DeviceHandle::Open(ControlPath(), dev::kGenericRead | dev::kGenericWrite, &error);
    ASSERT_NE(h, nullptr);
    Unplug("D2");
    ASSERT_TRUE(WaitUntil([&] { return !ControlOpens(); }));
    uint32_t bytes = 0;
    EXPECT_FALSE(h->IoControl(kEnableAoap, nullptr, 0, nullptr, 0, &bytes, &error));
    EXPECT_EQ(error, dev::kErrorFileNotFound);
}

TEST_F(WpdFilterHost, TheFilterJoinsAStackOnlyWhileTheClassListsItAndAtARestart) {
    ASSERT_TRUE(StartHost());
    Plug("E1", 3, "protocol=0\n");
    ASSERT_TRUE(WaitUntil([&] { return dev::FindDeviceNode(Node("E1")).has_value(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ControlOpens()) << "the class does not list the filter";
    // Listed now, the filter joins at the device's next restart, not before.
    ListFilter({L"IvraWPDFilter"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ControlOpens());
    ASSERT_TRUE(dev::RestartDeviceNode(Node("E1")));
    ASSERT_TRUE(WaitUntil(ControlOpens));
    // Taken off the list and restarted, the device goes on without the filter.
    ListFilter({});
    ASSERT_TRUE(dev::RestartDeviceNode(Node("E1")));
    ASSERT_TRUE(WaitUntil([&] { return !ControlOpens(); }));
    EXPECT_TRUE(dev::FindDeviceNode(Node("E1")).has_value());
}

TEST_F(WpdFilterHost, StopRightAfterStartAndAKilledHostLeaveNothingThatAnswers) {
    ListFilter({L"IvraWPDFilter"});
    Plug("F1", 3, "protocol=0\n");
    // Start, then stop at once.
    ASSERT_TRUE(StartHost());
    EXPECT_TRUE(m_host.Stop());
    EXPECT_FALSE(dev::FindDeviceNode(Node("F1")));
    EXPECT_FALSE(fs::exists(ControlPath()));

    // Killed while it filters a device: the record of the control device leads nowhere.
    ASSERT_TRUE(StartHost());
    ASSERT_TRUE(WaitUntil(ControlOpens));
    kill(m_host.Pid(), SIGKILL);
    m_host.Stop();
    int error = 0;
    EXPECT_FALSE(SendEnable(&error));
    EXPECT_EQ(error, dev::kErrorDeviceNotConnected);
    // The next host takes the name and the device over.
    ASSERT_TRUE(StartHost());
    ASSERT_TRUE(WaitUntil(ControlOpens));
    EXPECT_EQ(dev::ListClassDevices(kWpdClass).size(), 1u);
}

// The main program's Android link drives the filter: switching on creates the enable event and sends the
// code, which switches the phones already below the filter; a phone that arrives meanwhile is switched
// through the event; switching off closes the event, and later phones are left alone. The link itself
// sees an empty bus here, so every request a phone gets came through the filter.
TEST_F(WpdFilterHost, TheAndroidLinkSwitchesPhonesThroughTheFilter) {
    const std::string emptyBus = m_dir + "/no-devices";
    fs::create_directories(emptyBus);
    wpdfilter_test::FolderBus linkBus(emptyBus);
    IvraUSB link(&linkBus);
    // No filter yet: switching on and off only logs.
    link.setAOAPEnabled(true);
    link.setAOAPEnabled(false);
    EXPECT_FALSE(Platform::sync::Event::OpenNamed("Global\\IvraDisplayEnableAOAP"));

    ListFilter({L"IvraWPDFilter"});
    ASSERT_TRUE(StartHost());
    Plug("F1", 3);
    ASSERT_TRUE(WaitUntil(ControlOpens));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(Log("F1").empty());

    link.setAOAPEnabled(true);
    ExpectWholeSwitch(Log("F1"));
    EXPECT_TRUE(Platform::sync::Event::OpenNamed("Global\\IvraDisplayEnableAOAP"));
    Plug("F2", 4);
    ASSERT_TRUE(WaitUntil([&] { return Log("F2").size() == 8; }));
    ExpectWholeSwitch(Log("F2"));
    // On again while on: no second code, so a phone that answered no protocol is not asked again.
    Plug("F3", 5, "protocol=0\n");
    ASSERT_TRUE(WaitUntil([&] { return Log("F3").size() == 1; }));
    link.setAOAPEnabled(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Log("F3").size(), 1u);

    link.setAOAPEnabled(false);
    EXPECT_FALSE(Platform::sync::Event::OpenNamed("Global\\IvraDisplayEnableAOAP"));
    Plug("F4", 6);
    ASSERT_TRUE(WaitUntil([&] { return dev::FindDeviceNode(Node("F4")).has_value(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(Log("F4").empty());
}
