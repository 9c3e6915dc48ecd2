// The filter core against a recording framework: device add and its failures, the control device's
// life, the accessory switch on power-up and by control code, and the switch of one device from two
// threads at once.
#include "IvraWPDFilter/IvraWPDFilter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace IvraWpdFilter;

namespace {

// One transfer as the lower driver saw it.
struct Transfer {
    std::string device;
    ControlSetup setup;
    std::string data;  // the data stage sent out, without its zero
};

class RecordingFramework : public IvraWpdFilterFramework {
public:
    struct Device {
        std::string instanceId;
        uint32_t propertyType = DEVPROP_TYPE_STRING;
        bool hasTarget = true;
        NTSTATUS getProtocolStatus = STATUS_SUCCESS;
        uint16_t protocol = 2;
        std::set<uint16_t> refusedStrings;
        DeviceContext context;
        bool noContext = false;
        bool control = false;
        bool deleted = false;
    };

    // Device add of a new portable device; on failure after the device was made, the framework deletes
    // it and runs its clean-up, as the real one does.
    NTSTATUS Add(IvraWpdFilterDriver& driver, const std::string& instanceId,
                 std::function<void(Device&)> tune = nullptr) {
        m_next = std::make_unique<Device>();
        m_next->instanceId = instanceId;
        if (tune) tune(*m_next);
        m_created = nullptr;
        const NTSTATUS status = driver.IvraWpdFilterEvtDeviceAdd(reinterpret_cast<PWDFDEVICE_INIT>(m_next.get()));
        if (!NT_SUCCESS(status) && m_created) driver.IvraWpdFilterEvtDeviceCleanup(m_created);
        return status;
    }
    WDFDEVICE Handle(const std::string& instanceId) {
        for (auto& d : m_devices)
            if (d->instanceId == instanceId && !d->control) return reinterpret_cast<WDFDEVICE>(d.get());
        return nullptr;
    }
    static Device* Of(WDFDEVICE d) { return reinterpret_cast<Device*>(d); }

    NTSTATUS DeviceCreate(PWDFDEVICE_INIT init, const FilterDeviceConfig& config, WDFDEVICE* device) override {
        lastConfig = config;
        if (failCreate) return failCreate;
        auto* d = reinterpret_cast<Device*>(init);
        m_devices.push_back(std::move(m_next));
        *device = m_created = reinterpret_cast<WDFDEVICE>(d);
        return STATUS_SUCCESS;
    }
    DeviceContext* GetContext(WDFDEVICE device) override { return Of(device)->noContext ? nullptr : &Of(device)->context; }
    NTSTATUS QueryInstanceId(WDFDEVICE device, std::string* value, uint32_t* type) override {
        *value = Of(device)->instanceId;
        *type = Of(device)->propertyType;
        return STATUS_SUCCESS;
    }

    PWDFDEVICE_INIT ControlDeviceInitAllocate(const std::string& sddl) override {
        calls.push_back("init-allocate " + sddl);
        if (failInitAllocate) return nullptr;
        ++initsOut;
        return reinterpret_cast<PWDFDEVICE_INIT>(&initsOut);
    }
    void DeviceInitSetExclusive(PWDFDEVICE_INIT, bool exclusive) override {
        calls.push_back(exclusive ? "exclusive" : "not-exclusive");
    }
    NTSTATUS DeviceInitAssignName(PWDFDEVICE_INIT, const std::string& name) override {
        calls.push_back("name " + name);
        return failAt == "name" ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    }
    NTSTATUS ControlDeviceCreate(PWDFDEVICE_INIT* init, WDFDEVICE* device) override {
        calls.push_back("create");
        if (failAt == "create") return STATUS_INSUFFICIENT_RESOURCES;
        --initsOut;
        *init = nullptr;
        m_devices.push_back(std::make_unique<Device>());
        m_devices.back()->control = true;
        *device = reinterpret_cast<WDFDEVICE>(m_devices.back().get());
        ++controlsAlive;
        return STATUS_SUCCESS;
    }
    NTSTATUS DeviceCreateSymbolicLink(WDFDEVICE, const std::string& link) override {
        calls.push_back("link " + link);
        return failAt == "link" ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    }
    NTSTATUS IoQueueCreateSequentialDefault(WDFDEVICE) override {
        calls.push_back("queue");
        return failAt == "queue" ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    }
    void ControlFinishInitializing(WDFDEVICE) override { calls.push_back("finish"); }
    void DeviceInitFree(PWDFDEVICE_INIT) override {
        calls.push_back("init-free");
        --initsOut;
    }
    void ObjectDelete(WDFDEVICE device) override {
        calls.push_back("delete");
        Of(device)->deleted = true;
        if (Of(device)->control) --controlsAlive;
    }

