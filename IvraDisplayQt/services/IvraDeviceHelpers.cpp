#include "IvraDisplayQt/services/IvraDeviceHelpers.h"

#include "IvraDisplayQt/services/IvraControllerPort.h"
#include "IvraDisplayQt/services/IvraElevation.h"
#include "Platform/debugout/debugout.h"
#include "Platform/paths/paths.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>

#include <algorithm>
#include <cerrno>
#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";

// The unit's ActiveState ("active", "inactive", ...); empty when systemd does not answer, "none" when
// there is no such unit.
QString UnitState(const std::string& unit) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return {};
    QDBusInterface manager(kSystemd, kSystemdPath, QString(kSystemd) + ".Manager", bus);
    manager.setTimeout(2000);
    QDBusReply<QDBusObjectPath> path = manager.call("LoadUnit", QString::fromStdString(unit));
    if (!path.isValid()) return {};
    QDBusInterface props(kSystemd, path.value().path(), "org.freedesktop.DBus.Properties", bus);
    props.setTimeout(2000);
    QDBusReply<QDBusVariant> load = props.call("Get", QString(kSystemd) + ".Unit", "LoadState");
    if (load.isValid() && load.value().variant().toString() == "not-found") return "none";
    QDBusReply<QDBusVariant> active = props.call("Get", QString(kSystemd) + ".Unit", "ActiveState");
    return active.isValid() ? active.value().variant().toString() : QString();
}

// A multiplexer at "host:port" (the loopback or a numeric IPv4 address) answers within half a second.
bool TcpAnswers(const std::string& address) {
    const size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host == "localhost") host = "127.0.0.1";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    const int port = std::atoi(address.c_str() + colon + 1);
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
    addr.sin_port = htons(uint16_t(port));
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return false;
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        ok = poll(&p, 1, 500) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    close(s);
    return ok;
}

// The multiplexer's place: a socket path ("/path" or "unix:/path") or "host:port".
bool SocketAnswers(std::string path) {
    if (path.rfind("unix:", 0) == 0) path.erase(0, 5);
    if (!path.empty() && path[0] != '/' && path.find(':') != std::string::npos) return TcpAnswers(path);
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        close(s);
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return ok;
}

const QString kWarningSign = QString(QChar(0x26A0));
}  // namespace

AppleServiceState AppleServiceProbe::State() const {
    if (SocketAnswers(socketPath)) return AppleServiceState::Running;
    const QString unit = UnitState(unitName);
    if (unit == "none") return AppleServiceState::NotFound;
    if (unit == "active") return AppleServiceState::Running;
    if (unit == "inactive" || unit == "failed") return AppleServiceState::Stopped;
    if (!unit.isEmpty()) return AppleServiceState::Other;
    struct stat st;
    return stat(daemonPath.c_str(), &st) == 0 ? AppleServiceState::Stopped : AppleServiceState::NotFound;
}

bool AppleServiceProbe::StartAsCurrentUser() const {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    QDBusInterface manager(kSystemd, kSystemdPath, QString(kSystemd) + ".Manager", bus);
    manager.setTimeout(5000);
    QDBusReply<QDBusObjectPath> job = manager.call("StartUnit", QString::fromStdString(unitName), "replace");
    return job.isValid();
}

IvraAppleServiceHelper::IvraAppleServiceHelper(IvraControllerPort& controller, IvraSettingsStore& settings,
                                               IvraElevation& elevation, AppleServiceProbe probe)
    : m_controller(controller),
      m_settings(settings),
      m_elevation(elevation),
      m_state([probe] { return probe.State(); }),
      m_start([probe] { return probe.StartAsCurrentUser(); }),
      m_unitName(probe.unitName) {}

