// The display driver in its driver host: the bus plugs in the display child, the host loads the driver
// on it, a monitor plugged in through the control device appears on the X screen, and it is gone again
// after an unplug, after the bus host is killed and after the display host itself is killed.
#include <gtest/gtest.h>

#include "IvraDisplayDriver/IvraDisplayInterface.h"
#include "IvraDisplayDriver/tests/x_fixture.h"
#include "Platform/devices/devices.h"
#include "Platform/devices/tests/devhost_runner.h"
#include "Platform/sync/sync.h"
#include "Subsystems/utility/Ivra_BusPlugIn.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

namespace dev = Platform::devices;
using display_test::WaitUntil;

namespace {

const char* kDisplayHardwareId = "{b76183fd-b849-41c0-9482-fbeb029eb276}\\ivradisplay";

std::vector<uint8_t> BusRecord(uint32_t serial, bool plugIn) {
    std::vector<uint8_t> r(plugIn ? 8 : 16, 0);
    const uint32_t size = plugIn ? 8 : 16;
    memcpy(r.data(), &size, 4);
    memcpy(r.data() + 4, &serial, 4);
    if (plugIn) {
        for (const char* p = kDisplayHardwareId; *p; ++p) {
            r.push_back(static_cast<uint8_t>(*p));
            r.push_back(0);
        }
        r.insert(r.end(), 4, 0);
    }
    return r;
}

bool BusRequest(bool plugIn) {
    std::vector<dev::DeviceInterface> list;
    if (!dev::ListInterfaces("{457AFC42-8679-4E5B-A04A-946AD6F0DD73}", true, &list) || list.empty()) return false;
    auto h = dev::DeviceHandle::Open(list[0].devicePath, dev::kGenericRead);
    if (!h) return false;
    const std::vector<uint8_t> r = BusRecord(2, plugIn);
    uint32_t bytes = 0;
    return h->IoControl(plugIn ? 0x2A4000 : 0x2A4004, r.data(), static_cast<uint32_t>(r.size()), nullptr, 0, &bytes);
}

std::unique_ptr<dev::DeviceHandle> OpenDisplay(int* error = nullptr) {
    std::vector<dev::DeviceInterface> list;
    if (!dev::ListInterfaces(IvraDisplay::GUID_DEVINTERFACE_IVRA_DISPLAY, true, &list) || list.empty()) {
        if (error) *error = dev::kErrorFileNotFound;
        return nullptr;
    }
    return dev::DeviceHandle::Open(list[0].devicePath, dev::kGenericRead | dev::kGenericWrite, error);
}

bool PlugMonitor(dev::DeviceHandle& h, uint32_t id) {
    uint32_t version = 0, bytes = 0;
    if (!h.IoControl(IvraDisplay::IOCTL_IDD_GET_VERSION, nullptr, 0, &version, 4, &bytes) || version != 4) return false;
    const IvraDisplay::IddPlugInRequest plug{1, id, 1920, 1080};
    return h.IoControl(IvraDisplay::IOCTL_IDD_PLUG_IN_MONITOR, &plug, sizeof plug, nullptr, 0, &bytes);
}

class DisplayHost : public display_test::WideXvfb {
protected:
    bool StartBus() {
        return m_bus.Start(IVRA_DEVHOST_PATH, IVRA_BUS_DRIVER_PATH, "ROOT\\IVRABUS\\0000",
                           {"--child-driver", std::string(kDisplayHardwareId) + "=" + IVRA_DISPLAY_DRIVER_PATH});
    }
    devhost_test::DevHostRunner m_bus;
};

}  // namespace

