// The wired-connection helpers of the controller: the state of the Apple device service (usbmuxd on this
// system) in the interface and its restart after a wake-up, and the USB device list and elevated driver
// installer of the Android driver page with its reboot offer.
#pragma once

#include "Platform/usb/usb.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class IvraControllerPort;
class IvraElevation;
class IvraSettingsStore;

// ---- Apple device service --------------------------------------------------------------------------

// 0 not found, 1 stopped, 2 running, 3 other (starting or stopping).
enum class AppleServiceState { NotFound = 0, Stopped = 1, Running = 2, Other = 3 };

// usbmuxd's state: running when its socket answers; otherwise the systemd unit's state over the system
// bus where systemd answers, else stopped when the daemon is installed and not found when it is not.
struct AppleServiceProbe {
    // Where the daemon answers: a socket path ("unix:" may lead it) or the "host:port" of a multiplexer the
    // program is told to use instead.
    std::string socketPath = "/var/run/usbmuxd";
    std::string daemonPath = "/usr/sbin/usbmuxd";
    std::string unitName = "usbmuxd.service";
    AppleServiceState State() const;
    // Asks systemd to start the unit as the current user (may be refused).
    bool StartAsCurrentUser() const;
};

class IvraAppleServiceHelper {
public:
    // What the interface is told after a state check: the warning label (empty hides it) and, once per
    // run for each of the two states, whether to offer the dialog (true: not installed, false: stopped).
    struct Update {
        QString warningLabel;
        std::optional<bool> showAmds;
    };
    IvraAppleServiceHelper(IvraControllerPort& controller, IvraSettingsStore& settings, IvraElevation& elevation,
                           AppleServiceProbe probe = {});
    Update UpdateAppleServiceState();
    void RestartAppleServiceAfterWakingFromSleep();

private:
    // Tests (tests/services_test_access.h) replace the state source and the start.
    friend struct AppleServiceHelperTestAccess;

    IvraControllerPort& m_controller;
    IvraSettingsStore& m_settings;
    IvraElevation& m_elevation;
    std::function<AppleServiceState()> m_state;
    std::function<bool()> m_start;
    std::string m_unitName;
    bool m_stoppedOffered = false, m_missingOffered = false, m_stoppedReported = false, m_missingReported = false;
};

// ---- Android driver page -----------------------------------------------------------------------------

// The 60 USB vendor ids of Android device makers, in the table's order.
const std::vector<uint16_t>& AndroidVendorIds();
bool IsAndroidVendor(uint16_t vendorId);

struct AndroidUsbDevice {
    QString description;  // the text of the list item
    QString instanceId;   // its user data: "USB\VID_%04X&PID_%04X\<serial or place on the bus>"
};

// Restarts the computer (logind in the program; tests record).
class IvraPowerControl {
public:
    virtual ~IvraPowerControl() = default;
    virtual bool Reboot();
};

class IvraAndroidDriverHelper {
public:
    enum class InstallResult { Refused, InstallFailed, NoReboot, Rebooting, RebootFailed };
    IvraAndroidDriverHelper(IvraControllerPort& controller, IvraElevation& elevation, IvraPowerControl& power,
                            Platform::usb::Backend* bus);
    // The items for the page, or none when the bus cannot be listed or has no device (the page keeps its
    // list). With knownVendorsOnly, only devices of the vendor table.
    std::optional<std::vector<AndroidUsbDevice>> handleAndroidFilterCheckboxChanged(bool knownVendorsOnly);
    // Installs the driver for a device of the last list (other ids, and ids with quotes or control
    // characters, are refused), waits for the installer, then offers a restart; a failed installer is
    // told to the user. RebootFailed: the caller
    // ends the program in the orderly way.
    InstallResult handleAndroidInstallDriver(const QString& deviceId);
    // The installed driver installer (in the program's private folder), or the build tree's.
    static std::string InstallerPath();
    static constexpr const char* kInstallerFileName = "ivra-driver-installer";

private:
    IvraControllerPort& m_controller;
    IvraElevation& m_elevation;
    IvraPowerControl& m_power;
    Platform::usb::Backend* m_bus;
    std::vector<QString> m_listedIds;
};