    WDFIOTARGET DeviceGetIoTarget(WDFDEVICE device) override {
        return Of(device)->hasTarget ? reinterpret_cast<WDFIOTARGET>(device) : nullptr;
    }
    NTSTATUS IoTargetSendIoctlSynchronously(WDFIOTARGET target, uint32_t code, const uint8_t* in, uint32_t inLength,
                                            uint8_t* out, uint32_t outLength, int64_t timeout) override {
        Device* d = reinterpret_cast<Device*>(target);
        EXPECT_EQ(code, IOCTL_WINUSB_CONTROL_TRANSFER);
        EXPECT_EQ(timeout, -10000000);
        Transfer t;
        t.device = d->instanceId;
        EXPECT_TRUE(DecodeSetup(in, inLength, &t.setup));
        EXPECT_EQ(outLength, t.setup.length);
        EXPECT_EQ(out == nullptr, outLength == 0);
        if (t.setup.request == AOA_SEND_STRING && out) {
            EXPECT_EQ(out[outLength - 1], 0) << "strings go with their zero";
            t.data.assign(reinterpret_cast<char*>(out), outLength - 1);
        }
        NTSTATUS status = STATUS_SUCCESS;
        if (t.setup.request == AOA_GET_PROTOCOL) {
            EXPECT_EQ(out[0], 0xFF);
            EXPECT_EQ(out[1], 0xFF);
            status = d->getProtocolStatus;
            if (NT_SUCCESS(status)) {
                out[0] = static_cast<uint8_t>(d->protocol);
                out[1] = static_cast<uint8_t>(d->protocol >> 8);
            }
        }
        if (t.setup.request == AOA_SEND_STRING && d->refusedStrings.count(t.setup.index)) status = STATUS_UNSUCCESSFUL;
        {
            std::lock_guard<std::mutex> lock(m_transferLock);
            transfers.push_back(t);
        }
        if (transferDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(transferDelayMs));
        return status;
    }

    NTSTATUS ZwOpenEvent(const std::string& name, uint32_t access, HANDLE* handle) override {
        EXPECT_EQ(name, "\\BaseNamedObjects\\Global\\IvraDisplayEnableAOAP");
        EXPECT_EQ(access, EVENT_QUERY_STATE);
        if (!eventExists) return STATUS_OBJECT_NAME_NOT_FOUND;
        ++eventsOpen;
        *handle = &eventsOpen;
        return STATUS_SUCCESS;
    }
    void ZwClose(HANDLE) override { --eventsOpen; }

    size_t TransferCount() {
        std::lock_guard<std::mutex> lock(m_transferLock);
        return transfers.size();
    }
    std::vector<Transfer> TransfersOf(const std::string& device) {
        std::vector<Transfer> out;
        for (const Transfer& t : transfers)
            if (t.device == device) out.push_back(t);
        return out;
    }

    FilterDeviceConfig lastConfig;
    NTSTATUS failCreate = STATUS_SUCCESS;
    bool failInitAllocate = false;
    std::string failAt;
    std::vector<std::string> calls;
    int initsOut = 0;
    int controlsAlive = 0;
    bool eventExists = false;
    int eventsOpen = 0;
    int transferDelayMs = 0;
    std::vector<Transfer> transfers;

private:
    std::vector<std::unique_ptr<Device>> m_devices;
    std::unique_ptr<Device> m_next;
    WDFDEVICE m_created = nullptr;
    std::mutex m_transferLock;
};

class WpdFilter : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_driver.DriverEntry(), STATUS_SUCCESS); }
    RecordingFramework m_fw;
    IvraWpdFilterDriver m_driver{m_fw};
};

// The whole switch of one device: GET_PROTOCOL, the six strings, START.
std::vector<ControlSetup> FullSwitch() {
    const uint16_t uri = static_cast<uint16_t>(strlen(AccessoryIdentity()[4].data()) + 1);
    return {{0xC0, 0x33, 0, 0, 2},  {0x40, 0x34, 0, 0, 13}, {0x40, 0x34, 0, 1, 13},  {0x40, 0x34, 0, 2, 24},
            {0x40, 0x34, 0, 3, 4},  {0x40, 0x34, 0, 4, uri}, {0x40, 0x34, 0, 5, 5}, {0x40, 0x35, 0, 0, 0}};
}