TEST_F(DisplayHost, BusPlugsTheDisplayChildAndUnplugRemovesItsMonitors) {
    ASSERT_TRUE(StartBus());
    // The main program's bus plug-in, as it plugs in the virtual display.
    ASSERT_TRUE(Ivra::Utility::PlugIvraHardware(Ivra::Utility::IvraBusDeviceDisplay, true));
    auto display = OpenDisplay();
    ASSERT_TRUE(display);
    ASSERT_TRUE(PlugMonitor(*display, 7));
    EXPECT_TRUE(HasMonitor("IVRA-7"));
    EXPECT_EQ(ScreenWidth(), 3840);
    display.reset();
    // Taking the display child off the bus ends its driver host; its monitor goes with it.
    ASSERT_TRUE(Ivra::Utility::PlugIvraHardware(Ivra::Utility::IvraBusDeviceDisplay, false));
    EXPECT_TRUE(WaitUntil([&] { return !HasMonitor("IVRA-7"); }));
    EXPECT_EQ(ScreenWidth(), 1920);
    std::vector<dev::DeviceInterface> list;
    ASSERT_TRUE(dev::ListInterfaces(IvraDisplay::GUID_DEVINTERFACE_IVRA_DISPLAY, true, &list));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(m_bus.Stop());
}

TEST_F(DisplayHost, BusInterfaceOpensOnceAtATime) {
    ASSERT_TRUE(StartBus());
    std::vector<dev::DeviceInterface> list;
    ASSERT_TRUE(dev::ListInterfaces("{457AFC42-8679-4E5B-A04A-946AD6F0DD73}", true, &list));
    ASSERT_EQ(list.size(), 1u);
    auto first = dev::DeviceHandle::Open(list[0].devicePath, dev::kGenericRead);
    ASSERT_TRUE(first);
    int error = 0;
    EXPECT_FALSE(dev::DeviceHandle::Open(list[0].devicePath, dev::kGenericRead, &error));
    EXPECT_EQ(error, dev::kErrorSharingViolation);
    first.reset();
    // Open, send, close, again at once: how the main program uses the bus.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Ivra::Utility::PlugIvraHardware(Ivra::Utility::IvraBusDeviceDisplay, true)) << i;
        ASSERT_TRUE(Ivra::Utility::PlugIvraHardware(Ivra::Utility::IvraBusDeviceDisplay, false)) << i;
    }
}

TEST_F(DisplayHost, KilledBusHostTakesTheDisplayHostAndItsMonitorsAlong) {
    ASSERT_TRUE(StartBus());
    ASSERT_TRUE(BusRequest(true));
    auto display = OpenDisplay();
    ASSERT_TRUE(display);
    ASSERT_TRUE(PlugMonitor(*display, 3));
    ASSERT_TRUE(HasMonitor("IVRA-3"));
    kill(m_bus.Pid(), SIGKILL);
    m_bus.Stop();
    EXPECT_TRUE(WaitUntil([&] { return !HasMonitor("IVRA-3"); }));
    EXPECT_TRUE(WaitUntil([&] { return ScreenWidth() == 1920; }));
}

