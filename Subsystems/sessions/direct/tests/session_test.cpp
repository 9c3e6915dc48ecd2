// The direct-mode session over a real socket pair: a test device on the far end reads the host's packets
// (unwrapping envelopes with its own code) and sends replies, input and broken packets; the session's
// display controller and input sink are recording doubles.
#include "Subsystems/sessions/direct/IvraDirect.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/IvraVideo/Ivra_BitRateSteps.h"
#include "companion_device.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"
#include "direct_test_support.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace {

using IvraTestPeers::CompanionDevice;
using IvraTestPeers::ReceivedPacket;
namespace pi = Platform::input;

struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::vector<pi::Input> inputs;
    std::vector<pi::TouchContact> touches;
    std::vector<pi::PenFrame> pens;
    void add(const std::string& s) {
        // Notified under the lock: a waiter that saw the call knows this one is done with the recorder.
        std::lock_guard<std::mutex> l(m);
        calls.push_back(s);
        cv.notify_all();
    }
    int count(const std::string& s) {
        std::lock_guard<std::mutex> l(m);
        return int(std::count(calls.begin(), calls.end(), s));
    }
    template <class P>
    bool waitFor(P pred, int ms = 10000) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
    }
};

class FakeDisplay final : public IvraSessionDisplay {
public:
    explicit FakeDisplay(Recorder& r) : rec(r) {}
    ~FakeDisplay() override { rec.add("deleted"); }
    bool isMirrored() override { return mirrored.load(); }
    void changeBitrate(int32_t b) override { rec.add("bitrate " + std::to_string(b)); }
    void setNativeResolution(int32_t w, int32_t h, double s) override {
        rec.add("native " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(int(s * 10)));
    }
    bool setDisplayOrientation(int32_t o) override {
        rec.add("orientation " + std::to_string(o));
        return true;
    }
    void setStreamingEnabled(bool e) override { rec.add(e ? "streaming on" : "streaming off"); }
    void setHardwareCursorEnabled(bool e) override { rec.add(e ? "hw cursor on" : "hw cursor off"); }
    void startDisplay(bool) override { rec.add("startDisplay"); }
    void stopDisplay() override { rec.add("stopDisplay"); }
    void forceMirror() override {
        mirrored = true;
        rec.add("forceMirror");
    }
    void forceUnmirror() override {
        mirrored = false;
        rec.add("forceUnmirror");
    }
    void restartEncoder() override { rec.add("restartEncoder"); }
    bool setPrimaryMonitorResolutionToNative(bool) override {
        rec.add("primaryNative");
        return true;
    }
    Ivra::Input::DirectDisplayView directDisplayView() override {
        Ivra::Input::DirectDisplayView v;
        v.encodedWidth = v.maxWidth = v.width = 1000;
        v.encodedHeight = v.maxHeight = v.height = 800;
        v.left = 100;
        return v;
    }
    Ivra::Input::VirtualScreenRect virtualScreenRect() override { return {0, 0, 1920, 1080}; }
    std::atomic<bool> mirrored{false};
    Recorder& rec;
};

class Sink final : public Ivra::Input::InputSink {
public:
    explicit Sink(Recorder& r) : rec(r) {}
    uint32_t sendInput(uint32_t count, const pi::Input* in) override {
        std::lock_guard<std::mutex> l(rec.m);
        rec.inputs.insert(rec.inputs.end(), in, in + count);
        rec.cv.notify_all();
        return count;
    }
    bool sendTouchInput(uint32_t count, const pi::TouchContact* c) override {
        std::lock_guard<std::mutex> l(rec.m);
        rec.touches.insert(rec.touches.end(), c, c + count);
        rec.cv.notify_all();
        return true;
    }
    bool injectPen(const pi::PenFrame& f) override {
        std::lock_guard<std::mutex> l(rec.m);
        rec.pens.push_back(f);
        rec.cv.notify_all();
        return true;
    }
    bool penAvailable() override { return true; }
    bool desktopSize(int& w, int& h) override {
        w = 1920;
        h = 1080;
        return true;
    }
    void showCursor(bool show) override { rec.add(show ? "cursor shown" : "cursor hidden"); }
    Recorder& rec;
};

