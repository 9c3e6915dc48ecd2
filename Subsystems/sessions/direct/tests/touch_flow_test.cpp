// A finger's drag through the listener's session, its receive thread and the session's touch injector:
// every move reaches the desktop in order and soon after it was sent, the contact lifts where the finger
// did, and frames keep going out to the device while the touches come in.
#include "Subsystems/sessions/direct/IvraDirect.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/IvraVideo/Ivra_BitRateSteps.h"
#include "companion_device.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace pi = Platform::input;
using IvraTestPeers::CompanionDevice;

// What reaches the desktop, with the time it got there.
class TimedSink final : public Ivra::Input::InputSink {
public:
    struct Touch {
        pi::TouchContact contact;
        Clock::time_point at;
    };
    uint32_t sendInput(uint32_t count, const pi::Input*) override { return count; }
    bool sendTouchInput(uint32_t count, const pi::TouchContact* c) override {
        std::lock_guard<std::mutex> l(m);
        for (uint32_t i = 0; i < count; ++i) touches.push_back({c[i], Clock::now()});
        cv.notify_all();
        return true;
    }
    bool injectPen(const pi::PenFrame&) override { return true; }
    bool penAvailable() override { return true; }
    bool desktopSize(int& w, int& h) override {
        w = 1920;
        h = 1080;
        return true;
    }
    void showCursor(bool show) override {
        std::lock_guard<std::mutex> l(m);
        cursor.push_back(show);
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<Touch> touches;
    std::vector<bool> cursor;  // shown (true) or hidden, in order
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
std::vector<uint8_t> TouchRecord(double x, double y) {
    std::vector<uint8_t> r(72, 0);
    putLeDouble(r, 8, x);
    putLeDouble(r, 16, y);
    putLeDouble(r, 24, -1);  // a finger
    return r;
}
std::vector<uint8_t> Packet(uint32_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> p = CompanionDevice::header(1, type, 0, uint32_t(payload.size()));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// The device end: counts the frames it reads, answers nothing.
class FrameCounter {
public:
    explicit FrameCounter(int fd) : m_fd(fd), m_reader([this] { run(); }) {}
    ~FrameCounter() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_reader.join();
    }
    bool send(const std::vector<uint8_t>& b) {
        std::lock_guard<std::mutex> l(m_sendLock);
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = ::send(m_fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // Arrival times of the frames (type 200).
    std::vector<Clock::time_point> frames() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_frames;
    }
    uint64_t keepAliveEcho() {
        std::unique_lock<std::mutex> l(m_lock);
        m_cv.wait_for(l, std::chrono::seconds(10), [&] { return m_echo != 0; });
        return m_echo;
    }

private:
    bool readAll(uint8_t* b, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t r = ::recv(m_fd, b + done, n - done, 0);
            if (r <= 0) return false;
            done += size_t(r);
        }
        return true;
    }
    void run() {
        for (;;) {
            uint8_t h[16];
            if (!readAll(h, 16)) return;
            auto be = [&](int i) { return (uint32_t(h[i]) << 24) | (uint32_t(h[i + 1]) << 16) | (uint32_t(h[i + 2]) << 8) | h[i + 3]; };
            const uint32_t type = be(4), length = be(12);
            std::vector<uint8_t> body(length);
            if (length && !readAll(body.data(), length)) return;
            std::lock_guard<std::mutex> l(m_lock);
            if (type == 200) m_frames.push_back(Clock::now());
            if (type == 102 && length >= 8 && m_echo == 0) {
                for (int i = 7; i >= 0; --i) m_echo = (m_echo << 8) | body[size_t(i)];
                m_cv.notify_all();
            }
        }
    }
    int m_fd;
    std::mutex m_lock, m_sendLock;
    std::condition_variable m_cv;
    std::vector<Clock::time_point> m_frames;
    uint64_t m_echo = 0;
    std::thread m_reader;
};

class TouchFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        quiet.services.createInstance = [this](int socket, const uint8_t*) -> IvraSessionInstance* {
            return new IvraInstance(s, socket);
        };
        quiet.start();
        s.createDisplay = [](IvraInstance*) { return new IvraDirectTest::FixedDisplay(false); };
        s.notices = &notices;
        s.inputSink = &sink;
        s.ladder = &ladder;
        s.destroyPauseMs = s.socketsClosedPauseMs = s.linkDestructPauseMs = 0;
        // The monitor's settling time as in use (the orientation is applied once more after it): touches
        // that come meanwhile are handled all the same.
        s.orientationSettleMs = 1000;
        ladder.SetMaxBitRate(20'000'000);
    }
    void TearDown() override {
        m_streaming = false;
        if (m_frameThread.joinable()) m_frameThread.join();
        IvraManager::instanceDisconnected(IvraManager::currentInstance(), true);
        device.reset();
        if (deviceFd != -1) ::close(deviceFd);
        quiet.stop();
    }
    IvraInstance* start() {
        int sv[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        deviceFd = sv[1];
        IvraManager::setWiredSocket(sv[0]);
        IvraManager::setCurrentSocket(sv[0]);
        device = std::make_unique<FrameCounter>(deviceFd);
        EXPECT_TRUE(IvraManager::startSession(sv[0], nullptr));
        auto* instance = static_cast<IvraInstance*>(IvraManager::currentInstance());
        // The device's first update starts the display.
        std::vector<uint8_t> reply(40, 0);
        putLe64(reply, 0, device->keepAliveEcho());
        putBe32(reply, 8, 2);
        putBe32(reply, 12, 1920);
        putBe32(reply, 16, 1080);
        putLeDouble(reply, 24, 1.0);
        putBe32(reply, 32, 3);
        reply.insert(reply.end(), {'3', '.', '5'});
        std::vector<uint8_t> p = CompanionDevice::header(3, 103, 1, uint32_t(reply.size()));
        p.insert(p.end(), reply.begin(), reply.end());
        EXPECT_TRUE(device->send(p));
        return instance;
    }
    // Frames of 30 kB at 30 frames a second from a thread of their own, as the encoder sends them.
    void StreamFrames(IvraInstance* instance) {
        m_streaming = true;
        m_frameThread = std::thread([this, instance] {
            std::vector<uint8_t> frame(16 + 30000 + 48, 0);
            while (m_streaming.load()) {
                IvraDirectPacket::writeHeader(frame.data(), 1, IvraDisplayDataTypeVideoFrame, 0, 30000);
                instance->link()->sendFrame(frame.data(), 16 + 30000);
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
    }

    TimedSink sink;
    Ivra_BitRateSteps ladder;
    IvraDirectTest::NoticesDouble notices;
    IvraInstanceServices s;
    IvraDirectTest::QuietListener quiet;
    int deviceFd = -1;
    std::unique_ptr<FrameCounter> device;
    std::atomic<bool> m_streaming{false};
    std::thread m_frameThread;
};

TEST_F(TouchFlowTest, ADragReachesTheDesktopMoveByMoveAndLiftsWhereTheFingerDid) {
    IvraInstance* instance = start();
    ASSERT_NE(instance, nullptr);
    for (int i = 0; i < 200 && !instance->display(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(instance->display(), nullptr);
    StreamFrames(instance);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // within the monitor's settling time

    // Down, 30 moves 12 ms apart (a finger at 80 Hz), up where the last move was.
    const auto begin = Clock::now();
    std::vector<Clock::time_point> sent;
    std::vector<std::pair<int, int>> path;
    ASSERT_TRUE(device->send(Packet(135, TouchRecord(100, 100))));
    sent.push_back(Clock::now());
    path.push_back({100, 100});
    for (int i = 1; i <= 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
        const int x = 100 + i * 10, y = 100 + i * 5;
        ASSERT_TRUE(device->send(Packet(133, TouchRecord(x, y))));
        sent.push_back(Clock::now());
        path.push_back({x, y});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
    ASSERT_TRUE(device->send(Packet(134, TouchRecord(400, 250))));
    sent.push_back(Clock::now());

    std::unique_lock<std::mutex> l(sink.m);
    ASSERT_TRUE(sink.cv.wait_for(l, std::chrono::seconds(5), [&] {
        return !sink.touches.empty() && (sink.touches.back().contact.pointerFlags & pi::kPointerFlagUp);
    }));
    // Each position the finger passed reaches the desktop in order (a held contact is repeated, which
    // is no new position), the last one where it lifted.
    std::vector<std::pair<int, int>> injected;
    for (const auto& t : sink.touches) {
        const std::pair<int, int> at{t.contact.x, t.contact.y};
        if (injected.empty() || injected.back() != at) injected.push_back(at);
    }
    EXPECT_EQ(injected, path);
    EXPECT_EQ(sink.touches.back().contact.x, 400);
    EXPECT_EQ(sink.touches.back().contact.y, 250);
    // None of them waited long: the up is on the desktop within 150 ms of being sent.
    EXPECT_LT(sink.touches.back().at - sent.back(), std::chrono::milliseconds(150));
    // The cursor was hidden while the finger was down.
    EXPECT_EQ(sink.cursor, (std::vector<bool>{false, true}));
    l.unlock();

    // Frames went on meanwhile: no gap of more than 300 ms between two.
    const std::vector<Clock::time_point> frames = device->frames();
    std::vector<Clock::time_point> during;
    for (auto t : frames)
        if (t >= begin && t <= sent.back() + std::chrono::milliseconds(200)) during.push_back(t);
    ASSERT_GE(during.size(), 5u);
    for (size_t i = 1; i < during.size(); ++i)
        EXPECT_LT(during[i] - during[i - 1], std::chrono::milliseconds(300)) << "frame " << i;
}

}  // namespace
