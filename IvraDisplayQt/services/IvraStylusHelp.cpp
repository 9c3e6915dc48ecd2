#include "IvraDisplayQt/services/IvraStylusHelp.h"

#include "IvraDisplayQt/services/IvraControllerPort.h"
#include "IvraDisplayQt/services/IvraUpdates.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

namespace fs = std::filesystem;

namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};

// Entries looked at in one sysfs folder, at most.
constexpr size_t kMaxFolderEntries = 4096;

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A whole small file, or nullopt when it cannot be read or is larger than limit.
std::optional<std::string> ReadBounded(const fs::path& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    if (got > limit || in.bad()) return std::nullopt;
    text.resize(got);
    return text;
}

// A 16-bit number in hex digits ("056a"; leading zeros as in "004f3" allowed; "0x056A" not).
std::optional<uint16_t> ParseHex16(const std::string& text) {
    const std::string t = Trim(text);
    if (t.empty() || t.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    if (v > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(v);
}

std::optional<uint16_t> ReadHexFile(const fs::path& path) {
    auto text = ReadBounded(path, 64);
    return text ? ParseHex16(*text) : std::nullopt;
}

// The name of the driver bound to a sysfs device folder (the last part of its "driver" link), or empty.
std::string DriverOf(const fs::path& device) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(device / "driver", ec);
    return ec ? std::string() : target.filename().string();
}

// The folder's entries, by name, at most kMaxFolderEntries; none when it cannot be listed.
std::vector<fs::path> ListFolder(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end && out.size() < kMaxFolderEntries; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

// A HID device folder of the kernel: "BBBB:VVVV:PPPP.NNNN".
bool IsHidDeviceName(const std::string& n) {
    if (n.size() < 16 || n[4] != ':' || n[9] != ':' || n[14] != '.') return false;
    return ParseHex16(n.substr(0, 4)) && ParseHex16(n.substr(5, 4)) && ParseHex16(n.substr(10, 4));
}

std::string BusName(uint16_t bustype) {
    switch (bustype) {
        case 0x03: return "usb";
        case 0x05: return "bluetooth";
        case 0x18: return "i2c";
        default: return {};
    }
}

bool IsTrue(const std::string& v) { return v == "true" || v == "1"; }
}  // namespace

std::optional<IvraPenTablets::Model> IvraPenTablets::ParseModel(const std::string& text) {
    if (text.find('\0') != std::string::npos) return std::nullopt;
    Model m;
    std::string section;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[') {
            if (line.back() != ']') return std::nullopt;
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || section.empty()) return std::nullopt;  // not a key file
        const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (section == "Device" && key == "Name") {
            m.name = value;
        } else if (section == "Device" && key == "DeviceMatch") {
            size_t p = 0;
            while (p <= value.size()) {
                size_t q = value.find(';', p);
                if (q == std::string::npos) q = value.size();
                std::string entry = Trim(value.substr(p, q - p));
                p = q + 1;
                std::replace(entry.begin(), entry.end(), '|', ':');
                // bus:vendor:product, then an optional kernel name
                const size_t a = entry.find(':');
                const size_t b = a == std::string::npos ? a : entry.find(':', a + 1);
                if (b == std::string::npos) continue;  // "generic" and the like
                const size_t c = entry.find(':', b + 1);
                const auto vendor = ParseHex16(entry.substr(a + 1, b - a - 1));
                const auto product = ParseHex16(entry.substr(b + 1, c == std::string::npos ? c : c - b - 1));
                const std::string bus = entry.substr(0, a);
                if (!vendor || !product || bus.empty()) continue;
                m.matches.push_back({bus, *vendor, *product});
            }
        } else if (section == "Features" && key == "Stylus") {
            m.stylus = IsTrue(value);
        } else if (section == "Features" && key == "Touch") {
            m.touch = IsTrue(value);
        }
    }
    if (m.name.empty() || m.matches.empty()) return std::nullopt;
    return m;
}

std::vector<IvraPenTablets::Model> IvraPenTablets::Models() const {
    std::vector<Model> out;
    size_t files = 0;
    for (const fs::path& f : ListFolder(m_paths.database)) {
        if (f.extension() != ".tablet") continue;
        if (++files > kMaxDatabaseFiles) {
            s_log.Normal("Tablet database: more than %zu files, the rest not read", kMaxDatabaseFiles);
            break;
        }
        std::error_code ec;
        if (!fs::is_regular_file(f, ec)) continue;
        const auto text = ReadBounded(f, kMaxDatabaseFileBytes);
        auto model = text ? ParseModel(*text) : std::nullopt;
        if (!model) {
            s_log.Normal("Tablet database: skipping unreadable file %s", f.filename().string().c_str());
            continue;
        }
        out.push_back(std::move(*model));
    }
    return out;
}

