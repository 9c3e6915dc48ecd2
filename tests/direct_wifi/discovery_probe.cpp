// Wi-Fi discovery end to end through a real mDNS responder: the simulated tablet publishes its
// "_ivra_morva._tcp." service with its TXT record, the listener's Wi-Fi check finds it by DNS-SD alone (no
// UDP announcement is sent), the user picks it, and the next check connects and agrees a key.
// Run inside a private network and mount namespace by run.sh, with its own dbus-daemon and avahi-daemon.
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "companion_device.h"

#include <cstdlib>

#include <avahi-compat-libdns_sd/dns_sd.h>

#include <arpa/inet.h>
#include <poll.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <thread>

namespace {

class Controller final : public IvraControllerInterface {
public:
    bool isLoggedIn() override { return true; }
    bool isShuttingDown() override { return false; }
    bool isSuspended() override { return false; }
    bool isRestartRequested() override { return false; }
    bool preventSleepSetting() override { return false; }
    bool disablePreventSleep() override { return false; }
    bool disableConnectionPreventSleep() override { return false; }
    bool screenSharingAllowed() override { return true; }
    bool stylusNotificationEnabled() override { return false; }
    bool frameRate30Mark() override { return false; }
    void withStylusApplications(const std::function<void(std::vector<std::wstring>&)>&) override {}
    void sendDeviceConnected(const std::wstring&) override { std::puts("event: device connected"); }
    void sendConnectFailed(const std::wstring&) override { std::puts("event: connect failed"); }
    void sendChangeInSeenDevice() override { std::puts("event: seen devices changed"); }
    void showNotificationForNewAppleUSBConnection() override {}
    void showNotificationForNewAndroidUSBConnection() override {}
    void showNotificationForAndroidUSBDebuggingDisabled() override {}
    void showNotificationForConnectingTo(const std::string& name) override { std::printf("event: connecting to %s\n", name.c_str()); }
    void showStylusHelpNotification(const std::wstring&) override {}
    void updateAppleServiceStateSignal() override {}
    void updateConnectedControlsSignal(const std::wstring&) override {}
    void ReportSwitchingConnection(bool) override {}
};

class Session final : public IvraSessionInstance {
public:
    bool hasDirectLink() const override { return true; }
    bool isBeingDestroyed() const override { return false; }
    void destroyInstance(bool) override {}
    bool decrypt(IvraDirectHeader& h, uint8_t*) override {
        h.type = 0xFFFFFFFFu;
        return false;
    }
};

void DNSSD_API registered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char* name, const char*,
                          const char*, void*) {
    std::printf("published: %s (error %d)\n", name ? name : "?", static_cast<int>(error));
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (const char* logPath = getenv("IVRA_PROBE_LOG")) {
        const std::string p(logPath);
        log_start(std::wstring(p.begin(), p.end()).c_str(), 2);
        log_enable_all_modules(true);
    }
    const char* address = argc > 1 ? argv[1] : "10.77.0.1";
    IvraTestPeers::CompanionBehaviour behaviour;
    behaviour.name = "Namespace Tablet";
    behaviour.uuid = "AAAABBBB-0000-4000-8000-NAMESPACE001";
    IvraTestPeers::CompanionDevice tablet(behaviour);
    const uint16_t port = tablet.listen(0, "0.0.0.0");

    // The tablet's DNS-SD service with its TXT record (no iOSIP: the host resolves the address).
    TXTRecordRef txt;
    TXTRecordCreate(&txt, 0, nullptr);
    TXTRecordSetValue(&txt, "DeviceName", uint8_t(behaviour.name.size()), behaviour.name.data());
    TXTRecordSetValue(&txt, "IvraMorvaUUID", uint8_t(behaviour.uuid.size()), behaviour.uuid.data());
    DNSServiceRef service = nullptr;
    const DNSServiceErrorType error =
        DNSServiceRegister(&service, 0, 0, "Namespace Tablet", "_ivra_morva._tcp", nullptr, nullptr, htons(port),
                           TXTRecordGetLength(&txt), TXTRecordGetBytesPtr(&txt), registered, nullptr);
    if (error != kDNSServiceErr_NoError) {
        std::printf("FAIL: DNSServiceRegister error %d\n", static_cast<int>(error));
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread pump([service, &stop] {
        while (!stop.load()) {
            pollfd p{DNSServiceRefSockFD(service), POLLIN, 0};
            if (poll(&p, 1, 50) > 0) DNSServiceProcessResult(service);
        }
    });
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner() { end(); }
        void end() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } joiner{stop, pump};

    Controller controller;
    IvraDirectTest::QuietListener listener;
    listener.services.controller = &controller;
    listener.services.createInstance = [](int, const uint8_t* key) -> IvraSessionInstance* {
        std::printf("event: session %s\n", key ? "keyed" : "unencrypted");
        return new Session;
    };
    listener.start();
    IvraManager::setWirelessPorts(39391, port);
    IvraManager::setWifiEnabled(true);
    if (!IvraManager::loadDnssd()) {
        std::puts("FAIL: the DNS-SD library did not load");
        return 1;
    }
    // Checks until the tablet is seen (the responder may still be probing its names at first).
    bool seen = false;
    for (int i = 0; i < 10 && !seen; ++i) {
        IvraManager::doCheckForNewWirelessClient();
        seen = !IvraManager::seenDevices().empty();
    }
    if (!seen) {
        std::puts("FAIL: the tablet was not found by DNS-SD");
        log_stop();
        return 1;
    }
    const IvraSeenDevice device = IvraManager::seenDevices().front();
    std::printf("seen: %s at %s\n", device.deviceName, device.address);
    if (std::strcmp(device.deviceName, "Namespace Tablet") != 0 || std::strcmp(device.address, address) != 0) {
        std::puts("FAIL: wrong name or address");
        return 1;
    }
    if (!tablet.packets().empty()) {
        std::puts("FAIL: an unchosen device was contacted");
        return 1;
    }
    IvraManager::makeManualConnection(device.address);
    IvraManager::doCheckForNewWirelessClient();
    if (!IvraManager::currentInstance() || !tablet.hasKey()) {
        std::puts("FAIL: no keyed session with the chosen tablet");
        return 1;
    }
    std::puts("PASS: found by DNS-SD, chosen, connected with a key");
    joiner.end();
    DNSServiceRefDeallocate(service);
    TXTRecordDeallocate(&txt);
    IvraManager::instanceDisconnected(nullptr, true);
    return 0;
}
