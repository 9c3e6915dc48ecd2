// The Wi-Fi road of a tablet in the real program: `ivra` signed in to the test account service on a private
// X server laid out as scripts/run.sh lays it out, the driver host beside it, and the simulated tablet on
// the local network, announced by DNS-SD through a real avahi-daemon and listening on the device port.
// The tablet shows up on the devices page by the name it announces; the user picks it there by keyboard,
// and its session extends the desktop.
//
// Run by ctest inside private network, mount and process namespaces of their own, with their own
// dbus-daemon and avahi-daemon (tests/direct_wifi/run.sh); skipped anywhere else.
#include "tests/program_e2e/tablet_support.h"
#include "tests/program_e2e/x_window_support.h"

#include <avahi-compat-libdns_sd/dns_sd.h>

#include <arpa/inet.h>

#include <atomic>
#include <thread>

namespace {

using program_test::FindTopWindow;
using program_test::PixelAt;
using program_test::PressKeys;
using program_test::TopWindow;

const char* const kTabletName = "Lounge Tablet";

// The simulated tablet on Wi-Fi: it serves host links on the device port and publishes its
// "_ivra_morva._tcp." service with the TXT record the host reads (its name and uuid).
class WifiTablet {
public:
    WifiTablet() {
        IvraTestPeers::CompanionBehaviour b;
        b.name = kTabletName;
        b.uuid = "5A1E7C0D-0000-4000-8000-WIFIROAD0001";
        IvraTestPeers::SessionScript script;
        script.width = kTabletWidth;
        script.height = kTabletHeight;
        script.rounds = 0;
        m_session = std::make_unique<IvraTestPeers::CompanionSession>(b, script);
        if (m_session->device().listen(3840, "0.0.0.0") != 3840) {
            m_error = "the device port 3840 is taken";
            return;
        }
        TXTRecordRef txt;
        TXTRecordCreate(&txt, 0, nullptr);
        TXTRecordSetValue(&txt, "DeviceName", uint8_t(b.name.size()), b.name.data());
        TXTRecordSetValue(&txt, "IvraMorvaUUID", uint8_t(b.uuid.size()), b.uuid.data());
        const DNSServiceErrorType error =
            DNSServiceRegister(&m_service, 0, 0, kTabletName, "_ivra_morva._tcp", nullptr, nullptr, htons(3840),
                               TXTRecordGetLength(&txt), TXTRecordGetBytesPtr(&txt), &WifiTablet::registered, this);
        TXTRecordDeallocate(&txt);
        if (error != kDNSServiceErr_NoError) {
            m_service = nullptr;
            m_error = "no mDNS responder takes the service (DNSServiceRegister error " + std::to_string(error) + ")";
            return;
        }
        m_pump = std::thread([this] {
            while (!m_stop.load()) {
                pollfd p{DNSServiceRefSockFD(m_service), POLLIN, 0};
                if (poll(&p, 1, 50) > 0 && DNSServiceProcessResult(m_service) != kDNSServiceErr_NoError) break;
            }
        });
    }
    ~WifiTablet() {
        m_stop = true;
        if (m_pump.joinable()) m_pump.join();
        if (m_service) DNSServiceRefDeallocate(m_service);
        m_session.reset();
    }
    const std::string& error() const { return m_error; }
    bool waitForPublished(int ms) {
        return WaitUntil([&] { return m_published.load(); }, ms);
    }
    IvraTestPeers::CompanionSession& session() { return *m_session; }

private:
    static void DNSSD_API registered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char*,
                                     const char*, const char*, void* context) {
        if (error == kDNSServiceErr_NoError) static_cast<WifiTablet*>(context)->m_published = true;
    }

    std::unique_ptr<IvraTestPeers::CompanionSession> m_session;
    DNSServiceRef m_service = nullptr;
    std::atomic<bool> m_stop{false}, m_published{false};
    std::thread m_pump;
    std::string m_error;
};

class TabletWifiRoad : public TabletProgram {
protected:
    void SetUp() override {
        if (!getenv("IVRA_WIFI_NAMESPACE_ADDRESS"))
            GTEST_SKIP() << "needs the private network namespace with its own avahi-daemon (tests/direct_wifi/run.sh)";
        TabletProgram::SetUp();
    }
    // The user's Wi-Fi setting is on.
    void storeSettings(IvraSettingsStore& settings) override {
        settings.setValue(IvraSettingsStore::MainStore, "IvraWifiEnable", true);
    }