IvraAppleServiceHelper::Update IvraAppleServiceHelper::UpdateAppleServiceState() {
    s_log.Detailed("UpdateAppleServiceState");
    m_controller.refreshAnalyticsLoginProperty();
    const AppleServiceState state = m_state();
    s_log.Detailed("  amdsResult %d", int(state));
    Update u;
    if (state == AppleServiceState::Stopped) {
        s_log.Normal("Enable UI warning about stopped Apple driver.");
        u.warningLabel = kWarningSign + "\"Apple Mobile Device Service\" appears to be stopped. Follow <a href=\"" +
                         QString(IVRA_APPLE_SERVICE_HELP_URL) + "\">Apple's instructions</a> for starting AMDS.";
        if (!m_stoppedOffered) {
            m_stoppedOffered = true;
            if (!m_settings.valueOrInit(IvraSettingsStore::MainStore, "ignoreAMDSStopped", false).toBool()) u.showAmds = false;
        }
        if (!m_stoppedReported) {
            m_stoppedReported = true;
            m_controller.reportGenericAnalyticEvent(L"Detected Apple service in stopped state");
        }
    } else if (state == AppleServiceState::NotFound) {
        s_log.Normal("Enable UI warning about Apple driver not being installed.");
        u.warningLabel = kWarningSign +
                         "\"Apple Mobile Device Service\" is not installed which may prevent iOS devices from connecting "
                         "via USB. Please re-install Ivra to install a packaged version of AMDS.";
        if (!m_missingOffered) {
            m_missingOffered = true;
            if (!m_settings.valueOrInit(IvraSettingsStore::MainStore, "ignoreAMDSMissing", false).toBool()) u.showAmds = true;
        }
        if (!m_missingReported) {
            m_missingReported = true;
            m_controller.reportGenericAnalyticEvent(L"Detected Apple service not installed");
        }
    }
    return u;
}

void IvraAppleServiceHelper::RestartAppleServiceAfterWakingFromSleep() {
    s_log.Detailed("RestartAppleServiceAfterWakingFromSleep");
    const AppleServiceState state = m_state();
    s_log.Detailed("  amdsResult %d", int(state));
    if (state != AppleServiceState::Stopped) return;
    s_log.Normal("Attempting to restart Apple Mobile Device Service as current user.");
    const bool restarted = m_start();
    s_log.Normal("  restarted = %c", restarted ? 'Y' : 'N');
    if (restarted) return;
    const bool yes = m_controller.showYesNoPrompt(
        L"Ivra Display",
        L"The Apple Mobile Device Service didn't restart when your computer woke up from sleep mode.  Ivra needs the "
        L"Apple service to talk to your iPhone or iPad.  Should we try to restart the Apple service now? (Requires "
        L"administrative permission)",
        true);
    if (!yes) return;
    s_log.Normal("Attempting to restart Apple service in elevated process.");
    if (!m_elevation.Start("/usr/bin/systemctl", {"start", m_unitName})) s_log.Normal("Failed launching elevated process!");
}

// ---- Android --------------------------------------------------------------------------------------------

const std::vector<uint16_t>& AndroidVendorIds() {
    static const std::vector<uint16_t> ids = {
        0x18D1, 0x8087, 0x0BB4, 0x04E8, 0x22B8, 0x1004, 0x12D1, 0x0502, 0x0FCE, 0x0489, 0x413C, 0x0955,
        0x091E, 0x04DD, 0x19D2, 0x0482, 0x10A9, 0x05C6, 0x2257, 0x0409, 0x04DA, 0x0930, 0x1F53, 0x2116,
        0x0B05, 0x0471, 0x0451, 0x0F1C, 0x0414, 0x2420, 0x1219, 0x1BBB, 0x2006, 0x17EF, 0xE040, 0x24E3,
        0x1D4D, 0x0E79, 0x1662, 0x04C5, 0x25E3, 0x0408, 0x2314, 0x054C, 0x1949, 0x1EBF, 0x2237, 0x2340,
        0x16D5, 0x19A5, 0x22D9, 0x2717, 0x19D1, 0x2836, 0x201E, 0x109B, 0x0E8D, 0x2080, 0x1D45, 0x03FC};
    return ids;
}

bool IsAndroidVendor(uint16_t vendorId) {
    const auto& ids = AndroidVendorIds();
    return std::find(ids.begin(), ids.end(), vendorId) != ids.end();
}

bool IvraPowerControl::Reboot() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    QDBusInterface login("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", bus);
    login.setTimeout(5000);
    QDBusMessage reply = login.call("Reboot", true);
    return reply.type() != QDBusMessage::ErrorMessage;
}