TEST_F(DisplayHost, KilledDisplayHostLeavesNothingBehind) {
    devhost_test::DevHostRunner host;
    ASSERT_TRUE(host.Start(IVRA_DEVHOST_PATH, IVRA_DISPLAY_DRIVER_PATH, "IVRABUS\\IVRADISPLAY\\02"));
    auto display = OpenDisplay();
    ASSERT_TRUE(display);
    bool existed = true;
    auto cursorEvent =
        Platform::sync::Event::CreateNamed(IvraDisplay::HardwareMouseEventName(4), false, false, &existed);
    ASSERT_TRUE(cursorEvent && !existed);
    ASSERT_TRUE(PlugMonitor(*display, 4));
    ASSERT_TRUE(HasMonitor("IVRA-4"));
    // Wait for the shared texture, so that there is one to leave behind.
    IvraDisplay::IddSharedSurfaceInfo info{};
    ASSERT_TRUE(WaitUntil([&] {
        const IvraDisplay::IddMonitorRequest m{1, 4};
        IvraDisplay::IddFrameStatus status{};
        uint32_t bytes = 0;
        display->IoControl(IvraDisplay::IOCTL_IDD_GET_FRAME_STATUS, &m, sizeof m, &status, sizeof status, &bytes);
        return display->IoControl(IvraDisplay::IOCTL_IDD_GET_SHARED_SURFACE, &m, sizeof m, &info, sizeof info, &bytes);
    }));
    const std::string object = std::string("/dev/shm/ivra.tex.") + info.name;
    struct stat st{};
    ASSERT_EQ(stat(object.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Killed while the caller still holds its handle (a closed last handle would take the monitor away first).
    kill(host.Pid(), SIGKILL);
    host.Stop();
    display.reset();
    EXPECT_TRUE(WaitUntil([&] { return !HasMonitor("IVRA-4"); }));
    EXPECT_TRUE(WaitUntil([&] { return ScreenWidth() == 1920; }));
    EXPECT_TRUE(WaitUntil([&] { return stat(object.c_str(), &st) != 0; }));
}

// Nobody can stream or unplug a monitor once every caller of the display interface has gone, however it
// went: the monitors depart then, and only then.
TEST_F(DisplayHost, MonitorsDepartWhenTheLastCallerIsGone) {
    devhost_test::DevHostRunner host;
    ASSERT_TRUE(host.Start(IVRA_DEVHOST_PATH, IVRA_DISPLAY_DRIVER_PATH, "IVRABUS\\IVRADISPLAY\\02"));
    // Closed: the monitor stays while another caller holds a handle.
    auto first = OpenDisplay();
    auto second = OpenDisplay();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(PlugMonitor(*first, 5));
    ASSERT_TRUE(HasMonitor("IVRA-5"));
    first.reset();
    usleep(300000);
    EXPECT_TRUE(HasMonitor("IVRA-5")) << "a monitor departed while a caller still held the interface";
    second.reset();
    EXPECT_TRUE(WaitUntil([&] { return !HasMonitor("IVRA-5"); })) << "the monitor outlived its last caller";

    // Killed: a caller in a process of its own plugs a monitor in and dies without a word.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        auto h = OpenDisplay();
        const char ok = h && PlugMonitor(*h, 6) ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    ASSERT_EQ(answer, 'y');
    EXPECT_TRUE(WaitUntil([&] { return HasMonitor("IVRA-6"); }));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(WaitUntil([&] { return !HasMonitor("IVRA-6"); })) << "a killed caller's monitor stayed";
    // The driver serves the next caller as before.
    auto next = OpenDisplay();
    ASSERT_TRUE(next);
    EXPECT_TRUE(PlugMonitor(*next, 7));
    EXPECT_TRUE(HasMonitor("IVRA-7"));
    EXPECT_TRUE(host.Stop());
}

TEST_F(DisplayHost, CallerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    devhost_test::DevHostRunner host;
    ASSERT_TRUE(host.Start(IVRA_DEVHOST_PATH, IVRA_DISPLAY_DRIVER_PATH, "IVRABUS\\IVRADISPLAY\\02"));
    std::vector<dev::DeviceInterface> list;
    ASSERT_TRUE(dev::ListInterfaces(IvraDisplay::GUID_DEVINTERFACE_IVRA_DISPLAY, true, &list));
    ASSERT_FALSE(list.empty());
    const std::string folder = dev::DevicesFolder();
    const std::string path = list[0].devicePath.substr(folder.size() + 1);
    const pid_t child = fork();
    if (child == 0) {
        // From inside the devices folder the sockets can be reached; the host itself must turn the caller away.
        if (chdir(folder.c_str()) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        int error = 0;
        auto h = dev::DeviceHandle::Open(path, dev::kGenericRead | dev::kGenericWrite, &error);
        _exit(h ? 1 : (error == dev::kErrorAccessDenied ? 0 : 100 + error));
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(OpenDisplay());  // our own user is let in
}