std::vector<ControlSetup> Setups(const std::vector<Transfer>& transfers) {
    std::vector<ControlSetup> out;
    for (const Transfer& t : transfers) out.push_back(t.setup);
    return out;
}

}  // namespace

TEST(WpdFilterWire, SetupRecordsAndIdentity) {
    const auto record = EncodeSetup({0xC0, 0x33, 0x0102, 0x0304, 0x0506});
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.end()),
              (std::vector<uint8_t>{0x00, 0xC0, 0x33, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05}));
    ControlSetup back;
    ASSERT_TRUE(DecodeSetup(record.data(), record.size(), &back));
    EXPECT_EQ(back, (ControlSetup{0xC0, 0x33, 0x0102, 0x0304, 0x0506}));
    uint8_t bad[9] = {1};
    EXPECT_FALSE(DecodeSetup(bad, 9, &back));
    EXPECT_FALSE(DecodeSetup(record.data(), 8, &back));

    const char* expected[] = {"Ivra Display", "Ivra Display", "Ivra Display connection", "1.0", nullptr, "3838"};
    for (size_t i = 0; i < 6; ++i) {
        const auto& slot = AccessoryIdentity()[i];
        const size_t length = strnlen(slot.data(), slot.size());
        EXPECT_LE(length, 254u);
        // Zero padding to the end of the slot.
        for (size_t k = length; k < slot.size(); ++k) ASSERT_EQ(slot[k], 0);
        if (expected[i]) {
            EXPECT_STREQ(slot.data(), expected[i]);
        }
    }
    EXPECT_EQ(std::string(AccessoryIdentity()[4].data()).rfind("https://", 0), 0u);
}

TEST_F(WpdFilter, DevicesShareOneControlDeviceThatLivesWhileOneIsFiltered) {
    ASSERT_EQ(m_fw.Add(m_driver, "USB\\VID_18D1&PID_4EE1\\A"), STATUS_SUCCESS);
    EXPECT_TRUE(m_fw.lastConfig.filter);
    EXPECT_EQ(m_fw.lastConfig.deviceType, 0x22u);
    EXPECT_TRUE(m_fw.lastConfig.d0EntryCallback);
    EXPECT_TRUE(m_fw.lastConfig.cleanupCallback);
    EXPECT_EQ(m_fw.calls, (std::vector<std::string>{
                              "init-allocate D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)", "not-exclusive",
                              "name \\Device\\IvraDisplayWpdFilter", "create", "link \\DosDevices\\IvraDisplayWpdFilter",
                              "queue", "finish"}));
    ASSERT_EQ(m_fw.Add(m_driver, "USB\\VID_04E8&PID_6860\\B"), STATUS_SUCCESS);
    EXPECT_EQ(m_fw.controlsAlive, 1);
    EXPECT_EQ(m_driver.FilterDevices().size(), 2u);

    m_driver.IvraWpdFilterEvtDeviceCleanup(m_fw.Handle("USB\\VID_18D1&PID_4EE1\\A"));
    EXPECT_EQ(m_fw.controlsAlive, 1);
    EXPECT_NE(m_driver.ControlDevice(), nullptr);
    m_driver.IvraWpdFilterEvtDeviceCleanup(m_fw.Handle("USB\\VID_04E8&PID_6860\\B"));
    EXPECT_EQ(m_fw.controlsAlive, 0);
    EXPECT_EQ(m_driver.ControlDevice(), nullptr);
    EXPECT_FALSE(m_fw.GetContext(m_fw.Handle("USB\\VID_04E8&PID_6860\\B"))->InstanceId.has_value());

    // A new first device brings it back.
    ASSERT_EQ(m_fw.Add(m_driver, "USB\\VID_18D1&PID_4EE1\\C"), STATUS_SUCCESS);
    EXPECT_EQ(m_fw.controlsAlive, 1);
}

