// The Android accessory link over a fake USB bus: the exact accessory switch sequence, sent only to
// Android phones, the accessory opened on its bulk pipes, writes cut into 16,384-byte pieces, a read
// time-out as 0 bytes, an accessory without a pair of bulk pipes, and a read racing the close.
#include "direct_test_support.h"

#include "Subsystems/sessions/direct/IvraDirectSessions.h"
#include "Subsystems/sessions/direct/IvraUSB.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"

#include <thread>

using namespace IvraDirectTest;
using Platform::usb::DeviceInfo;

namespace {

struct Transfer {
    uint16_t device;  // product id of the device
    uint8_t requestType, request;
    uint16_t value, index;
    std::string data;
};

class FakeBus : public Platform::usb::Backend {
public:
    struct Device {
        DeviceInfo info;
        std::vector<Platform::usb::Endpoint> endpoints;
        uint16_t protocol = 2;
        bool openable = true;
    };
    std::mutex mutex;
    std::vector<Device> devices;
    std::vector<Transfer> controls;
    std::vector<int> bulkWrites;
    std::atomic<int> reads{0};

    class Handle : public Platform::usb::DeviceHandle {
    public:
        Handle(FakeBus& bus, Device device) : m_bus(bus), m_device(std::move(device)) {}
        int setAutoDetachKernelDriver(bool) override { return 0; }
        int claimInterface(int) override { return 0; }
        std::vector<Platform::usb::Endpoint> endpoints() override { return m_device.endpoints; }
        int controlTransfer(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                            uint16_t length, unsigned) override {
            std::lock_guard<std::mutex> lock(m_bus.mutex);
            Transfer t{m_device.info.productId, type, request, value, index, {}};
            if (request == 51 && length >= 2) {
                data[0] = uint8_t(m_device.protocol);
                data[1] = uint8_t(m_device.protocol >> 8);
            } else if (data) {
                t.data.assign(reinterpret_cast<char*>(data), length);
            }
            m_bus.controls.push_back(t);
            if (request == 53) {
                // The phone comes back as an accessory.
                for (auto& d : m_bus.devices)
                    if (d.info.productId == m_device.info.productId) {
                        d.info.vendorId = 0x18D1;
                        d.info.productId = 0x2D01;
                        d.endpoints = {{0x81, 2}, {0x02, 2}};
                    }
            }
            return request == 51 ? 2 : length;
        }
        int bulkTransfer(uint8_t endpoint, uint8_t*, int length, int* transferred, unsigned) override {
            if (endpoint & 0x80) {
                ++m_bus.reads;
                *transferred = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return Platform::usb::kErrorTimeout;
            }
            std::lock_guard<std::mutex> lock(m_bus.mutex);
            m_bus.bulkWrites.push_back(length);
            *transferred = length;
            return 0;
        }

    private:
        FakeBus& m_bus;
        Device m_device;
    };

    bool list(std::vector<DeviceInfo>& out) override {
        std::lock_guard<std::mutex> lock(mutex);
        out.clear();
        for (auto& d : devices) out.push_back(d.info);
        return true;
    }
    std::unique_ptr<Platform::usb::DeviceHandle> open(const DeviceInfo& info, int* error) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& d : devices)
            if (d.info.bus == info.bus && d.info.address == info.address) {
                if (!d.openable) {
                    if (error) *error = -3;
                    return nullptr;
                }
                return std::make_unique<Handle>(*this, d);
            }
        if (error) *error = Platform::usb::kErrorNotFound;
        return nullptr;
    }
};

DeviceInfo device(uint16_t vid, uint16_t pid, uint8_t address, const std::string& driver = "") {
    DeviceInfo d;
    d.vendorId = vid;
    d.productId = pid;
    d.bus = 1;
    d.address = address;
    d.driver = driver;
    return d;
}

}  // namespace

TEST(IvraUSBLink, SwitchesOnlyAndroidPhonesWithTheExactSequenceThenOpensTheAccessory) {
    FakeBus bus;
    bus.devices.push_back({device(0x046D, 0xC52B, 2, "usbhid"), {}});  // a keyboard receiver: never asked
    bus.devices.push_back({device(0x04E8, 0x6860, 3), {}});            // a phone in normal mode
    IvraUSB usb(&bus);
    usb.setAOAPEnabled(true);
    EXPECT_FALSE(usb.findAccessory()) << "the phone re-enumerates; it is opened on a later call";
    ASSERT_EQ(bus.controls.size(), 8u);
    for (const Transfer& t : bus.controls) EXPECT_EQ(t.device, 0x6860) << "only the phone is asked";
    EXPECT_EQ(bus.controls[0].requestType, 0xC0);
    EXPECT_EQ(bus.controls[0].request, 51);
    const char* strings[] = {"Ivra Display", "Ivra Display", "Ivra Display connection", "1.0", nullptr, "3838"};
    for (int i = 0; i < 6; ++i) {
        const Transfer& t = bus.controls[size_t(1 + i)];
        EXPECT_EQ(t.requestType, 0x40);
        EXPECT_EQ(t.request, 52);
        EXPECT_EQ(t.index, i);
        ASSERT_FALSE(t.data.empty());
        EXPECT_EQ(t.data.back(), '\0') << "sent with its terminator";
        if (strings[i]) {
            EXPECT_EQ(std::string(t.data.c_str()), strings[i]);
        }
    }
    EXPECT_EQ(bus.controls[7].request, 53);
    EXPECT_EQ(bus.controls[7].requestType, 0x40);

    EXPECT_TRUE(usb.findAccessory());
    EXPECT_TRUE(usb.isOpen());
    EXPECT_TRUE(usb.findAccessory()) << "an open device answers at once";
    EXPECT_EQ(bus.controls.size(), 8u);
}

