#include "Platform/devices/devices.h"
#include "Platform/devices/tests/devhost_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace Platform::devices;

namespace {

constexpr const char* kGuid = "{3C0F2D54-1A6B-4E55-9D1E-7A1B2C3D4E5F}";
constexpr uint32_t kEcho = CtlCode(0x22, 1, kMethodBuffered, kFileReadData);
constexpr uint32_t kWrite = CtlCode(0x22, 2, kMethodBuffered, kFileWriteData);
constexpr uint32_t kBad = CtlCode(0x22, 3, kMethodBuffered, kFileAnyAccess);

class DevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-devt-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("IVRA_RUNTIME_DIR", (m_dir + "/rt").c_str(), 1);
    }
    void TearDown() override {
        m_host.Stop();
        unsetenv("IVRA_RUNTIME_DIR");
        fs::remove_all(m_dir);
    }
    void StartHost(std::vector<std::string> extra = {}) {
        extra.push_back("--param");
        extra.push_back(std::string("guid=") + kGuid);
        ASSERT_TRUE(m_host.Start(IVRA_DEVHOST_PATH, IVRA_ECHO_DRIVER_PATH, "ROOT\\ECHO\\0000", extra));
    }
    std::string DevicePath() {
        std::vector<DeviceInterface> list;
        EXPECT_TRUE(ListInterfaces(kGuid, true, &list));
        return list.empty() ? std::string() : list[0].devicePath;
    }
    std::string m_dir;
    devhost_test::DevHostRunner m_host;
};

// The runtime folder is private to its owner: a caller of another user reaches the devices folder
// through its working folder, entered before it leaves root.
bool EnterAsNobody() {
    return chdir(DevicesFolder().c_str()) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}
std::string RelativeToDevices(const std::string& devicePath) {
    return devicePath.substr(DevicesFolder().size() + 1);
}

}  // namespace

TEST_F(DevicesTest, NodesAreRecordedListedAndRemoved) {
    DeviceNode a;
    a.instanceId = "USB\\VID_05AC&PID_12A8\\0001";
    a.hardwareIds = {"USB\\VID_05AC&PID_12A8"};
    a.description = "Tablet";
    ASSERT_TRUE(AddDeviceNode(a));
    DeviceNode b = a;
    b.instanceId = "ROOT\\SYSTEM\\0001";
    ASSERT_TRUE(AddDeviceNode(b));
    EXPECT_EQ(ListDeviceNodes().size(), 2u);
    auto usb = ListDeviceNodes("USB");
    ASSERT_EQ(usb.size(), 1u);
    EXPECT_EQ(usb[0].instanceId, a.instanceId);
    EXPECT_EQ(usb[0].hardwareIds, a.hardwareIds);
    EXPECT_EQ(usb[0].description, "Tablet");
    DeviceNode bad = a;
    bad.description = "two\nlines";
    int error = 0;
    EXPECT_FALSE(AddDeviceNode(bad, &error));
    EXPECT_EQ(error, kErrorInvalidParameter);
    EXPECT_TRUE(RemoveDeviceNode(a.instanceId));
    EXPECT_FALSE(FindDeviceNode(a.instanceId).has_value());
    EXPECT_FALSE(RemoveDeviceNode(a.instanceId));
}

TEST_F(DevicesTest, ControlRequestsReachTheDriverAndComeBack) {
    StartHost();
    const std::string path = DevicePath();
    ASSERT_FALSE(path.empty());
    auto node = FindDeviceNode("ROOT\\ECHO\\0000");
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->driver, IVRA_ECHO_DRIVER_PATH);

    int error = -1;
    auto handle = DeviceHandle::Open(path, kGenericRead, &error);
    ASSERT_NE(handle, nullptr) << error;
    const uint8_t in[] = {1, 2, 3, 4, 5};
    uint8_t out[8] = {};
    uint32_t bytes = 0;
    ASSERT_TRUE(handle->IoControl(kEcho, in, sizeof in, out, sizeof out, &bytes, &error));
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{5, 4, 3, 2, 1}));

    // Too little output room, a failed request, and a code that needs write access on a read handle.
    EXPECT_FALSE(handle->IoControl(kEcho, in, sizeof in, out, 2, &bytes, &error));
    EXPECT_EQ(error, kErrorInsufficientBuffer);
    EXPECT_FALSE(handle->IoControl(kBad, nullptr, 0, nullptr, 0, &bytes, &error));
    EXPECT_EQ(error, kErrorInvalidParameter);
    EXPECT_EQ(handle->LastStatus(), kStatusInvalidParameter);
    EXPECT_FALSE(handle->IoControl(kWrite, nullptr, 0, out, 1, &bytes, &error));
    EXPECT_EQ(error, kErrorAccessDenied);
    auto writer = DeviceHandle::Open(path, kGenericRead | kGenericWrite, &error);
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(writer->IoControl(kWrite, nullptr, 0, out, 1, &bytes, &error));
    EXPECT_EQ(out[0], 'w');

    // The host's shutdown ends open handles and removes its records.
    handle.reset();
    EXPECT_TRUE(m_host.Stop());
    EXPECT_FALSE(writer->IoControl(kEcho, in, sizeof in, out, sizeof out, &bytes, &error, 5000));
    EXPECT_TRUE(DevicePath().empty());
    EXPECT_FALSE(FindDeviceNode("ROOT\\ECHO\\0000").has_value());
    EXPECT_EQ(DeviceHandle::Open(path, kGenericRead, &error), nullptr);
    EXPECT_EQ(error, kErrorFileNotFound);
}

TEST_F(DevicesTest, CallerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    StartHost();
    const std::string path = DevicePath();
    ASSERT_FALSE(path.empty());
    const std::string relative = RelativeToDevices(path);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The sockets' folder is open for searching; the host itself must turn the caller away.
        if (!EnterAsNobody()) _exit(10);
        int error = 0;
        auto h = DeviceHandle::Open(relative, kGenericRead, &error);
        _exit(h ? 11 : (error == kErrorAccessDenied ? 0 : 12));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DevicesTest, AllowedUserIsServed) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    StartHost({"--allow-uid", "65534"});
    const std::string path = DevicePath();
    const std::string relative = RelativeToDevices(path);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!EnterAsNobody()) _exit(10);
        int error = 0;
        auto h = DeviceHandle::Open(relative, kGenericRead, &error);
        if (!h) _exit(20 + (error & 0x3F));
        const uint8_t in[] = {7, 8};
        uint8_t out[2] = {};
        uint32_t bytes = 0;
        _exit(h->IoControl(kEcho, in, 2, out, 2, &bytes, &error) && out[0] == 8 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