TEST_F(WpdFilter, DeviceAddFailuresEndTheAddWithTheirStatus) {
    struct Case {
        const char* name;
        std::function<void(RecordingFramework&)> framework;
        std::function<void(RecordingFramework::Device&)> device;
        NTSTATUS status;
    } cases[] = {
        {"creation", [](RecordingFramework& f) { f.failCreate = STATUS_INSUFFICIENT_RESOURCES; }, nullptr,
         STATUS_INSUFFICIENT_RESOURCES},
        {"no context", nullptr, [](RecordingFramework::Device& d) { d.noContext = true; }, STATUS_INTERNAL_ERROR},
        {"instance id not a string", nullptr, [](RecordingFramework::Device& d) { d.propertyType = 0x11; },
         STATUS_INTERNAL_ERROR},
        {"no control-device init", [](RecordingFramework& f) { f.failInitAllocate = true; }, nullptr,
         STATUS_INTERNAL_ERROR},
        {"control-device name", [](RecordingFramework& f) { f.failAt = "name"; }, nullptr, STATUS_INSUFFICIENT_RESOURCES},
        {"control-device creation", [](RecordingFramework& f) { f.failAt = "create"; }, nullptr,
         STATUS_INSUFFICIENT_RESOURCES},
        {"symbolic link", [](RecordingFramework& f) { f.failAt = "link"; }, nullptr, STATUS_INSUFFICIENT_RESOURCES},
        {"queue", [](RecordingFramework& f) { f.failAt = "queue"; }, nullptr, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        RecordingFramework fw;
        IvraWpdFilterDriver driver(fw);
        ASSERT_EQ(driver.DriverEntry(), STATUS_SUCCESS);
        if (c.framework) c.framework(fw);
        EXPECT_EQ(fw.Add(driver, "USB\\VID_18D1&PID_4EE1\\A", c.device), c.status) << c.name;
        // Nothing is left half made: no init, no control device, no member.
        EXPECT_EQ(fw.initsOut, 0) << c.name;
        EXPECT_EQ(fw.controlsAlive, 0) << c.name;
        EXPECT_TRUE(driver.FilterDevices().empty()) << c.name;
        EXPECT_EQ(driver.ControlDevice(), nullptr) << c.name;
    }
}

TEST_F(WpdFilter, AFailedAddKeepsTheControlDeviceOfTheDevicesStillFiltered) {
    ASSERT_EQ(m_fw.Add(m_driver, "USB\\VID_18D1&PID_4EE1\\A"), STATUS_SUCCESS);
    // The second device's add fails before it joins the collection; its clean-up runs while the first
    // device is the only member.
    EXPECT_EQ(m_fw.Add(m_driver, "USB\\VID_18D1&PID_4EE1\\B", [](auto& d) { d.propertyType = 0; }),
              STATUS_INTERNAL_ERROR);
    EXPECT_EQ(m_fw.controlsAlive, 1);
    ASSERT_NE(m_driver.ControlDevice(), nullptr);
    ASSERT_EQ(m_driver.FilterDevices().size(), 1u);
    EXPECT_EQ(m_driver.IvraWpdFilterEvtIoDeviceControl(0, 0, IOCTL_WPDFILTER_ENABLE_AOAP), STATUS_SUCCESS);
    EXPECT_EQ(Setups(m_fw.TransfersOf("USB\\VID_18D1&PID_4EE1\\A")), FullSwitch());
}

TEST_F(WpdFilter, PowerUpSwitchesOnlyWhileTheEnableEventExists) {
    ASSERT_EQ(m_fw.Add(m_driver, "A"), STATUS_SUCCESS);
    EXPECT_EQ(m_driver.IvraWpdFilterEvtDeviceD0Entry(m_fw.Handle("A"), 5), STATUS_SUCCESS);
    EXPECT_TRUE(m_fw.transfers.empty());

    m_fw.eventExists = true;
    EXPECT_EQ(m_driver.IvraWpdFilterEvtDeviceD0Entry(m_fw.Handle("A"), 5), STATUS_SUCCESS);
    const auto sent = m_fw.TransfersOf("A");
    EXPECT_EQ(Setups(sent), FullSwitch());
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[1].data, "Ivra Display");
    EXPECT_EQ(sent[3].data, "Ivra Display connection");
    EXPECT_EQ(sent[6].data, "3838");
    EXPECT_EQ(m_fw.eventsOpen, 0) << "the event is only tested, never kept open";
}

