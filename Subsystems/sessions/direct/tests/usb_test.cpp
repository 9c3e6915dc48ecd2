// The Android accessory link over a fake USB bus: the exact accessory switch sequence, sent only to
// Android phones, the accessory opened on its bulk pipes, writes cut into 16,384-byte pieces, a read
// time-out as 0 bytes, an accessory without a pair of bulk pipes, and a read racing the close.
#include "direct_test_support.h"

#include "Subsystems/sessions/direct/IvraDirect.h"
#include "Subsystems/sessions/direct/IvraDirectSessions.h"
#include "Subsystems/sessions/direct/IvraUSB.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"

#include <cstring>
#include <deque>
#include <functional>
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
    // The accessory's side of the bulk pipes: what it writes to the host, one entry per write of the device
    // (it reaches the host in packets of the IN pipe's size, the last one short), and what the host wrote.
    std::deque<std::vector<uint8_t>> toHost;
    size_t toHostOffset = 0;
    std::vector<uint8_t> fromHost;
    uint16_t packetSize = 512;
    std::atomic<int> failReads{0}, failWrites{0};  // the next this many transfers fail
    std::function<void()> onWrite;                 // called (unlocked) after each host write

    void deviceWrites(std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        toHost.push_back(std::move(bytes));
    }
    // One IN transfer as the USB host controller does it: whole packets into the buffer until it is full or
    // a packet is short; a packet longer than the room left overflows and is lost.
    int readPackets(uint8_t* data, int length, int* transferred) {
        std::lock_guard<std::mutex> lock(mutex);
        int done = 0;
        while (!toHost.empty()) {
            std::vector<uint8_t>& write = toHost.front();
            const size_t chunk = std::min<size_t>(packetSize, write.size() - toHostOffset);
            const bool last = toHostOffset + chunk == write.size();
            if (chunk > size_t(length - done)) {
                toHostOffset += chunk;
                if (last) {
                    toHost.pop_front();
                    toHostOffset = 0;
                }
                *transferred = done;
                return Platform::usb::kErrorOverflow;
            }
            std::memcpy(data + done, write.data() + toHostOffset, chunk);
            done += int(chunk);
            toHostOffset += chunk;
            if (last) {
                toHost.pop_front();
                toHostOffset = 0;
            }
            if (chunk < packetSize || done == length) break;
        }
        *transferred = done;
        return done ? 0 : Platform::usb::kErrorTimeout;
    }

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
        int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned) override {
            *transferred = 0;
            if (endpoint & 0x80) {
                ++m_bus.reads;
                if (m_bus.failReads.load() > 0) {
                    --m_bus.failReads;
                    return Platform::usb::kErrorIo;
                }
                const int r = m_bus.readPackets(data, length, transferred);
                if (r == Platform::usb::kErrorTimeout) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return r;
            }
            if (m_bus.failWrites.load() > 0) {
                --m_bus.failWrites;
                return Platform::usb::kErrorIo;
            }
            {
                std::lock_guard<std::mutex> lock(m_bus.mutex);
                m_bus.bulkWrites.push_back(length);
                m_bus.fromHost.insert(m_bus.fromHost.end(), data, data + length);
            }
            *transferred = length;
            if (m_bus.onWrite) m_bus.onWrite();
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

namespace {

std::vector<uint8_t> directPacket(uint32_t type, uint32_t orientation, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> p(16);
    IvraDirectPacket::writeHeader(p.data(), 1, type, orientation, uint32_t(payload.size()));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

IvraDirectHeader headerOf(const uint8_t* raw) {
    IvraDirectHeader h;
    IvraDirectPacket::readHeader(raw, h);
    return h;
}

}  // namespace

// The accessory sends whole packets of its IN pipe: a header and its payload in one packet, a write that
// spans several transfers with the next packet behind it, a header that arrives in two writes. Every byte
// reaches the reader in order; what one read leaves is there for the next, and a flush drops it.
TEST(IvraUSBLink, ReadsKeepWhatAPacketCarriesBeyondTheReadAndWhatArrivesInParts) {
    FakeBus bus;
    bus.devices.push_back({device(0x18D1, 0x2D00, 4), {{0x81, 2, 512}, {0x01, 2, 512}}});
    IvraUSB usb(&bus);
    ASSERT_TRUE(usb.findAccessory());

    {
        // The bus is strict about sizes, as a host controller is: a 16-byte read meets a 56-byte packet.
        int error = 0;
        auto handle = bus.open(bus.devices[0].info, &error);
        bus.deviceWrites(directPacket(135, 0, std::vector<uint8_t>(40, 9)));
        uint8_t raw[16];
        int transferred = 0;
        EXPECT_EQ(handle->bulkTransfer(0x81, raw, 16, &transferred, 500), Platform::usb::kErrorOverflow);
    }

    uint8_t header[16];
    std::vector<uint8_t> payload(40000);
    auto expectPacket = [&](uint32_t type, uint32_t length, uint8_t fill) {
        ASSERT_EQ(usb.receiveData(header, 16), 16);
        const IvraDirectHeader h = headerOf(header);
        EXPECT_EQ(h.type, type);
        ASSERT_EQ(h.length, length);
        ASSERT_EQ(usb.receiveData(payload.data(), int(length)), int(length));
        EXPECT_TRUE(std::all_of(payload.begin(), payload.begin() + length, [&](uint8_t b) { return b == fill; }))
            << "type " << type;
    };

    bus.deviceWrites(directPacket(135, 0, std::vector<uint8_t>(40, 1)));
    expectPacket(135, 40, 1);

    std::vector<uint8_t> write = directPacket(200, 7, std::vector<uint8_t>(39984, 2));
    const std::vector<uint8_t> next = directPacket(134, 0, std::vector<uint8_t>(72, 3));
    write.insert(write.end(), next.begin(), next.end());
    bus.deviceWrites(write);
    expectPacket(200, 39984, 2);
    expectPacket(134, 72, 3);

    const std::vector<uint8_t> split = directPacket(133, 0, std::vector<uint8_t>(72, 4));
    bus.deviceWrites(std::vector<uint8_t>(split.begin(), split.begin() + 9));
    EXPECT_EQ(usb.receiveData(header, 16), 0) << "the rest has not come: nothing yet, nothing lost";
    bus.deviceWrites(std::vector<uint8_t>(split.begin() + 9, split.end()));
    expectPacket(133, 72, 4);

    bus.deviceWrites(directPacket(135, 0, std::vector<uint8_t>(40, 5)));
    ASSERT_EQ(usb.receiveData(header, 16), 16);
    usb.flushRead();
    EXPECT_EQ(usb.receiveData(payload.data(), 40), 0) << "the flush dropped the kept payload";

    // A pipe that does not tell its packet size is read in whole packets of 512 bytes.
    FakeBus quiet;
    quiet.devices.push_back({device(0x18D1, 0x2D01, 4), {{0x81, 2}, {0x01, 2}}});
    IvraUSB other(&quiet);
    ASSERT_TRUE(other.findAccessory());
    quiet.deviceWrites(directPacket(151, 0, std::vector<uint8_t>(300, 6)));
    ASSERT_EQ(other.receiveData(header, 16), 16);
    EXPECT_EQ(other.receiveData(payload.data(), 300), 300);
}

namespace {

// A display that streams a frame every 33 ms through the session's link once it is started.
class StreamingDisplay final : public IvraSessionDisplay {
public:
    explicit StreamingDisplay(IvraInstance* session) : m_session(session) {}
    ~StreamingDisplay() override { stopDisplay(); }
    bool isMirrored() override { return true; }
    void changeBitrate(int32_t) override {}
    void setNativeResolution(int32_t, int32_t, double) override {}
    bool setDisplayOrientation(int32_t) override { return true; }
    void setStreamingEnabled(bool) override {}
    void setHardwareCursorEnabled(bool) override {}
    void startDisplay(bool) override {
        if (m_thread.joinable()) return;
        m_thread = std::thread([this] {
            uint32_t number = 0;
            while (!m_stop.load()) {
                // An encoded frame of 20,000 bytes (with the envelope's room behind it).
                std::vector<uint8_t> frame(16 + 20000 + IvraDirectPacket::kEnvelopeRoom, uint8_t(number));
                IvraDirectPacket::writeHeader(frame.data(), 1, IvraDisplayDataTypeVideoFrame, ++number, 20000);
                if (m_session->link()->sendFrame(frame.data(), 16 + 20000) > 0) ++sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
    }
    void stopDisplay() override {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    void forceMirror() override {}
    void forceUnmirror() override {}
    void restartEncoder() override {}
    bool setPrimaryMonitorResolutionToNative(bool) override { return true; }
    Ivra::Input::DirectDisplayView directDisplayView() override {
        Ivra::Input::DirectDisplayView v;
        v.encodedWidth = v.maxWidth = v.width = 1920;
        v.encodedHeight = v.maxHeight = v.height = 1080;
        return v;
    }
    Ivra::Input::VirtualScreenRect virtualScreenRect() override { return {0, 0, 1920, 1080}; }
    std::atomic<int> sent{0};

private:
    IvraInstance* m_session;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class TouchRecorder final : public NullSink {
public:
    bool sendTouchInput(uint32_t count, const Ivra::Input::POINTER_TOUCH_INFO* contacts) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (uint32_t i = 0; i < count; ++i) flags.push_back(contacts[i].pointerFlags);
        return true;
    }
    std::mutex mutex;
    std::vector<uint32_t> flags;
};

// The accessory as a companion app: it reads the host's packets off the OUT pipe, answers each keep-alive
// with a device update (which starts the display) and counts the frames that arrive whole.
class AccessoryApp {
public:
    explicit AccessoryApp(FakeBus& bus) : m_bus(bus) {
        bus.onWrite = [this] { parse(); };
    }
    ~AccessoryApp() { m_bus.onWrite = nullptr; }
    int frames() { return m_frames.load(); }
    int keepAlives() { return m_keepAlives.load(); }

private:
    void parse() {
        std::vector<std::vector<uint8_t>> replies;
        {
            std::lock_guard<std::mutex> lock(m_bus.mutex);
            m_stream.insert(m_stream.end(), m_bus.fromHost.begin(), m_bus.fromHost.end());
            m_bus.fromHost.clear();
        }
        while (m_stream.size() >= 16) {
            const IvraDirectHeader h = headerOf(m_stream.data());
            if (m_stream.size() < 16 + size_t(h.length)) break;
            if (h.type == IvraDisplayDataTypeVideoFrame && h.length == 20000 && m_stream[16] == uint8_t(h.parameter - 1))
                ++m_frames;
            if (h.type == IvraDisplayDataTypeKeepAlive && h.length >= 8) {
                ++m_keepAlives;
                // Version 3: the echo, platform 1 (Android), its screen, scale 1.0, version text "4.1".
                std::vector<uint8_t> body(40, 0);
                std::memcpy(body.data(), m_stream.data() + 16, 8);
                body[11] = 1;
                body[14] = 1920 >> 8;
                body[15] = 1920 & 0xFF;
                body[18] = 1080 >> 8;
                body[19] = 1080 & 0xFF;
                const double scale = 1.0;
                std::memcpy(body.data() + 24, &scale, 8);
                body[35] = 3;
                body.insert(body.end(), {'4', '.', '1'});
                std::vector<uint8_t> reply = directPacket(IvraDisplayDataTypeKeepAliveReply, 1, body);
                reply[3] = 3;  // header version 3
                replies.push_back(reply);
            }
            m_stream.erase(m_stream.begin(), m_stream.begin() + 16 + h.length);
        }
        for (auto& r : replies) m_bus.deviceWrites(std::move(r));
    }
    FakeBus& m_bus;
    std::vector<uint8_t> m_stream;
    std::atomic<int> m_frames{0}, m_keepAlives{0};
};

template <class P>
bool waitUntil(P done, int ms = 10000) {
    for (int i = 0; i < ms / 5 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

}  // namespace

// An accessory session end to end: the listener finds the accessory through the room's USB object, the
// session's display streams frames to it over the OUT pipe, and the app's touches come back over the IN
// pipe, written as apps write them: a packet's header and payload in one write, or in two.
TEST_F(ListenerFixture, AccessorySessionStreamsFramesAndTakesTouchesEndToEnd) {
    FakeBus bus;
    bus.devices.push_back({device(0x18D1, 0x2D01, 4), {{0x81, 2, 512}, {0x01, 2, 512}}});
    AccessoryApp app(bus);
    TouchRecorder sink;
    NoticesDouble notices;
    std::atomic<StreamingDisplay*> display{nullptr};
    IvraInstanceServices is;
    is.createDisplay = [&](IvraInstance* session) -> IvraSessionDisplay* {
        auto* d = new StreamingDisplay(session);
        display = d;
        return d;
    };
    is.notices = &notices;
    is.inputSink = &sink;
    is.destroyPauseMs = is.socketsClosedPauseMs = is.linkDestructPauseMs = is.orientationSettleMs = 0;
    IvraDirectSessions sessions(is, &bus);
    sessions.supply(services);
    IvraManager::listenLoopStart();
    IvraManager::runTick();
    ASSERT_TRUE(IvraManager::isAndroidAccessorySession());
    auto* session = dynamic_cast<IvraInstance*>(IvraManager::currentInstance());
    ASSERT_NE(session, nullptr);

    ASSERT_TRUE(waitUntil([&] { return app.frames() >= 10; })) << "frames: " << app.frames();
    EXPECT_GE(app.keepAlives(), 1);
    EXPECT_EQ(session->orientation(), 1);
    EXPECT_EQ(session->link()->clientVersionNumber(), 410u);

    auto touch = [](uint32_t type, double x, double y) {
        std::vector<uint8_t> r(72, 0);
        std::memcpy(r.data() + 8, &x, 8);
        std::memcpy(r.data() + 16, &y, 8);
        const double finger = -1;
        std::memcpy(r.data() + 24, &finger, 8);
        return directPacket(type, 0, r);
    };
    bus.deviceWrites(touch(IvraDisplayDataTypeTouchDown, 400, 300));
    for (int i = 1; i <= 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<uint8_t> drag = touch(IvraDisplayDataTypeTouchDragged, 400 + 40 * i, 300);
        if (i == 2) {
            // Header and payload in writes of their own.
            bus.deviceWrites(std::vector<uint8_t>(drag.begin(), drag.begin() + 16));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            bus.deviceWrites(std::vector<uint8_t>(drag.begin() + 16, drag.end()));
        } else {
            bus.deviceWrites(drag);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bus.deviceWrites(touch(IvraDisplayDataTypeTouchUp, 520, 300));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return !sink.flags.empty() && (sink.flags.back() & Platform::input::kPointerFlagUp);
    }));
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_TRUE(sink.flags.front() & Platform::input::kPointerFlagDown);
        size_t moves = 0;
        for (uint32_t f : sink.flags) moves += (f & Platform::input::kPointerFlagUpdate) != 0;
        EXPECT_GE(moves, 3u) << "every drag arrived, the split one too";
    }
    const int before = app.frames();
    EXPECT_TRUE(waitUntil([&] { return app.frames() >= before + 5; })) << "frames keep flowing after the touches";
    EXPECT_EQ(session->link()->receiveErrors(), 0u);
    IvraManager::instanceDisconnected(nullptr, true);
    EXPECT_FALSE(IvraManager::isAndroidAccessorySession());
}

// The accessory link's error limit: failed reads and failed frame sends count together; at 50 the link is
// given up with reason 1 (the accessory closed, the controller told once, the session ended), and a good
// header in between starts the read count afresh.
TEST_F(ListenerFixture, AccessoryErrorsEndTheSessionAtFiftyWithReasonOne) {
    FakeBus bus;
    bus.devices.push_back({device(0x18D1, 0x2D00, 4), {{0x81, 2, 512}, {0x01, 2, 512}}});
    NullSink sink;
    NoticesDouble notices;
    std::atomic<int> errors{0}, reason{-1};
    std::atomic<uint64_t> receiveErrors{0}, sendErrors{0};
    notices.connectionError = [&] {
        if (auto* session = dynamic_cast<IvraInstance*>(IvraManager::currentInstance())) {
            reason = session->link()->disconnectReason();
            receiveErrors = session->link()->receiveErrors();
            sendErrors = session->link()->sendErrors();
        }
        ++errors;
    };
    IvraInstanceServices is;
    is.createDisplay = [](IvraInstance*) -> IvraSessionDisplay* { return new FixedDisplay; };
    is.notices = &notices;
    is.inputSink = &sink;
    is.destroyPauseMs = is.socketsClosedPauseMs = is.linkDestructPauseMs = is.orientationSettleMs = 0;
    IvraDirectSessions sessions(is, &bus);
    sessions.supply(services);
    IvraManager::listenLoopStart();
    IvraManager::runTick();
    auto* session = dynamic_cast<IvraInstance*>(IvraManager::currentInstance());
    ASSERT_NE(session, nullptr);

    // Ten failed reads, then a good packet: the read count starts again.
    bus.failReads = 10;
    ASSERT_TRUE(waitUntil([&] { return bus.failReads.load() == 0; }));
    bus.deviceWrites(directPacket(IvraDisplayDataTypeRestartEncoder, 0, {}));
    ASSERT_TRUE(waitUntil([&] { return session->link()->receiveErrors() == 0; }));
    EXPECT_EQ(errors.load(), 0);

    // Twenty frames that cannot be written, then reads that fail: the sum ends the link.
    bus.failWrites = 100000;
    std::vector<uint8_t> frame(16 + 100 + IvraDirectPacket::kEnvelopeRoom, 0);
    IvraDirectPacket::writeHeader(frame.data(), 1, IvraDisplayDataTypeVideoFrame, 1, 100);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(session->link()->sendFrame(frame.data(), 116), -1);
    bus.failReads = 100000;
    // The tear-down runs on the link's disconnect thread; it is over when the listener is no longer destroying.
    ASSERT_TRUE(waitUntil([&] { return !IvraManager::currentInstance() && !IvraManager::isDestroyingInstance(); }, 15000));
    EXPECT_EQ(errors.load(), 1);
    EXPECT_EQ(reason.load(), IvraDirect::kAndroidErrors);
    EXPECT_EQ(receiveErrors + sendErrors, 50u);
    EXPECT_GE(sendErrors.load(), 20u);
    EXPECT_FALSE(sessions.usb().isOpen()) << "the accessory is closed";
    EXPECT_FALSE(IvraManager::isAndroidAccessorySession());
}