std::vector<IvraPenTablets::Device> IvraPenTablets::Connected() const {
    std::vector<Device> devices;
    std::map<std::tuple<std::string, uint16_t, uint16_t>, size_t> index;
    auto add = [&](const std::string& bus, uint16_t vendor, uint16_t product, const std::string& kernelName,
                   const std::string& driver) {
        const auto key = std::make_tuple(bus, vendor, product);
        auto it = index.find(key);
        if (it == index.end()) {
            index.emplace(key, devices.size());
            devices.push_back({bus, vendor, product, kernelName, driver, {}, false});
            return;
        }
        Device& d = devices[it->second];
        if (d.driver.empty()) d.driver = driver;
        if (d.kernelName.empty()) d.kernelName = kernelName;
    };

    // USB devices: the tablet-level driver sits on a HID device under one of the interfaces; a driver bound
    // to the interface itself counts unless it is only the generic USB HID transport.
    for (const fs::path& dev : ListFolder(m_paths.usbDevices)) {
        const auto vendor = ReadHexFile(dev / "idVendor");
        const auto product = ReadHexFile(dev / "idProduct");
        if (!vendor || !product) continue;
        const std::string prefix = dev.filename().string() + ":";
        std::string driver;
        for (const fs::path& iface : ListFolder(dev)) {
            if (!driver.empty()) break;
            if (iface.filename().string().rfind(prefix, 0) != 0) continue;
            for (const fs::path& hid : ListFolder(iface))
                if (driver.empty() && IsHidDeviceName(hid.filename().string())) driver = DriverOf(hid);
            if (driver.empty()) {
                const std::string own = DriverOf(iface);
                if (own != "usbhid" && own != "usbfs") driver = own;
            }
        }
        add("usb", *vendor, *product, {}, driver);
    }

    // Input devices (also those on Bluetooth and I2C): the driver of the device they belong to.
    for (const fs::path& in : ListFolder(m_paths.inputDevices)) {
        const std::string n = in.filename().string();
        if (n.rfind("input", 0) != 0) continue;
        const auto bustype = ReadHexFile(in / "id" / "bustype");
        const auto vendor = ReadHexFile(in / "id" / "vendor");
        const auto product = ReadHexFile(in / "id" / "product");
        if (!bustype || !vendor || !product) continue;
        const std::string bus = BusName(*bustype);
        if (bus.empty()) continue;
        const auto name = ReadBounded(in / "name", 256);
        add(bus, *vendor, *product, name ? Trim(*name) : std::string(), DriverOf(in / "device"));
    }

    if (devices.empty()) return devices;
    const std::vector<Model> models = Models();
    for (Device& d : devices)
        for (const Model& m : models) {
            if (!d.modelName.empty()) break;
            for (const Model::Match& x : m.matches)
                if (x.bus == d.bus && x.vendor == d.vendor && x.product == d.product) {
                    d.modelName = m.name;
                    d.stylus = m.stylus;
                    break;
                }
        }
    return devices;
}

std::vector<IvraPenTablets::Device> IvraPenTablets::ConnectedPenTablets() const {
    std::vector<Device> out;
    for (Device& d : Connected())
        if (d.known() && d.stylus) out.push_back(std::move(d));
    return out;
}

std::string IvraPenTablets::DriverFor(uint16_t vendor) { return vendor == 0x056a ? "wacom" : "hid-generic"; }

namespace {
// The first connected pen tablet without its driver, if any.
std::optional<IvraPenTablets::Device> TabletWithoutDriver(const IvraPenTablets& tablets) {
    for (IvraPenTablets::Device& d : tablets.ConnectedPenTablets())
        if (!d.driverBound()) return std::move(d);
    return std::nullopt;
}
}  // namespace

const std::vector<StylusApplication>& StylusApplications() {
    static const std::vector<StylusApplication> apps = {
        {"Photoshop.exe", "Adobe Photoshop", "shownPhotoshopStylusHelpNotification",
         "/help-center/ivra-windows-stylus-guide-for-photoshop"},
        {"krita.exe", "Krita", "shownKritaStylusHelpNotification", "/help-center/ivra-windows-stylus-guide-for-krita"},
        {"ZBrush.exe", "ZBrush", "shownZBrushStylusHelpNotification", "/help-center/ivra-windows-stylus-guide-for-zbrush"},
        {"CLIPStudioPaint.exe", "Clip Studio Paint", "shownClipStudioPaintStylusHelpNotification",
         "/help-center/ivra-windows-stylus-guide-for-clip-studio-paint"},
        {"drawpile.exe", "Drawpile", "shownDrawpileStylusHelpNotification",
         "/help-center/ivra-windows-stylus-guide-for-drawpile"},
    };
    return apps;
}