TEST_F(WpdFilter, DevicesThatAreNoAccessoryCandidatesGetNothingMore) {
    m_fw.eventExists = true;
    struct Case {
        const char* name;
        std::function<void(RecordingFramework::Device&)> device;
        size_t transfers;  // 0: not even GET_PROTOCOL; 1: it alone; 8: the whole switch
    } cases[] = {
        {"no lower driver", [](auto& d) { d.hasTarget = false; }, 0},
        {"get-protocol fails", [](auto& d) { d.getProtocolStatus = STATUS_NOT_SUPPORTED; }, 1},
        {"get-protocol times out", [](auto& d) { d.getProtocolStatus = STATUS_IO_TIMEOUT; }, 1},
        {"protocol 0", [](auto& d) { d.protocol = 0; }, 1},
        {"protocol 11", [](auto& d) { d.protocol = 11; }, 1},
        {"protocol 1", [](auto& d) { d.protocol = 1; }, 8},
        {"protocol 10", [](auto& d) { d.protocol = 10; }, 8},
    };
    for (const Case& c : cases) {
        m_fw.transfers.clear();
        ASSERT_EQ(m_fw.Add(m_driver, c.name, c.device), STATUS_SUCCESS) << c.name;
        m_driver.IvraWpdFilterEvtDeviceD0Entry(m_fw.Handle(c.name), 5);
        EXPECT_EQ(m_fw.TransfersOf(c.name).size(), c.transfers) << c.name;
    }
}

TEST_F(WpdFilter, ARefusedStringDoesNotStopTheSwitch) {
    m_fw.eventExists = true;
    ASSERT_EQ(m_fw.Add(m_driver, "A", [](auto& d) { d.refusedStrings = {0, 3}; }), STATUS_SUCCESS);
    m_driver.IvraWpdFilterEvtDeviceD0Entry(m_fw.Handle("A"), 5);
    EXPECT_EQ(Setups(m_fw.TransfersOf("A")), FullSwitch());
}

TEST_F(WpdFilter, ControlCodeSwitchesEveryDeviceInAddOrderWithOrWithoutTheEvent) {
    ASSERT_EQ(m_fw.Add(m_driver, "first"), STATUS_SUCCESS);
    ASSERT_EQ(m_fw.Add(m_driver, "second"), STATUS_SUCCESS);
    for (bool event : {false, true}) {
        m_fw.eventExists = event;
        m_fw.transfers.clear();
        EXPECT_EQ(m_driver.IvraWpdFilterEvtIoDeviceControl(0, 0, IOCTL_WPDFILTER_ENABLE_AOAP), STATUS_SUCCESS);
        ASSERT_EQ(m_fw.transfers.size(), 16u);
        for (size_t i = 0; i < 16; ++i) EXPECT_EQ(m_fw.transfers[i].device, i < 8 ? "first" : "second");
    }
    m_fw.transfers.clear();
    for (uint32_t code : {0x22A004u, 0x220000u, 0u, 0x2A4000u})
        EXPECT_EQ(m_driver.IvraWpdFilterEvtIoDeviceControl(0, 0, code), STATUS_NOT_SUPPORTED) << code;
    EXPECT_TRUE(m_fw.transfers.empty());
}

TEST_F(WpdFilter, PowerUpAndControlCodeSwitchesOfOneDeviceDoNotInterleave) {
    m_fw.eventExists = true;
    m_fw.transferDelayMs = 2;
    ASSERT_EQ(m_fw.Add(m_driver, "A"), STATUS_SUCCESS);
    WDFDEVICE a = m_fw.Handle("A");
    std::thread power([&] { m_driver.IvraWpdFilterEvtDeviceD0Entry(a, 5); });
    std::thread control([&] { m_driver.IvraWpdFilterEvtIoDeviceControl(0, 0, IOCTL_WPDFILTER_ENABLE_AOAP); });
    power.join();
    control.join();
    std::vector<ControlSetup> twice = FullSwitch();
    const auto once = FullSwitch();
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(Setups(m_fw.TransfersOf("A")), twice);
}

TEST_F(WpdFilter, CleanupWhileTheControlCodeSwitchesWaitsForItsWalk) {
    m_fw.transferDelayMs = 5;
    ASSERT_EQ(m_fw.Add(m_driver, "A"), STATUS_SUCCESS);
    ASSERT_EQ(m_fw.Add(m_driver, "B"), STATUS_SUCCESS);
    std::atomic<bool> walking{false};
    std::thread control([&] {
        walking = true;
        m_driver.IvraWpdFilterEvtIoDeviceControl(0, 0, IOCTL_WPDFILTER_ENABLE_AOAP);
    });
    while (!walking) std::this_thread::yield();
    while (m_fw.TransferCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_driver.IvraWpdFilterEvtDeviceCleanup(m_fw.Handle("B"));
    control.join();
    // The walk that had begun finished with both devices; B then left.
    EXPECT_EQ(m_fw.TransfersOf("B").size(), 8u);
    EXPECT_EQ(m_driver.FilterDevices().size(), 1u);
}
