// The controller's self-contained notices: the one-time offer of a pen set-up guide when a known drawing
// program runs during a connection, the missing display driver, the failed desktop duplication, and the
// outdated graphics driver. Each notice is described here; the interface's message box shows it.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class IvraControllerPort;

struct StylusApplication {
    const char* file;         // the program's file name, compared exactly
    const char* displayName;
    const char* settingsKey;  // true once the user chose "Don't show again"
    const char* guidePath;    // on the product web site
};
const std::vector<StylusApplication>& StylusApplications();

// A message box as the interface shows it (the fields of its message-box options, in their order).
struct IvraNotice {
    QString title;
    QString text;
    int autoClose = 0;
    int autoCloseSeconds = 0;
    bool framed = true;
    bool showCheckbox = false;
    QString checkboxText;
    QString checkboxSettingKey;
    int position = 0;  // 2: top right
    double opacity = 0.925;
    int screenIndex = 0;
    bool yesNoWithHelp = false;
    QString helpUrl;
};

// The pen tablets of this machine: the tablet database's models (text files of the system's tablet library,
// read directly) matched against the USB and input devices the kernel lists, with the driver each is bound to.
class IvraPenTablets {
public:
    struct Paths {
        std::string database = "/usr/share/libwacom";  // *.tablet files
        std::string usbDevices = "/sys/bus/usb/devices";
        std::string inputDevices = "/sys/class/input";
    };
    struct Model {
        std::string name;
        bool stylus = false;
        bool touch = false;
        struct Match {
            std::string bus;  // "usb", "bluetooth", "i2c", "serial"
            uint16_t vendor = 0;
            uint16_t product = 0;
        };
        std::vector<Match> matches;
    };
    struct Device {
        std::string bus;
        uint16_t vendor = 0;
        uint16_t product = 0;
        std::string kernelName;  // as the kernel names it (input devices), else empty
        std::string driver;      // the tablet-level driver bound to it ("wacom", "hid-generic", ...), empty when none
        std::string modelName;   // from the database; empty for a device it does not know
        bool stylus = false;
        bool known() const { return !modelName.empty(); }
        bool driverBound() const { return !driver.empty(); }
    };
    // Limits of what is read from the database folder.
    static constexpr size_t kMaxDatabaseFiles = 2048;
    static constexpr size_t kMaxDatabaseFileBytes = 64 * 1024;

    IvraPenTablets() = default;
    explicit IvraPenTablets(Paths paths) : m_paths(std::move(paths)) {}

    // The models of the database; a missing folder gives none, an unreadable or garbled file is skipped.
    std::vector<Model> Models() const;
    // One model file's text; nullopt unless it names a device with at least one valid match.
    static std::optional<Model> ParseModel(const std::string& text);
    // The connected devices (USB and input), each once, named from the database where it knows them.
    std::vector<Device> Connected() const;
    // The connected devices the database knows as having a pen.
    std::vector<Device> ConnectedPenTablets() const;
    // The kernel driver that handles tablets of this maker.
    static std::string DriverFor(uint16_t vendor);

private:
    Paths m_paths;
};

class IvraStylusHelp {
public:
    // The state of the remote-desktop capture at the moment of a notice.
    struct Capture {
        bool duplicationRunning = false;
        int capturedMonitorIndex = 0;
    };
    // photoshopFixApplied: true when a Photoshop user configuration holds "UseSystemStylus 0".
    // tablets: where the machine's pen tablets are looked up (the system's folders unless told otherwise).
    IvraStylusHelp(IvraControllerPort& controller, std::function<bool()> photoshopFixApplied,
                   IvraPenTablets tablets = IvraPenTablets{});

    // The stylus offer for a running program of the pending list; none for an unknown name, and for
    // Photoshop while its stylus setting is not applied. When a pen tablet the database knows is connected
    // but no kernel driver has it, the offer also names the tablet and the driver it needs.
    std::optional<IvraNotice> showStylusHelpNotification(const std::wstring& application, const Capture& capture);
    // The message of the graphics-driver dialog, passed on unchanged.
    QString showGPUDriverOutdatedDialog(const QString& message);
    IvraNotice showDisplayDriverNotFoundDialog();
    IvraNotice showUnableToStartDXGINotification();
    // The notice for connected pen tablets that no kernel driver has; none when every known one has its driver.
    std::optional<IvraNotice> showPenTabletDriverNotice();

    // The file names whose offer is still pending: every entry whose settings key is false.
    static std::vector<std::wstring> PendingApplications(const std::function<bool(const char* key)>& shown);

private:
    IvraControllerPort& m_controller;
    std::function<bool()> m_photoshopFixApplied;
    IvraPenTablets m_tablets;
};
