// The background Wi-Fi link of a wired session, end to end with the simulated tablet on both links: the
// session on the cable asks for the tablet's address (170), the tablet answers with it (171), the next
// Wi-Fi check connects to it, asks for the record and proves the running key on the new link, which then
// carries keep-alives beside the cable; when the cable goes, the session moves to Wi-Fi and goes on there.
#include "direct_test_support.h"

#include "Subsystems/sessions/direct/IvraDirect.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"
#include "companion_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

using namespace IvraDirectTest;
using IvraTestPeers::CompanionBehaviour;
using IvraTestPeers::CompanionDevice;
using IvraTestPeers::ReceivedPacket;

namespace {

uint16_t freeUdpPort() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    close(s);
    return ntohs(a.sin_port);
}

template <class P>
bool waitUntil(P done, int ms = 10000) {
    for (int i = 0; i < ms / 5 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

class TouchSink final : public NullSink {
public:
    bool sendTouchInput(uint32_t count, const Ivra::Input::POINTER_TOUCH_INFO* contacts) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (uint32_t i = 0; i < count; ++i) flags.push_back(contacts[i].pointerFlags);
        return true;
    }
    size_t ups() {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (uint32_t f : flags) n += (f & Platform::input::kPointerFlagUp) != 0;
        return n;
    }
    std::mutex mutex;
    std::vector<uint32_t> flags;
};

// What the tablet received, with the link it came on.
struct Arrival {
    int socket;
    uint32_t type;
    uint32_t link;  // the keep-alive's link word (0 wired, 1 wireless)
};

class BackupWifiTest : public ListenerFixture {
protected:
    void SetUp() override {
        ListenerFixture::SetUp();
        controller.backupWifi = true;
        is.createDisplay = [](IvraInstance*) -> IvraSessionDisplay* { return new FixedDisplay; };
        is.notices = &notices;
        is.inputSink = &sink;
        is.destroyPauseMs = is.socketsClosedPauseMs = is.linkDestructPauseMs = is.orientationSettleMs = 0;
        services.createInstance = [this](int socket, const uint8_t* key) -> IvraSessionInstance* {
            calls.add(std::string("createInstance(") + (key ? "keyed" : "unencrypted") + ")");
            return key ? new IvraInstance(is, socket, key) : new IvraInstance(is, socket);
        };
        // The tablet: the companion's handshakes and answers, plus a session side that replies to every
        // keep-alive with a device update on the link it came on.
        CompanionBehaviour b;
        b.rsaBits = 1024;
        b.onPacket = [this](int socket, const ReceivedPacket& p) { onTabletPacket(socket, p); };
        tablet = std::make_unique<CompanionDevice>(b);
        port = tablet->listen();
        IvraManager::setWirelessPorts(freeUdpPort(), port);
    }
    void TearDown() override {
        ListenerFixture::TearDown();
        tablet->stop();
        IvraManager::setWirelessPorts(3839, 3840);
    }
    void onTabletPacket(int socket, const ReceivedPacket& p) {
        uint32_t link = 0;
        if (p.type == 102 && p.payload.size() >= 16) std::memcpy(&link, p.payload.data() + 12, 4);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            arrivals.push_back({socket, p.type, link});
        }
        if (p.type == 102 && p.payload.size() >= 8 && tablet->hasKey()) {
            std::vector<uint8_t> body(40, 0);
            std::memcpy(body.data(), p.payload.data(), 8);
            body[15] = 0x05;  // 1280 x 720
            body[14] = 0x00;
            body[18] = 0x02;
            body[19] = 0xD0;
            std::vector<uint8_t> update = CompanionDevice::header(3, 103, 1, uint32_t(body.size()));
            update.insert(update.end(), body.begin(), body.end());
            tablet->sendOn(socket, CompanionDevice::wrap(tablet->sessionKey(), update));
        }
    }
    // The tablet's end of the link that keep-alives of that link word came on, or -1.
    int tabletSocketFor(uint32_t link) {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = arrivals.rbegin(); it != arrivals.rend(); ++it)
            if (it->type == 102 && it->link == link) return it->socket;
        return -1;
    }
    size_t arrived(uint32_t type, int socket) {
        std::lock_guard<std::mutex> lock(m_lock);
        size_t n = 0;
        for (const Arrival& a : arrivals) n += a.type == type && a.socket == socket;
        return n;
    }
    std::vector<uint8_t> touch(uint32_t type, double x, double y) {
        std::vector<uint8_t> r(72, 0);
        std::memcpy(r.data() + 8, &x, 8);
        std::memcpy(r.data() + 16, &y, 8);
        const double finger = -1;
        std::memcpy(r.data() + 24, &finger, 8);
        std::vector<uint8_t> p = CompanionDevice::header(1, type, 0, 72);
        p.insert(p.end(), r.begin(), r.end());
        return CompanionDevice::wrap(tablet->sessionKey(), p);
    }

    TouchSink sink;
    NoticesDouble notices;
    IvraInstanceServices is;
    std::unique_ptr<CompanionDevice> tablet;
    uint16_t port = 0;
    std::mutex m_lock;
    std::vector<Arrival> arrivals;
};

}  // namespace