TEST(IvraUSBLink, SwitchingOffSendsNothing) {
    FakeBus bus;
    bus.devices.push_back({device(0x04E8, 0x6860, 3), {}});
    IvraUSB usb(&bus);
    usb.setAOAPEnabled(false);
    EXPECT_FALSE(usb.findAccessory());
    EXPECT_TRUE(bus.controls.empty());
}

TEST(IvraUSBLink, WritesInPiecesAndAReadTimeoutIsZero) {
    FakeBus bus;
    bus.devices.push_back({device(0x18D1, 0x2D00, 4), {{0x81, 2}, {0x01, 2}}});
    IvraUSB usb(&bus);
    ASSERT_TRUE(usb.findAccessory());
    std::vector<uint8_t> data(40000, 0x5A);
    EXPECT_EQ(usb.sendData(data.data(), int(data.size())), 40000);
    EXPECT_EQ(bus.bulkWrites, (std::vector<int>{16384, 16384, 7232}));
    uint8_t buffer[64];
    EXPECT_EQ(usb.receiveData(buffer, sizeof buffer), 0);
    usb.closeDevice();
    EXPECT_EQ(usb.receiveData(buffer, sizeof buffer), -1);
    EXPECT_EQ(usb.sendData(data.data(), 10), -1);
}

TEST(IvraUSBLink, AccessoryWithoutBothBulkPipesIsSeenNotOpened) {
    FakeBus bus;
    bus.devices.push_back({device(0x18D1, 0x2D01, 5), {{0x81, 2}, {0x02, 3}}});  // IN bulk, OUT interrupt
    bus.devices.push_back({device(0x18D1, 0x2D04, 6), {}});
    bus.devices.back().openable = false;
    IvraUSB usb(&bus);
    EXPECT_FALSE(usb.findAccessory());
    EXPECT_TRUE(usb.accessorySeen());
    EXPECT_FALSE(usb.isOpen());
}

TEST(IvraUSBLink, ReadsRacingTheCloseAreSafe) {
    FakeBus bus;
    bus.devices.push_back({device(0x18D1, 0x2D00, 4), {{0x81, 2}, {0x01, 2}}});
    IvraUSB usb(&bus);
    ASSERT_TRUE(usb.findAccessory());
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint8_t buffer[32];
        while (!stop.load()) usb.receiveData(buffer, sizeof buffer);
    });
    while (bus.reads.load() < 3) std::this_thread::yield();
    usb.closeDevice();
    stop = true;
    reader.join();
    EXPECT_FALSE(usb.isOpen());
}

TEST_F(ListenerFixture, AndroidAccessoryBecomesASessionWithoutADescriptor) {
    FakeBus bus;
    bus.devices.push_back({device(0x18D1, 0x2D00, 4), {{0x81, 2}, {0x01, 2}}});
    IvraUSB usb(&bus);
    services.createUSB = [&]() -> IvraUSBInterface* { return &usb; };
    services.createAndroidInstance = [this]() -> IvraSessionInstance* { return new FakeInstance(calls, -1, nullptr); };
    IvraManager::listenLoopStart();
    IvraManager::runTick();
    EXPECT_TRUE(IvraManager::isAndroidAccessorySession());
    EXPECT_EQ(IvraManager::wiredSocket(), -1);
    EXPECT_EQ(IvraManager::currentSocket(), -1);
    EXPECT_EQ(calls.count("noticeAndroidUSB"), 1);
    IvraManager::instanceDisconnected(nullptr, true);
    EXPECT_FALSE(IvraManager::isAndroidAccessorySession());
}

// The construction chain of an accessory session: the room's one USB object is the listener's and the
// session's, so the session that the listener makes on the opened accessory writes its packets to the
// accessory's bulk OUT pipe.
TEST_F(ListenerFixture, AccessorySessionFromTheRoomWritesThroughTheListenersLink) {
    FakeBus bus;
    bus.devices.push_back({device(0x18D1, 0x2D00, 4), {{0x81, 2}, {0x01, 2}}});
    NullSink sink;
    NoticesDouble notices;
    IvraInstanceServices is;
    is.createDisplay = [](IvraInstance*) -> IvraSessionDisplay* { return new FixedDisplay; };
    is.notices = &notices;
    is.inputSink = &sink;
    is.destroyPauseMs = is.socketsClosedPauseMs = is.linkDestructPauseMs = 0;
    IvraDirectSessions sessions(is, &bus);
    sessions.supply(services);
    EXPECT_EQ(sessions.services().usb, &sessions.usb());
    IvraManager::listenLoopStart();
    IvraManager::runTick();
    ASSERT_TRUE(IvraManager::isAndroidAccessorySession());
    auto* session = dynamic_cast<IvraInstance*>(IvraManager::currentInstance());
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->isAndroidDevice());
    ASSERT_NE(session->link(), nullptr);
    EXPECT_EQ(session->services().usb, &sessions.usb());
    bool wrote = false;
    for (int i = 0; i < 500 && !wrote; ++i) {
        {
            std::lock_guard<std::mutex> lock(bus.mutex);
            wrote = !bus.bulkWrites.empty();
        }
        if (!wrote) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(wrote) << "the session's first packets reach the accessory";
    EXPECT_EQ(calls.count("noticeAndroidUSB"), 1);
    IvraManager::instanceDisconnected(nullptr, true);
    EXPECT_FALSE(IvraManager::isAndroidAccessorySession());
    EXPECT_EQ(IvraManager::currentInstance(), nullptr);
}
