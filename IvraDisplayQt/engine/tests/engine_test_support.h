// What the tests of an engine share: a USB bus with nothing on it, a signed-in user's listener controller,
// the listener's periodic checks switched off, and a free UDP port for the Wi-Fi announcements.
#pragma once

#include "Platform/usb/usb.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace IvraEngineTest {

// A bus with nothing on it.
class EmptyBus final : public Platform::usb::Backend {
public:
    bool list(std::vector<Platform::usb::DeviceInfo>& devices) override {
        devices.clear();
        return true;
    }
    std::unique_ptr<Platform::usb::DeviceHandle> open(const Platform::usb::DeviceInfo&, int* error) override {
        if (error) *error = -1;
        return nullptr;
    }
};

// A signed-in user's controller whose backup Wi-Fi is off remotely, quiet otherwise.
class SignedInController final : public IvraDirectTest::SignedOutController {
public:
    SignedInController() : SignedOutController(true) { backupWifiOffRemotely = true; }
};

// The listener's periodic checks off, so that nothing outside the test runs; wirelessCheck keeps the
// wireless check on (a manual connection is made by it).
inline void SwitchOffPeriodicChecks(bool wirelessCheck) {
    for (const char* s : {"IVRA_DISABLE_PERIODIC_ANDROID_WIRED_CHECK", "IVRA_DISABLE_PERIODIC_AUTH_CHECK",
                          "IVRA_DISABLE_PERIODIC_SCREEN_SAVER_PREVENT", "IVRA_DISABLE_PERIODIC_SLEEP_PREVENT",
                          "IVRA_DISABLE_PERIODIC_APPLE_SERVICE_CHECK", "IVRA_DISABLE_PERIODIC_APPLE_WIRED_CHECK",
                          "IVRA_DISABLE_EXPIRED_DEVICES_CHECK", "IVRA_DISABLE_STYLUS_APPLICATION_CHECK",
                          "IVRA_DISABLE_DISPLAY_DRIVER_LOADING"})
        ::setenv(s, "1", 1);
    if (wirelessCheck)
        ::unsetenv("IVRA_DISABLE_PERIODIC_WIRELESS_CHECK");
    else
        ::setenv("IVRA_DISABLE_PERIODIC_WIRELESS_CHECK", "1", 1);
}

// A UDP port of the loopback address that nobody holds at the moment of the call.
inline uint16_t FreeUdpPort() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    ::close(s);
    return ntohs(a.sin_port);
}

}  // namespace IvraEngineTest