IvraStylusHelp::IvraStylusHelp(IvraControllerPort& controller, std::function<bool()> photoshopFixApplied,
                               IvraPenTablets tablets)
    : m_controller(controller), m_photoshopFixApplied(std::move(photoshopFixApplied)), m_tablets(std::move(tablets)) {}

std::vector<std::wstring> IvraStylusHelp::PendingApplications(const std::function<bool(const char* key)>& shown) {
    std::vector<std::wstring> out;
    for (const StylusApplication& a : StylusApplications())
        if (!shown(a.settingsKey)) out.push_back(Utf8ToWide(a.file));
    return out;
}

std::optional<IvraNotice> IvraStylusHelp::showStylusHelpNotification(const std::wstring& application, const Capture& capture) {
    if (application == L"Photoshop.exe" && m_photoshopFixApplied && !m_photoshopFixApplied()) return std::nullopt;
    const std::string file = WideToUtf8(application);
    s_log.Normal("Showing Stylus Help Notification [%s]", file.c_str());
    const StylusApplication* app = nullptr;
    for (const StylusApplication& a : StylusApplications())
        if (file == a.file) app = &a;
    if (!app) return std::nullopt;
    IvraNotice n;
    n.title = "Ivra Display Help";
    n.text = QString("We notice you are using Ivra Display with ") + app->displayName +
             " for the first time.  Would you like to view a guide to ensure your Ivra Stylus is set up properly?";
    n.showCheckbox = true;
    n.checkboxText = "Don't show again";
    n.checkboxSettingKey = app->settingsKey;
    n.position = capture.duplicationRunning ? 2 : 0;
    n.screenIndex = capture.duplicationRunning ? capture.capturedMonitorIndex : 0;
    n.yesNoWithHelp = true;
    n.helpUrl = QString::fromStdWString(IvraUpdateUrls::ProductPage(Utf8ToWide(app->guidePath)));
    if (const auto tablet = TabletWithoutDriver(m_tablets)) {
        const std::string driver = IvraPenTablets::DriverFor(tablet->vendor);
        s_log.Normal("Pen tablet %s is connected without a driver; naming the %s driver", tablet->modelName.c_str(),
                     driver.c_str());
        n.text += QString("  Your ") + QString::fromStdString(tablet->modelName) +
                  " is connected, but the kernel's " + QString::fromStdString(driver) +
                  " driver does not have it, so its pen will not work until that driver is loaded.";
    }
    m_controller.reportGenericAnalyticEvent(L"Showing Stylus Help Notification: " + application);
    return n;
}

QString IvraStylusHelp::showGPUDriverOutdatedDialog(const QString& message) {
    s_log.Normal("Showing Dialog for outdated GPU driver version");
    m_controller.reportGenericAnalyticEvent(L"Showing Dialog for outdated GPU driver version");
    return message;
}

IvraNotice IvraStylusHelp::showDisplayDriverNotFoundDialog() {
    s_log.Normal("Showing unable to find Display Driver");
    IvraNotice n;
    n.title = "Ivra Display Error";
    n.text = "Ivra Display Driver was not found.  Please try reinstalling or contacting support.";
    return n;
}

IvraNotice IvraStylusHelp::showUnableToStartDXGINotification() {
    s_log.Normal("Showing unable to start DXGI Notification");
    IvraNotice n;
    n.title = "Ivra Display Help";
    n.text = "Unable to start duplication process.  This can be caused by invalid windows settings for the Ivra "
             "application.  Would you like to view a guide on how to solve this issue?";
    n.yesNoWithHelp = true;
    n.helpUrl = QString::fromStdWString(IvraUpdateUrls::ProductPage(L"/help-center/mirror-pc-with-multiple-gpus-help-guide"));
    m_controller.reportGenericAnalyticEvent(L"Showing unable to start DXGI notification");
    return n;
}

std::optional<IvraNotice> IvraStylusHelp::showPenTabletDriverNotice() {
    const auto tablet = TabletWithoutDriver(m_tablets);
    if (!tablet) return std::nullopt;
    const std::string driver = IvraPenTablets::DriverFor(tablet->vendor);
    s_log.Normal("Showing pen tablet driver notice [%s, %s]", tablet->modelName.c_str(), driver.c_str());
    IvraNotice n;
    n.title = "Ivra Display Help";
    n.text = QString("The pen tablet ") + QString::fromStdString(tablet->modelName) +
             " is connected, but no driver of the kernel has it.  Load the kernel's " + QString::fromStdString(driver) +
             " driver or reconnect the tablet so that its pen works.";
    m_controller.reportGenericAnalyticEvent(L"Showing pen tablet driver notice");
    return n;
}