TEST_F(BackupWifiTest, WiredSessionAsksForTheAddressBuildsTheBackgroundLinkAndMovesToWifiWhenTheCableGoes) {
    // The cable: a wired link to the tablet that the Apple check finds once.
    int cable = tablet->connectPair();
    ASSERT_NE(cable, -1);
    services.attemptAppleUSBConnection = [&cable] { return std::exchange(cable, -1); };
    IvraManager::runTick();
    auto* session = dynamic_cast<IvraInstance*>(IvraManager::currentInstance());
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->hasSessionKey());
    const int wired = IvraManager::wiredSocket();
    ASSERT_EQ(IvraManager::currentSocket(), wired);

    // The first pass's Wi-Fi check asked the tablet for its address over the cable; its answer (171) is
    // the next manual connection.
    ASSERT_TRUE(waitUntil([] { return IvraManager::connectNow(); })) << "no address came back over the cable";
    ASSERT_TRUE(waitUntil([&] { return tabletSocketFor(0) != -1; }));
    const int tabletWired = tabletSocketFor(0);
    EXPECT_EQ(arrived(170, tabletWired), 1u);

    // The next check makes the background link: record, same-device proof under the running key.
    clock.advance(5001);
    IvraManager::runTick();
    const int wireless = IvraManager::wirelessSocket();
    ASSERT_NE(wireless, -1) << "no background link";
    EXPECT_EQ(IvraManager::temporaryWirelessSocket(), -1);
    EXPECT_EQ(IvraManager::currentSocket(), wired) << "the session stays on the cable";
    EXPECT_EQ(IvraManager::currentInstance(), session);
    EXPECT_EQ(calls.count("createInstance(keyed)"), 1);

    // Keep-alives go out on both links; the background one is marked wireless.
    ASSERT_TRUE(waitUntil([&] { return tabletSocketFor(1) != -1; })) << "no keep-alive on the background link";
    const int tabletWifi = tabletSocketFor(1);
    EXPECT_NE(tabletWifi, tabletWired);
    EXPECT_EQ(arrived(167, tabletWifi), 1u);
    EXPECT_EQ(arrived(169, tabletWifi), 1u);

    // The cable goes: the session moves to Wi-Fi and goes on there.
    ::shutdown(wired, SHUT_RDWR);
    ASSERT_TRUE(waitUntil([&] { return IvraManager::isWirelessSessionActive(); })) << "the session did not move";
    EXPECT_EQ(IvraManager::currentInstance(), session);
    EXPECT_EQ(IvraManager::wiredSocket(), -1);
    EXPECT_EQ(IvraManager::currentSocket(), wireless);
    EXPECT_EQ(calls.count("ReportSwitchingConnection(true)"), 1);

    // Frames and input now travel over Wi-Fi.
    std::vector<uint8_t> frame(16 + 5000 + IvraDirectPacket::kEnvelopeRoom, 0x42);
    IvraDirectPacket::writeHeader(frame.data(), 1, IvraDisplayDataTypeVideoFrame, 9, 5000);
    EXPECT_GT(session->link()->sendFrame(frame.data(), 16 + 5000), 0);
    EXPECT_TRUE(waitUntil([&] { return arrived(200, tabletWifi) == 1; }));
    ASSERT_TRUE(tablet->sendOn(tabletWifi, touch(135, 300, 300)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(tablet->sendOn(tabletWifi, touch(134, 300, 300)));
    EXPECT_TRUE(waitUntil([&] { return sink.ups() == 1; })) << "the touch over Wi-Fi was not injected";
    const size_t keepAlives = arrived(102, tabletWifi);
    EXPECT_TRUE(waitUntil([&] { return arrived(102, tabletWifi) > keepAlives; }));
}

// Without the user's backup Wi-Fi setting the wired session asks for no address and makes no second link.
TEST_F(BackupWifiTest, WithoutTheSettingNoAddressIsAskedAndNoSecondLinkIsMade) {
    controller.backupWifi = false;
    int cable = tablet->connectPair();
    services.attemptAppleUSBConnection = [&cable] { return std::exchange(cable, -1); };
    IvraManager::runTick();
    ASSERT_NE(IvraManager::currentInstance(), nullptr);
    clock.advance(5001);
    IvraManager::runTick();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(IvraManager::connectNow());
    EXPECT_EQ(IvraManager::wirelessSocket(), -1);
    ASSERT_TRUE(waitUntil([&] { return tabletSocketFor(0) != -1; }));
    const int tabletWired = tabletSocketFor(0);
    EXPECT_EQ(arrived(170, tabletWired), 0u);
}