IvraAndroidDriverHelper::IvraAndroidDriverHelper(IvraControllerPort& controller, IvraElevation& elevation,
                                                 IvraPowerControl& power, Platform::usb::Backend* bus)
    : m_controller(controller), m_elevation(elevation), m_power(power), m_bus(bus) {}

std::optional<std::vector<AndroidUsbDevice>> IvraAndroidDriverHelper::handleAndroidFilterCheckboxChanged(bool knownOnly) {
    std::vector<Platform::usb::DeviceInfo> devices;
    if (!m_bus || !m_bus->list(devices)) {
        Platform::debugout::Write("Bad!");
        return std::nullopt;
    }
    if (devices.empty()) return std::nullopt;
    std::vector<AndroidUsbDevice> items;
    m_listedIds.clear();
    for (const Platform::usb::DeviceInfo& d : devices) {
        if (knownOnly && !IsAndroidVendor(d.vendorId)) continue;
        AndroidUsbDevice item;
        QString text = QString::fromStdString(d.manufacturer).trimmed();
        const QString product = QString::fromStdString(d.product).trimmed();
        if (!product.isEmpty()) text = text.isEmpty() ? product : text + " " + product;
        if (text.isEmpty()) text = QString::asprintf("USB device %04X:%04X", d.vendorId, d.productId);
        item.description = text;
        const std::string place = !d.serial.empty() ? d.serial
                                  : !d.portPath.empty() ? d.portPath
                                                        : std::to_string(d.bus) + "-" + std::to_string(d.address);
        item.instanceId = QString::asprintf("USB\\VID_%04X&PID_%04X\\", d.vendorId, d.productId) + QString::fromStdString(place);
        m_listedIds.push_back(item.instanceId);
        items.push_back(item);
    }
    return items;
}

std::string IvraAndroidDriverHelper::InstallerPath() {
    // Installed, the installer lies in the program's private folder; in a build tree, in a folder of its
    // own beside the program's.
    const std::string folder = Platform::paths::ExecutableFolder();
    for (const char* relative : {IVRA_DRIVER_INSTALLER_FROM_PROGRAM, IVRA_DRIVER_INSTALLER_IN_BUILD}) {
        const std::string path = Platform::paths::RealPath(folder + "/" + relative + "/" + kInstallerFileName);
        struct stat st;
        if (!path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    return folder + "/" IVRA_DRIVER_INSTALLER_FROM_PROGRAM "/" + kInstallerFileName;
}

IvraAndroidDriverHelper::InstallResult IvraAndroidDriverHelper::handleAndroidInstallDriver(const QString& deviceId) {
    if (deviceId.isEmpty()) return InstallResult::Refused;
    const QByteArray id = deviceId.toUtf8();
    const bool controlOrQuote = std::any_of(id.begin(), id.end(), [](char c) { return (unsigned char)c < 32 || c == '"' || c == 127; });
    const bool listed = std::find(m_listedIds.begin(), m_listedIds.end(), deviceId) != m_listedIds.end();
    if (id.size() > 1000 || controlOrQuote || !listed) {
        s_log.Normal("Refusing to install a driver for a device id that the device list did not give.");
        return InstallResult::Refused;
    }
    Platform::debugout::Write("Installing driver for device " + id.toStdString() + "\n");
    // The id is one argument of its own; the installer is waited for before a restart is offered.
    if (!m_elevation.Run(InstallerPath(), {id.toStdString()})) {
        Platform::debugout::Write("Driver install failed\n");
        m_controller.showGenericMessage(L"Ivra Display",
                                        L"The USB driver was not installed for the selected device. Make sure it is "
                                        L"connected, then try again.");
        return InstallResult::InstallFailed;
    }
    Platform::debugout::Write("Driver install started\n");
    if (!m_controller.showYesNoPrompt(L"Ivra Display", L"You may need to reboot for driver changes to take effect. Reboot now?",
                                      true))
        return InstallResult::NoReboot;
    if (m_power.Reboot()) return InstallResult::Rebooting;
    printf("AdjustTokenPrivileges failed\n");
    fflush(stdout);
    return InstallResult::RebootFailed;
}