    // The first card of the devices page (window coordinates at scale 1): a Wi-Fi device's card has a band
    // of its own colour under its title, and a "Connect" tile that is white, and filled with the accent
    // colour while it has the keyboard focus.
    static constexpr int kBandX = 275, kBandY = 180, kTileX = 330, kTileY = 300;
    static constexpr long kWifiCardColour = 0xF68D8D;
    bool tileFocused(const TopWindow& page) const {
        const long p = PixelAt(m_x->Name(), page.x + kTileX, page.y + kTileY);
        return p >= 0 && (p & 0xFF) > 0xC0 && (p >> 16) < 0x80;
    }
    // The user picks the tablet on the devices page by keyboard: Tab until its "Connect" tile has the focus,
    // then Return.
    void pickOnTheDevicesPage(const TopWindow& page) {
        ASSERT_TRUE(WaitUntil([&] {
            return PixelAt(m_x->Name(), page.x + kTileX, page.y + kTileY) == 0xFFFFFF || tileFocused(page);
        }, 20000)) << "the tablet's card has no Connect tile (" << std::hex
                   << PixelAt(m_x->Name(), page.x + kTileX, page.y + kTileY) << ")";
        PressKeys(m_x->Name(), page.id, {});
        bool focused = tileFocused(page);
        for (int presses = 0; presses < 30 && !focused; ++presses) {
            PressKeys(m_x->Name(), 0, {XK_Tab});
            focused = WaitUntil([&] { return tileFocused(page); }, 1000);
        }
        ASSERT_TRUE(focused) << "Tab never reached the tablet's Connect tile";
        PressKeys(m_x->Name(), 0, {XK_Return});
    }
};

TEST_F(TabletWifiRoad, ATabletPickedOnTheDevicesPageGetsASessionOverWifi) {
    WifiTablet tablet;
    if (!tablet.error().empty()) GTEST_SKIP() << tablet.error();
    ASSERT_TRUE(tablet.waitForPublished(15000)) << "the responder did not publish the tablet's service";

    startIvra({"ivra", "/SHOW"});
    ASSERT_TRUE(waitForSignIn()) << "the stored account did not sign in\n" << log();

    // The devices page shows a Wi-Fi device's card (its name is checked in the log, which the program
    // writes out in full when it ends); nothing is connected before the user picks it.
    TopWindow page;
    ASSERT_TRUE(WaitUntil([&] { return (page = FindTopWindow(m_x->Name(), "Ivra Display")).id != 0; }, 30000))
        << "no main window";
    ASSERT_TRUE(WaitUntil([&] { return PixelAt(m_x->Name(), page.x + kBandX, page.y + kBandY) == kWifiCardColour; },
                          60000))
        << "the devices page shows no Wi-Fi device (" << std::hex << PixelAt(m_x->Name(), page.x + kBandX, page.y + kBandY)
        << ")";
    EXPECT_TRUE(tablet.session().device().packets().empty()) << "the tablet was contacted before the user picked it";
    EXPECT_TRUE(VirtualMonitors(m_display).empty()) << "a session started before the user picked the tablet";

    pickOnTheDevicesPage(page);
    if (HasFatalFailure()) return;

    const Rect monitor = waitForVirtualMonitor(45000);
    ASSERT_EQ(monitor.w, kTabletWidth) << "no virtual monitor of the tablet's size\n" << logTail();
    EXPECT_EQ(monitor.h, kTabletHeight);
    EXPECT_EQ(monitor.x, 1920) << "the virtual monitor goes beside the real one";
    ASSERT_TRUE(tablet.session().waitForDecoded(5, 30000)) << "the tablet decoded no frames\n" << logTail();

    expectTabletShowsItsMonitor(tablet.session(), monitor);
    if (HasFatalFailure()) return;
    EXPECT_EQ(tablet.session().decodeErrors(), 0u);
    EXPECT_EQ(tablet.session().decodedWidth(), kTabletWidth);
    EXPECT_EQ(tablet.session().decodedHeight(), kTabletHeight);

    expectDragsEndWhereTheFingerLifted(tablet.session(), monitor);

    // The tablet leaves the network: the session ends and its monitor goes; the program then quits well.
    tablet.session().device().stop();
    EXPECT_TRUE(waitForNoVirtualMonitor(30000)) << "the virtual monitor stayed after the tablet went\n" << logTail();
    EXPECT_EQ(stopIvra(), 0) << "the program did not end well; its log ends:\n" << logTail();
    EXPECT_TRUE(VirtualMonitors(m_display).empty()) << "the program left its virtual monitor behind";

    // The whole log, written out at the end: the page listed the tablet by the name it announces, at the
    // address the responder gives for it; the pick started one Wi-Fi session, which was torn down whole
    // before the listener's last steps (the stop may come while the tear-down still runs).
    const std::string listed = std::string("Wi-Fi device on the devices page: '") + kTabletName + "' at " +
                               getenv("IVRA_WIFI_NAMESPACE_ADDRESS");
    EXPECT_GE(logCount(listed), 1u) << "the devices page was not given the tablet";
    EXPECT_EQ(logCount("IvraDisplayQt::handleStartMorvaConnection"), 1u);
    EXPECT_EQ(logCount("IvraManager has a wireless connection."), 1u);
    const std::string l = log();
    const size_t ended = l.find("Finished IvraInstance destructing");
    const size_t quit = l.find("IvraManager::listenLoop calling exit(0).");
    ASSERT_NE(ended, std::string::npos) << "the session was never torn down\n" << logTail();
    ASSERT_NE(quit, std::string::npos) << "the listener did not shut down\n" << logTail();
    EXPECT_LT(ended, quit) << "the program ended while the session was torn down\n" << logTail();
}

}  // namespace