void putLe64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
    for (int i = 0; i < 8; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
void putLeDouble(std::vector<uint8_t>& v, size_t at, double d) {
    uint64_t x;
    std::memcpy(&x, &d, 8);
    putLe64(v, at, x);
}
void putBe32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (24 - 8 * i));
}
uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The device end of the pair: reads every host packet on its own thread.
class TestDevice {
public:
    TestDevice(int fd, const uint8_t* key) : m_fd(fd) {
        if (key) {
            std::memcpy(m_key.data(), key, 16);
            m_keyed = true;
        }
        m_reader = std::thread([this] { read(); });
    }
    ~TestDevice() {
        closeNow();
        if (m_reader.joinable()) m_reader.join();
    }
    void closeNow() {
        if (m_fd != -1) ::shutdown(m_fd, SHUT_RDWR);
    }
    bool sendRaw(const std::vector<uint8_t>& b) {
        std::lock_guard<std::mutex> l(m_sendLock);
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = ::send(m_fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // A packet as the device sends it: wrapped when the link is keyed.
    bool sendPacket(uint32_t version, uint32_t type, uint32_t orientation, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> p = CompanionDevice::header(version, type, orientation, uint32_t(payload.size()));
        p.insert(p.end(), payload.begin(), payload.end());
        return sendRaw(m_keyed ? CompanionDevice::wrap(m_key, p) : p);
    }
    std::vector<ReceivedPacket> waitForType(uint32_t type, size_t count, int ms = 10000) {
        std::unique_lock<std::mutex> l(m_lock);
        m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return countLocked(type) >= count; });
        std::vector<ReceivedPacket> out;
        for (const auto& p : m_packets)
            if (p.type == type) out.push_back(p);
        return out;
    }
    bool unwrapFailed() const { return m_unwrapFailed.load(); }

private:
    size_t countLocked(uint32_t type) {
        size_t n = 0;
        for (const auto& p : m_packets) n += p.type == type;
        return n;
    }
    bool readAll(uint8_t* b, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t r = ::recv(m_fd, b + done, n - done, 0);
            if (r <= 0) return false;
            done += size_t(r);
        }
        return true;
    }
    void read() {
        for (;;) {
            uint8_t h[16];
            if (!readAll(h, 16)) return;
            ReceivedPacket p;
            auto be = [&](int i) { return (uint32_t(h[i]) << 24) | (uint32_t(h[i + 1]) << 16) | (uint32_t(h[i + 2]) << 8) | h[i + 3]; };
            p.version = be(0);
            p.type = be(4);
            p.orientation = be(8);
            p.length = be(12);
            std::vector<uint8_t> body(p.length);
            if (p.length && !readAll(body.data(), body.size())) return;
            if (p.type == 164) {
                ReceivedPacket inner;
                if (!m_keyed || !CompanionDevice::unwrap(m_key, body.data(), body.size(), inner)) {
                    m_unwrapFailed = true;
                    continue;
                }
                inner.wrapped = true;
                p = inner;
            } else {
                p.payload = body;
            }
            {
                std::lock_guard<std::mutex> l(m_lock);
                m_packets.push_back(p);
            }
            m_cv.notify_all();
        }
    }
    int m_fd;
    bool m_keyed = false;
    std::array<uint8_t, 16> m_key{};
    std::mutex m_lock, m_sendLock;
    std::condition_variable m_cv;
    std::vector<ReceivedPacket> m_packets;
    std::thread m_reader;
    std::atomic<bool> m_unwrapFailed{false};
};

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        quiet.services.createInstance = [this](int socket, const uint8_t* key) -> IvraSessionInstance* {
            return key ? new IvraInstance(s, socket, key) : new IvraInstance(s, socket);
        };
        quiet.start();
        s.createDisplay = [this](IvraInstance*) { return new FakeDisplay(rec); };
        s.notices = &notices;
        s.inputSink = &sink;
        s.ladder = &ladder;
        s.destroyPauseMs = s.socketsClosedPauseMs = s.linkDestructPauseMs = 0;
        s.orientationSettleMs = 0;
        notices.connectionError = [this] {
            // Told on the link's own thread, while the session still lives: the reason it gave is readable.
            if (auto* i = dynamic_cast<IvraInstance*>(IvraManager::currentInstance())) reasonAtError = i->link()->disconnectReason();
            rec.add("connectionError");
        };
        notices.disconnected = [this](const std::wstring&, bool) { rec.add("displayDisconnected"); };
        notices.started = [this](int32_t o, const std::wstring&) { rec.add("displayStarted " + std::to_string(o)); };
        ladder.SetMaxBitRate(20'000'000);
    }
    void TearDown() override {
        IvraManager::instanceDisconnected(IvraManager::currentInstance(), true);
        device.reset();
        if (deviceFd != -1) ::close(deviceFd);
        quiet.stop();
    }
    IvraInstance* start(bool keyed, bool wireless = false) {
        int sv[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        deviceFd = sv[1];
        if (wireless) IvraManager::setWirelessSocket(sv[0]);
        else IvraManager::setWiredSocket(sv[0]);
        IvraManager::setCurrentSocket(sv[0]);
        device = std::make_unique<TestDevice>(deviceFd, keyed ? kKey : nullptr);
        EXPECT_TRUE(IvraManager::startSession(sv[0], keyed ? kKey : nullptr));
        return static_cast<IvraInstance*>(IvraManager::currentInstance());
    }
    bool waitForTearDown() {
        if (!rec.waitFor([&] { return std::count(rec.calls.begin(), rec.calls.end(), "deleted") > 0; }, 15000))
            return false;
        // The disconnect thread ends right after the instance is gone.
        for (int i = 0; i < 15000 && IvraManager::isDestroyingInstance(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !IvraManager::isDestroyingInstance();
    }
    std::vector<uint8_t> touch(double x, double y, double force) {
        std::vector<uint8_t> r(72, 0);
        putLeDouble(r, 8, x);
        putLeDouble(r, 16, y);
        putLeDouble(r, 24, force);
        return r;
    }

    Recorder rec;
    Sink sink{rec};
    Ivra_BitRateSteps ladder;
    IvraDirectTest::NoticesDouble notices;
    IvraInstanceServices s;
    IvraDirectTest::QuietListener quiet;
    int deviceFd = -1;
    std::unique_ptr<TestDevice> device;
    std::atomic<int> reasonAtError{-1};
};

TEST_F(SessionTest, KeyedSessionCarriesKeepAlivesFramesUpdatesAndInput) {
    IvraInstance* instance = start(true);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->fillConnectionStatistics().encryptionType, L"AES128");

    // Keep-alives come plain, the system information in the envelope.
    auto keepAlives = device->waitForType(102, 1);
    ASSERT_GE(keepAlives.size(), 1u);
    EXPECT_FALSE(keepAlives[0].wrapped);
    EXPECT_EQ(keepAlives[0].version, 3u);
    EXPECT_EQ(keepAlives[0].orientation, 0x40000C13u);
    ASSERT_EQ(keepAlives[0].payload.size(), 112u);
    auto info = device->waitForType(118, 1);
    ASSERT_GE(info.size(), 1u);
    EXPECT_TRUE(info[0].wrapped);
    ASSERT_EQ(info[0].payload.size(), 64u);
    EXPECT_EQ(info[0].payload[3], 1);
    EXPECT_EQ(info[0].payload[7], 10);
    EXPECT_EQ(std::vector<uint8_t>(info[0].payload.begin() + 12, info[0].payload.begin() + 16),
              (std::vector<uint8_t>{3, 0, 9, 1}));
    EXPECT_FALSE(device->unwrapFailed());

    // A version-3 reply: echo, platform 2, 1600x1200 at 2.0, version text "3.5", orientation 1.
    const uint64_t echoed = le64(keepAlives.back().payload.data());
    std::vector<uint8_t> reply(40, 0);
    putLe64(reply, 0, echoed);
    putBe32(reply, 8, 2);
    putBe32(reply, 12, 1600);
    putBe32(reply, 16, 1200);
    putLeDouble(reply, 24, 2.0);
    putBe32(reply, 32, 3);
    reply.insert(reply.end(), {'3', '.', '5'});
    ASSERT_TRUE(device->sendPacket(3, 103, 1, reply));
    ASSERT_TRUE(rec.waitFor([&] { return std::count(rec.calls.begin(), rec.calls.end(), "displayStarted 1") > 0; }));
    EXPECT_EQ(rec.count("native 1600x1200 20"), 1);
    EXPECT_EQ(rec.count("startDisplay"), 1);
    EXPECT_EQ(instance->link()->clientVersionNumber(), 350u);
    EXPECT_EQ(instance->clientAppVersion(), 3500u);

    // Frames reach the device whole, inside the envelope.
    std::vector<uint8_t> frame(16 + 300000 + 48, 0);
    for (size_t i = 16; i < 16 + 300000; ++i) frame[i] = uint8_t(i * 7);
    IvraDirectPacket::writeHeader(frame.data(), 1, IvraDisplayDataTypeVideoFrame, 42, 300000);
    const std::vector<uint8_t> sentPayload(frame.begin() + 16, frame.begin() + 16 + 300000);
    EXPECT_EQ(instance->link()->sendFrame(frame.data(), 16 + 300000),
              int32_t(IvraDirectPacket::envelopeLength(16 + 300000)));
    auto frames = device->waitForType(200, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].orientation, 42u);
    EXPECT_TRUE(frames[0].payload == sentPayload);

    // A finger down and up: the up is released where the finger went down.
    ASSERT_TRUE(device->sendPacket(1, 135, 0, touch(100, 200, -1)));
    ASSERT_TRUE(device->sendPacket(1, 134, 0, touch(500, 500, -1)));
    ASSERT_TRUE(rec.waitFor([&] {
        for (const auto& t : rec.touches)
            if (t.pointerFlags & pi::kPointerFlagUp) return true;
        return false;
    }));
    {
        std::lock_guard<std::mutex> l(rec.m);
        EXPECT_TRUE(rec.touches.front().pointerFlags & pi::kPointerFlagDown);
        const auto& up = rec.touches.back();
        EXPECT_EQ(up.x, rec.touches.front().x);
        EXPECT_EQ(up.y, rec.touches.front().y);
    }

    // A pencil stroke goes to the pen.
    ASSERT_TRUE(device->sendPacket(1, 135, 0, touch(10, 10, 0.5)));
    ASSERT_TRUE(rec.waitFor([&] { return !rec.pens.empty(); }));

    // Key 'a' with Shift: Shift down, A down, Shift up, A up.
    std::vector<uint8_t> key(16, 0);
    putLe64(key, 0, 'a');
    key[8] = 0x01;
    ASSERT_TRUE(device->sendPacket(1, 151, 0, key));
    ASSERT_TRUE(rec.waitFor([&] { return rec.inputs.size() >= 4; }));
    {
        std::lock_guard<std::mutex> l(rec.m);
        std::vector<std::pair<int, bool>> seen;
        for (const auto& in : rec.inputs)
            if (in.type == pi::kInputKeyboard) seen.push_back({in.ki.vk, (in.ki.flags & pi::kKeyUp) != 0});
        EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{16, false}, {'A', false}, {16, true}, {'A', true}}));
    }

    // Settings: mirror requested, then a request for the settings answers with type 196.
    std::vector<uint8_t> settings(16, 0);
    putBe32(settings, 0, 1);
    putBe32(settings, 4, 1);
    settings[9] = 1;
    putBe32(settings, 12, 1);
    ASSERT_TRUE(device->sendPacket(1, 196, 0, settings));
    ASSERT_TRUE(rec.waitFor([&] { return std::count(rec.calls.begin(), rec.calls.end(), "forceMirror") > 0; }));
    ASSERT_TRUE(device->sendPacket(1, 201, 0, {}));
    ASSERT_TRUE(rec.waitFor([&] { return std::count(rec.calls.begin(), rec.calls.end(), "restartEncoder") > 0; }));
}

