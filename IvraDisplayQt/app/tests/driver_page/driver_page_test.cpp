// The Android driver page end to end below the QML: the page's filter box lists the bus's devices through
// the bridge (each row keeps its device id), and "Install USB Driver" on a chosen row runs the driver
// installer of the build for that row's device id; its failure is told to the user, with no restart
// offered. The elevation runs the installer directly (no polkit agent answers here).
#include "IvraDisplayQt/app/IvraAndroidDriverPage.h"
#include "IvraDisplayQt/app/IvraDisplayQt.h"
#include "IvraDisplayQt/services/IvraElevation.h"
#include "Platform/paths/paths.h"
#include "Platform/process/process.h"
#include "Subsystems/IvraUI/UISignalsBridge.h"
#include "Subsystems/IvraUI/UiSignals.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QQmlEngine>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

class Bus final : public Platform::usb::Backend {
public:
    std::vector<Platform::usb::DeviceInfo> devices;
    bool list(std::vector<Platform::usb::DeviceInfo>& out) override {
        out = devices;
        return true;
    }
    std::unique_ptr<Platform::usb::DeviceHandle> open(const Platform::usb::DeviceInfo&, int* error) override {
        if (error) *error = Platform::usb::kErrorNotFound;
        return nullptr;
    }
};

// Runs the program as it is and waits for it, as pkexec does once the user agreed.
class DirectElevation final : public IvraElevation {
public:
    std::vector<std::vector<std::string>> runs;
    int lastCode = -1;
    bool Start(const std::string&, const std::vector<std::string>&) override { return false; }
    bool Run(const std::string& program, const std::vector<std::string>& arguments) override {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        runs.push_back(argv);
        const pid_t pid = Platform::process::Spawn(program, argv);
        return pid > 0 && Platform::process::WaitForExit(pid, 120000, &lastCode) && lastCode == 0;
    }
};

class Messages final : public IvraMessagePort {
public:
    std::vector<std::string> warnings, questions;
    void showWarning(const QString&, const QString& text) override { warnings.push_back(text.toStdString()); }
    bool askYesNo(const QString&, const QString& text, const QString&, const QString&) override {
        questions.push_back(text.toStdString());
        return false;
    }
};

class Power final : public IvraPowerControl {
public:
    int reboots = 0;
    bool Reboot() override { return ++reboots, false; }
};

Platform::usb::DeviceInfo Device(uint16_t vendor, uint16_t product, const char* maker, const char* name, const char* serial) {
    Platform::usb::DeviceInfo d;
    d.vendorId = vendor;
    d.productId = product;
    d.manufacturer = maker;
    d.product = name;
    d.serial = serial;
    return d;
}

}  // namespace

TEST(AndroidDriverPage, TheChosenRowsDeviceGetsTheInstallerAndItsFailureIsTold) {
    Bus bus;
    bus.devices = {Device(0x18D1, 0x4EE7, "Google", "Pixel 7", "28A1B"), Device(0x046D, 0xC077, "Logitech", "Mouse", "")};
    bus.devices[1].portPath = "1-4";
    DirectElevation elevation;
    Messages messages;
    Power power;
    bool exited = false;
    UISignalsBridge bridge(nullptr, 0);
    QQmlEngine engine;
    bridge.initializeQmlContext(&engine);
    IvraAndroidDriverPage page(*UiSignals::instance(), messages, elevation, power, &bus, [&] { exited = true; });

    // The page's check box, on at start: only makers of Android devices; off: every device.
    bridge.androidFilterCheckedChanged(true);
    EXPECT_EQ(bridge.androidDevices(), QStringList{"Google Pixel 7"});
    bridge.androidFilterCheckedChanged(false);
    EXPECT_EQ(bridge.androidDevices(), (QStringList{"Google Pixel 7", "Logitech Mouse"}));

    // The second row chosen: its device id, not its text, reaches the installer, as one argument.
    bridge.setSelectedAndroidDevice("Logitech Mouse");
    bridge.androidUSBButtonClicked();
    ASSERT_EQ(elevation.runs.size(), 1u);
    EXPECT_EQ(elevation.runs[0][0], Platform::paths::RealPath(IVRA_DRIVER_INSTALLER_PATH));
    EXPECT_EQ(elevation.runs[0], (std::vector<std::string>{elevation.runs[0][0], "USB\\VID_046D&PID_C077\\1-4"}));
    // The machine's bus has no such device: the installer says so and fails, and the user is told.
    EXPECT_EQ(elevation.lastCode, 1);
    ASSERT_EQ(messages.warnings.size(), 1u);
    EXPECT_NE(messages.warnings[0].find("was not installed"), std::string::npos) << messages.warnings[0];
    EXPECT_TRUE(messages.questions.empty()) << "no restart offered after a failed install";
    EXPECT_EQ(power.reboots, 0);
    EXPECT_FALSE(exited);

    // A text that no row has is refused before anything runs.
    bridge.setSelectedAndroidDevice("Someone's phone");
    bridge.androidUSBButtonClicked();
    EXPECT_EQ(elevation.runs.size(), 1u);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