// Plain packets on a keyed link: the wired link is the device's own and dispatches them; on Wi-Fi, where
// anyone on the network can send them, input and control come only in the envelope (refused, logged once),
// while a plain keep-alive reply still counts.
TEST_F(SessionTest, PlainInputAndControlAreRefusedOnlyOnAnEncryptedWifiLink) {
    IvraDirectTest::LogFile log;
    for (const bool wireless : {false, true}) {
        SCOPED_TRACE(wireless ? "Wi-Fi" : "wired");
        rec.calls.clear();
        {
            std::lock_guard<std::mutex> l(rec.m);
            rec.inputs.clear();
        }
        IvraInstance* instance = start(true, wireless);
        ASSERT_NE(instance, nullptr);
        auto keepAlives = device->waitForType(102, 1);
        ASSERT_GE(keepAlives.size(), 1u);
        // Plain: a restart of the encoder, a right click, a keep-alive reply that starts the display.
        std::vector<uint8_t> plain = CompanionDevice::header(1, 201, 0, 0);
        ASSERT_TRUE(device->sendRaw(plain));
        std::vector<uint8_t> click = CompanionDevice::header(1, 143, 0, 72);
        const std::vector<uint8_t> record = touch(1, 1, -1);
        click.insert(click.end(), record.begin(), record.end());
        ASSERT_TRUE(device->sendRaw(click));
        std::vector<uint8_t> reply(8, 0);
        putLe64(reply, 0, le64(keepAlives.back().payload.data()));
        reply.insert(reply.end(), {0, 0, 0, 3, '5', '.', '2'});
        std::vector<uint8_t> update = CompanionDevice::header(2, 103, 1, uint32_t(reply.size()));
        update.insert(update.end(), reply.begin(), reply.end());
        ASSERT_TRUE(device->sendRaw(update));
        // A wrapped left click follows; once it is in, every packet before it was dealt with.
        ASSERT_TRUE(device->sendPacket(1, 142, 0, touch(2, 2, -1)));
        ASSERT_TRUE(rec.waitFor([&] { return std::count(rec.calls.begin(), rec.calls.end(), "displayStarted 1") > 0; }));
        ASSERT_TRUE(rec.waitFor([&] {
            size_t buttons = 0;
            for (const auto& in : rec.inputs)
                if (in.type == pi::kInputMouse && (in.mi.flags & (pi::kMouseLeftDown | pi::kMouseRightDown))) ++buttons;
            return buttons >= (wireless ? 1u : 2u);
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(rec.count("restartEncoder"), wireless ? 0 : 1);
        {
            std::lock_guard<std::mutex> l(rec.m);
            int right = 0;
            for (const auto& in : rec.inputs)
                if (in.type == pi::kInputMouse && (in.mi.flags & pi::kMouseRightDown)) ++right;
            EXPECT_EQ(right, wireless ? 0 : 1);
        }
        EXPECT_EQ(instance->link()->clientVersionNumber(), 520u) << "the plain keep-alive reply counts on both";
        IvraManager::instanceDisconnected(instance, true);
        device.reset();
        ::close(deviceFd);
        deviceFd = -1;
    }
    const std::string text = log.text();
    size_t refusals = 0;
    for (size_t at = text.find("refused on an encrypted Wi-Fi link"); at != std::string::npos;
         at = text.find("refused on an encrypted Wi-Fi link", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 1u) << "logged once for the link";
}

// The session moves from Wi-Fi to the cable while a plain packet is coming in on Wi-Fi: the packet is judged
// by the link its bytes came from, so it is refused, and the cable that the session is on now stays.
TEST_F(SessionTest, PlainInputReadFromWifiIsRefusedAfterTheSessionMovedToTheCable) {
    IvraDirectTest::LogFile log;
    int cable[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, cable));
    IvraManager::setWiredSocket(cable[0]);
    IvraInstance* instance = start(true, true);
    ASSERT_NE(instance, nullptr);
    auto onCable = std::make_unique<TestDevice>(cable[1], kKey);
    ASSERT_GE(device->waitForType(102, 1).size(), 1u);
    const int wifi = IvraManager::wirelessSocket();
    auto rightDowns = [&] {  // under rec.m
        int n = 0;
        for (const auto& in : rec.inputs) n += in.type == pi::kInputMouse && (in.mi.flags & pi::kMouseRightDown) != 0;
        return n;
    };
    auto unread = [](int fd) {
        int n = -1;
        return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
    };
    // The header of a plain right click on Wi-Fi; once the host has read it, the session moves to the cable,
    // and then the payload follows on Wi-Fi.
    ASSERT_TRUE(device->sendRaw(CompanionDevice::header(1, 143, 0, 72)));
    for (int i = 0; i < 10000 && unread(wifi) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(unread(wifi), 0) << "the host read the header";
    IvraManager::setCurrentSocket(cable[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(device->sendRaw(touch(1, 1, -1)));
    for (int i = 0; i < 10000 && unread(wifi) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A plain right click on the cable, the device's own link, is taken: every packet before it was dealt with.
    std::vector<uint8_t> click = CompanionDevice::header(1, 143, 0, 72);
    const std::vector<uint8_t> record = touch(2, 2, -1);
    click.insert(click.end(), record.begin(), record.end());
    EXPECT_TRUE(onCable->sendRaw(click));
    EXPECT_TRUE(rec.waitFor([&] { return rightDowns() >= 1; })) << "the click on the cable did not come in";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> l(rec.m);
        EXPECT_EQ(rightDowns(), 1) << "only the click on the cable is taken";
    }
    EXPECT_TRUE(log.contains("Plain packet of type 143 refused on an encrypted Wi-Fi link"));
    EXPECT_EQ(IvraManager::wiredSocket(), cable[0]) << "the cable was closed";
    EXPECT_EQ(IvraManager::currentSocket(), cable[0]);
    IvraManager::instanceDisconnected(instance, true);
    onCable.reset();
    ::close(cable[1]);
}

TEST_F(SessionTest, FourthBadEnvelopeInARowEndsTheSessionOnce) {
    IvraInstance* instance = start(true);
    ASSERT_NE(instance, nullptr);
    std::vector<uint8_t> bad = CompanionDevice::header(1, 164, 0, 32);
    bad.resize(48, 0xAB);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(device->sendRaw(bad));
    ASSERT_TRUE(device->sendPacket(1, 201, 0, {}));  // a good one resets the count
    ASSERT_TRUE(rec.waitFor([&] { return std::count(rec.calls.begin(), rec.calls.end(), "restartEncoder") > 0; }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(device->sendRaw(bad));
    ASSERT_TRUE(device->sendPacket(1, 201, 0, {}));
    ASSERT_TRUE(rec.waitFor([&] { return std::count(rec.calls.begin(), rec.calls.end(), "restartEncoder") > 1; }));
    EXPECT_EQ(rec.count("connectionError"), 0);
    // An envelope whose inner header claims more than it holds counts as a failure too.
    std::vector<uint8_t> inner = CompanionDevice::header(1, 201, 0, 5000);
    std::array<uint8_t, 16> k;
    std::memcpy(k.data(), kKey, 16);
    const std::vector<uint8_t> lying = CompanionDevice::wrap(k, inner);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(device->sendRaw(i < 3 ? bad : lying));
    ASSERT_TRUE(waitForTearDown());
    EXPECT_EQ(rec.count("connectionError"), 1);
    EXPECT_EQ(reasonAtError.load(), IvraDirect::kDecryptionFailures);
    EXPECT_EQ(rec.count("displayDisconnected"), 1);
    EXPECT_EQ(rec.count("deleted"), 1);
    EXPECT_EQ(IvraManager::currentInstance(), nullptr);
}

TEST_F(SessionTest, DeviceThatClosesOrStallsMidPacketEndsTheSession) {
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        rec.calls.clear();
        IvraInstance* instance = start(false);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->fillConnectionStatistics().encryptionType, L"None");
        ASSERT_GE(device->waitForType(102, 1).size(), 1u);
        std::vector<uint8_t> part = CompanionDevice::header(1, 103, 0, 100);
        part.resize(26, 0);
        ASSERT_TRUE(device->sendRaw(part));
        reasonAtError = -1;
        if (variant == 0) device->closeNow();  // closes mid-packet; variant 1 goes silent
        ASSERT_TRUE(waitForTearDown());
        EXPECT_EQ(reasonAtError.load(), IvraDirect::kSocketErrors);
        EXPECT_EQ(rec.count("deleted"), 1);
        EXPECT_EQ(rec.count("displayDisconnected"), 1);
        EXPECT_EQ(IvraManager::currentInstance(), nullptr);
        device.reset();
        ::close(deviceFd);
        deviceFd = -1;
    }
}

// A header that comes in two parts with a pause longer than a read's time-out in between: the part that
// came is kept, the header completes with the rest, and the packet is dealt with; the link stays in step.
TEST_F(SessionTest, AHeaderThatArrivesInPartsIsKeptNotLost) {
    IvraDirectTest::LogFile log;
    IvraInstance* instance = start(false);
    ASSERT_NE(instance, nullptr);
    ASSERT_GE(device->waitForType(102, 1).size(), 1u);
    const std::vector<uint8_t> restart = CompanionDevice::header(1, 201, 0, 0);
    ASSERT_TRUE(device->sendRaw(std::vector<uint8_t>(restart.begin(), restart.begin() + 10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    ASSERT_TRUE(device->sendRaw(std::vector<uint8_t>(restart.begin() + 10, restart.end())));
    ASSERT_TRUE(device->sendPacket(1, 201, 0, {}));
    ASSERT_TRUE(rec.waitFor([&] { return std::count(rec.calls.begin(), rec.calls.end(), "restartEncoder") >= 2; }));
    EXPECT_TRUE(log.contains("Incomplete header.  Got 10 bytes but expected 16 bytes"));
    EXPECT_EQ(IvraManager::currentInstance(), instance);
    EXPECT_EQ(rec.count("connectionError"), 0);
}

TEST_F(SessionTest, StartFollowedDirectlyByStopAndDeleteWhileThreadsRun) {
    for (int i = 0; i < 5; ++i) {
        IvraInstance* instance = start(i % 2 == 0);
        ASSERT_NE(instance, nullptr);
        IvraManager::instanceDisconnected(instance, true);
        IvraManager::instanceDisconnected(instance, true);  // a second call finds none
        EXPECT_EQ(IvraManager::currentInstance(), nullptr);
        device.reset();
        ::close(deviceFd);
        deviceFd = -1;
    }
    EXPECT_EQ(rec.count("deleted"), 5);
    EXPECT_EQ(rec.count("displayDisconnected"), 5);
    // Deleted without the first stage, while its threads wait and send.
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    IvraManager::setWiredSocket(sv[0]);
    IvraManager::setCurrentSocket(sv[0]);
    auto* instance = new IvraInstance(s, sv[0], kKey);
    {
        TestDevice d(sv[1], kKey);
        d.waitForType(102, 1);
        delete instance;
    }
    IvraManager::cleanupSockets();
    ::close(sv[1]);
}

// The periodic side with a fake clock, on a link without sockets (its threads end at once).
class UpdatesTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        s.clock = &clock;
        instance = std::make_unique<IvraInstance>(s, 5);
        link = instance->link();
    }
    void TearDown() override {
        instance.reset();
        SessionTest::TearDown();
    }
    // One keep-alive and its answer after `latency` ms.
    void measure(bool wireless, int latency) {
        IvraKeepAliveRecord r;
        link->populateKeepAliveData(r, wireless);
        clock.advance(latency);
        std::vector<uint8_t> body(8 + 4, 0);
        putLe64(body, 0, r.sendTime);
        IvraDirectHeader h;
        h.version = 2;
        h.type = 103;
        h.length = uint32_t(body.size());
        link->processUpdate(h, body.data(), wireless);
        clock.advance(100);
    }
    IvraDirectTest::FakeClock clock;
    std::unique_ptr<IvraInstance> instance;
    IvraDirect* link = nullptr;
};

TEST_F(UpdatesTest, HostPacketBytes) {
    uint8_t info[80];
    IvraDirect::buildSystemInfo(info, 11);
    const uint8_t head[] = {0, 0, 0, 1, 0, 0, 0, 118, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 1, 0, 0, 0, 11, 0, 0, 0, 0, 3, 0, 9, 1};
    EXPECT_EQ(0, std::memcmp(info, head, sizeof head));
    uint8_t settings[32];
    IvraDirect::buildSettings(settings, true);
    const uint8_t expect[] = {0, 0, 0, 1, 0, 0, 0, 196, 0, 0, 0, 0, 0, 0, 0, 16,
                              0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(settings, expect, 32));
}

TEST_F(UpdatesTest, LatencyStatisticsAndWirelessAdaptation) {
    clock.advance(4000);  // past the warm-up
    for (int i = 0; i < 29; ++i) measure(true, 60);
    EXPECT_EQ(link->getAverageLatency(), 60);
    EXPECT_EQ(ladder.GetCurrentStepIndex(), 0u);
    // The 30th entry: the average is known (60 ms, high), the timer starts; 10 s later the rate steps down.
    measure(true, 60);
    measure(true, 60);
    EXPECT_EQ(ladder.GetCurrentStepIndex(), 0u);
    clock.advance(10001);
    IvraKeepAliveRecord r;
    link->populateKeepAliveData(r, true);
    EXPECT_EQ(ladder.GetCurrentStepIndex(), 1u);
    EXPECT_EQ(link->latencyHistorySize(true), 1u);  // emptied, then this keep-alive
    // An echo 1200 ms old is not recorded.
    const int before = link->getAverageLatency();
    measure(true, 1200);
    EXPECT_EQ(link->getAverageLatency(), before);
    EXPECT_EQ(link->getLargestLatency(), 60);
    EXPECT_DOUBLE_EQ(link->getLatencyDeviation(), 0.0) << "every measured echo took 60 ms";

    // Echoes of 10, 20 and 30 ms: mean 20, largest 30, deviation sqrt(1400 - 60 * 60 / 3) / 3.
    instance = std::make_unique<IvraInstance>(s, 5);
    link = instance->link();
    for (int latency : {10, 20, 30}) measure(false, latency);
    EXPECT_EQ(link->getAverageLatency(), 20);
    EXPECT_EQ(link->getLargestLatency(), 30);
    EXPECT_NEAR(link->getLatencyDeviation(), std::sqrt(200.0) / 3, 1e-9);
}

// With the lag-quality check on, the first reduction of a Wi-Fi session comes with the keep-alive after the
// one that first saw a high average, by one, two or three steps as the average passes 50, 75 and 100 ms;
// without it the rate waits 10 s and goes down one step.
TEST_F(UpdatesTest, LagQualityCheckReducesAtOnceAndByTheLatency) {
    struct Case {
        bool check;
        int latency;
        size_t steps;
    };
    for (const Case& c : {Case{true, 60, 1}, Case{true, 76, 2}, Case{true, 101, 3}, Case{false, 101, 0}}) {
        SCOPED_TRACE(std::to_string(c.latency) + (c.check ? " checked" : " unchecked"));
        s.lagQualityCheck = c.check;
        ladder.Reset();
        instance = std::make_unique<IvraInstance>(s, 5);
        link = instance->link();
        clock.advance(4000);
        for (int i = 0; i < 31; ++i) measure(true, c.latency);  // 30 answered entries; the 31st starts the timer
        EXPECT_EQ(ladder.GetCurrentStepIndex(), 0u);
        measure(true, c.latency);
        EXPECT_EQ(ladder.GetCurrentStepIndex(), c.steps);
        if (!c.check) {
            clock.advance(10001);
            measure(true, c.latency);
            EXPECT_EQ(ladder.GetCurrentStepIndex(), 1u) << "one step after 10 s";
        }
    }
}

TEST_F(UpdatesTest, DeviceUpdateVersionsAndFeatures) {
    struct Case {
        uint32_t version;
        std::string text;
        uint32_t linkNumber;
    };
    for (const Case& c : {Case{1, "3.5", 350}, Case{1, "10.2.1", 1021}, Case{1, "v2.3.4", 2340}}) {
        IvraDirectHeader h;
        h.version = c.version;
        h.type = 103;
        h.length = uint32_t(c.text.size());
        link->processUpdate(h, reinterpret_cast<const uint8_t*>(c.text.data()), false);
        EXPECT_EQ(link->clientVersionNumber(), c.linkNumber) << c.text;
    }
    // Version 3 with a width of 0 and a feature list; lengths that lie are refused.
    std::vector<uint8_t> body(40, 0);
    putBe32(body, 8, 1);
    putBe32(body, 16, 900);
    putBe32(body, 32, 0);
    IvraDirectHeader h;
    h.version = 3;
    h.type = 103;
    h.length = uint32_t(body.size());
    link->processUpdate(h, body.data(), false);
    EXPECT_EQ(rec.count("native -1x-1 0"), 1);
    EXPECT_TRUE(instance->isAndroidDevice());
    putBe32(body, 32, 1000);
    link->processUpdate(h, body.data(), false);  // L beyond the payload
    EXPECT_EQ(rec.count("native -1x-1 0"), 1);
    h.length = 7;
    link->processUpdate(h, body.data(), false);
}

TEST_F(UpdatesTest, ScrollStepsCarryTheirFractions) {
    std::vector<uint8_t> r(72, 0);
    putLeDouble(r, 8, 1.0);
    putLeDouble(r, 16, 1.0);
    IvraDirectHeader h;
    h.version = 1;
    h.type = 146;
    h.length = 72;
    link->processPacket(h, r.data());
    link->processPacket(h, r.data());
    std::lock_guard<std::mutex> l(rec.m);
    std::vector<std::pair<bool, int32_t>> wheels;
    for (const auto& in : rec.inputs)
        if (in.type == pi::kInputMouse && (in.mi.flags & (pi::kMouseWheel | pi::kMouseHWheel)))
            wheels.push_back({(in.mi.flags & pi::kMouseHWheel) != 0, int32_t(in.mi.mouseData)});
    EXPECT_EQ(wheels, (std::vector<std::pair<bool, int32_t>>{{true, 0}, {false, 1}, {true, -1}, {false, 2}}));
}

// Every entry of a settings record is applied in order while its 8 bytes lie inside the payload (entry k at
// 8 + 8k needs 16 + 8k bytes); a count past the payload applies what is there and then logs the past-end
// line. Identifier 1 switches mirroring (1) or extending (0) unless the display already does it; other
// identifiers and values do nothing.
TEST_F(UpdatesTest, SettingsEntriesAreAppliedInOrderWithinThePayload) {
    IvraDirectTest::LogFile log;
    struct Case {
        const char* name;
        uint32_t count;
        std::vector<std::pair<uint16_t, uint32_t>> entries;
        size_t length;  // payload bytes (the entries beyond it are not sent)
        std::vector<std::string> calls;
        bool pastEnd;
    };
    const Case cases[] = {
        {"count 0", 0, {}, 8, {}, false},
        {"one entry of the host's own size", 1, {{1, 1}}, 16, {"forceMirror"}, false},
        {"two entries in 24 bytes", 2, {{1, 1}, {1, 0}}, 24, {"forceMirror", "forceUnmirror"}, false},
        {"three announced, two sent", 3, {{1, 1}, {1, 0}}, 24, {"forceMirror", "forceUnmirror"}, true},
        {"second entry cut short", 2, {{1, 1}, {1, 0}}, 20, {"forceMirror"}, true},
        {"other identifier skipped", 2, {{7, 1}, {1, 1}}, 24, {"forceMirror"}, false},
        {"mirroring twice", 2, {{1, 1}, {1, 1}}, 24, {"forceMirror"}, false},
        {"extending while extended", 1, {{1, 0}}, 16, {}, false},
        {"unknown value", 1, {{1, 2}}, 16, {}, false},
        {"no room for the count", 1, {{1, 1}}, 6, {}, false},
    };
    auto* display = dynamic_cast<FakeDisplay*>(instance->display());
    ASSERT_NE(display, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        display->mirrored = false;
        rec.calls.clear();
        log.clear();
        std::vector<uint8_t> body(8 + 8 * c.entries.size(), 0);
        putBe32(body, 0, 1);
        putBe32(body, 4, c.count);
        for (size_t k = 0; k < c.entries.size(); ++k) {
            body[8 + 8 * k] = uint8_t(c.entries[k].first >> 8);
            body[9 + 8 * k] = uint8_t(c.entries[k].first);
            putBe32(body, 12 + 8 * k, c.entries[k].second);
        }
        body.resize(c.length);
        IvraDirectHeader h;
        h.version = 1;
        h.type = 196;
        h.length = uint32_t(body.size());
        link->processPacket(h, body.data());
        std::vector<std::string> applied;
        for (const std::string& call : rec.calls)
            if (call == "forceMirror" || call == "forceUnmirror") applied.push_back(call);
        EXPECT_EQ(applied, c.calls);
        EXPECT_EQ(log.contains("Got Settings change request past end of buffer! Aborting..."), c.pastEnd);
    }
}

// The device's address (type 171) becomes the next manual connection; text that is no IPv4 address, or
// longer than one, changes nothing.
TEST_F(UpdatesTest, ManualConnectionFromTheDevicesAddress) {
    struct Case {
        std::string text;
        bool taken;
    };
    for (const Case& c : {Case{"192.168.7.9", true}, Case{"not.an.address", false}, Case{"192.168.7.9 and more", false},
                          Case{"", false}, Case{"255.255.255.255", true}}) {
        SCOPED_TRACE(c.text);
        IvraManager::setConnectNow(false);
        IvraDirectHeader h;
        h.version = 1;
        h.type = 171;
        h.length = uint32_t(c.text.size());
        link->processPacket(h, reinterpret_cast<const uint8_t*>(c.text.data()));
        EXPECT_EQ(IvraManager::connectNow(), c.taken);
    }
    IvraManager::setConnectNow(false);
}

}  // namespace
