#include "Platform/devices/devices.h"
#include "Platform/devices/tests/devhost_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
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
// Runs fn in a child that entered the devices folder as nobody: the child's exit status (10 when it
// could not become nobody), -1 when it did not end normally.
int ExitStatusAsNobody(const std::function<int()>& fn) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) _exit(EnterAsNobody() ? fn() : 10);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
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

TEST_F(DevicesTest, ClassDevicesAndRestartsAreRecorded) {
    DeviceNode phone;
    phone.instanceId = "USB\\VID_18D1&PID_4EE1\\0A1B";
    phone.classGuid = "{EEC5AD98-8080-425F-922A-DABF3DE3F69A}";
    ASSERT_TRUE(AddDeviceNode(phone));
    DeviceNode gone = phone;
    gone.instanceId = "USB\\VID_18D1&PID_4EE1\\0A1C";
    gone.present = false;
    ASSERT_TRUE(AddDeviceNode(gone));
    DeviceNode other = phone;
    other.instanceId = "USB\\VID_046D&PID_C52B\\1";
    other.classGuid.clear();
    ASSERT_TRUE(AddDeviceNode(other));

    // Only present nodes of the class, whatever the case of the class text.
    auto wpd = ListClassDevices("{eec5ad98-8080-425f-922a-dabf3de3f69a}");
    ASSERT_EQ(wpd.size(), 1u);
    EXPECT_EQ(wpd[0].instanceId, phone.instanceId);
    EXPECT_EQ(wpd[0].restarts, 0u);
    ASSERT_TRUE(RestartDeviceNode(phone.instanceId));
    ASSERT_TRUE(RestartDeviceNode(phone.instanceId));
    EXPECT_EQ(FindDeviceNode(phone.instanceId)->restarts, 2u);
    EXPECT_EQ(FindDeviceNode(phone.instanceId)->classGuid, phone.classGuid);
    int error = 0;
    EXPECT_FALSE(RestartDeviceNode("USB\\NONE\\1", &error));
    EXPECT_EQ(error, kErrorFileNotFound);
}

TEST_F(DevicesTest, ControlDevicesComeAndGoWhileTheHostRuns) {
    StartHost({"--param", "control=IvraTestControl"});
    const std::string control = DosDevicePath("\\\\.\\IvraTestControl");
    ASSERT_FALSE(control.empty());
    EXPECT_EQ(control, DosDevicePath("IvraTestControl"));
    EXPECT_EQ(control, DosDevicePath("\\\\.\\ivratestcontrol"));
    EXPECT_TRUE(DosDevicePath("\\\\.\\..\\x").empty());
    EXPECT_TRUE(DosDevicePath("a/b").empty());
    const uint32_t kAsk = CtlCode(0x22, 1, kMethodBuffered, kFileAnyAccess);
    const uint32_t kDelete = CtlCode(0x22, 4, kMethodBuffered, kFileAnyAccess);
    const uint32_t kCreate = CtlCode(0x22, 5, kMethodBuffered, kFileAnyAccess);
    int error = -1;
    auto c = DeviceHandle::Open(control, kGenericRead | kGenericWrite, &error);
    ASSERT_NE(c, nullptr) << error;
    uint8_t out[5] = {};
    uint32_t bytes = 0;
    ASSERT_TRUE(c->IoControl(kAsk, nullptr, 0, out, sizeof out, &bytes, &error));
    EXPECT_EQ(out[0], 'c');
    // Not exclusive: a second handle opens beside the first.
    EXPECT_NE(DeviceHandle::Open(control, kGenericRead, &error), nullptr);

    // The driver deletes it while a handle is still open: no new handle, and the open one is told.
    auto itf = DeviceHandle::Open(DevicePath(), kGenericRead, &error);
    ASSERT_NE(itf, nullptr);
    ASSERT_TRUE(itf->IoControl(kDelete, nullptr, 0, nullptr, 0, &bytes, &error)) << error;
    EXPECT_EQ(DeviceHandle::Open(control, kGenericRead, &error), nullptr);
    EXPECT_EQ(error, kErrorFileNotFound);
    EXPECT_FALSE(c->IoControl(kAsk, nullptr, 0, out, sizeof out, &bytes, &error));
    EXPECT_EQ(c->LastStatus(), kStatusNoSuchDevice);

    // Created again, it is served again, under a new id.
    ASSERT_TRUE(itf->IoControl(kCreate, nullptr, 0, nullptr, 0, &bytes, &error)) << error;
    uint32_t firstId = 0;
    std::memcpy(&firstId, out + 1, 4);
    auto again = DeviceHandle::Open(control, kGenericRead, &error);
    ASSERT_NE(again, nullptr) << error;
    ASSERT_TRUE(again->IoControl(kAsk, nullptr, 0, out, sizeof out, &bytes, &error));
    uint32_t secondId = 0;
    std::memcpy(&secondId, out + 1, 4);
    EXPECT_NE(firstId, secondId);

    // A second host cannot take a name that a live host serves.
    devhost_test::DevHostRunner other;
    EXPECT_FALSE(other.Start(IVRA_DEVHOST_PATH, IVRA_ECHO_DRIVER_PATH, "ROOT\\ECHO\\0001",
                             {"--param", "control=IvraTestControl", "--param", "guid={3C0F2D54-1A6B-4E55-9D1E-7A1B2C3D4E60}"}));

    // The host's end removes it; a host killed outright leaves a record that leads nowhere.
    itf.reset();
    again.reset();
    c.reset();
    EXPECT_TRUE(m_host.Stop());
    EXPECT_FALSE(fs::exists(control));
    StartHost({"--param", "control=IvraTestControl"});
    kill(m_host.Pid(), SIGKILL);
    m_host.Stop();
    EXPECT_EQ(DeviceHandle::Open(control, kGenericRead, &error), nullptr);
    EXPECT_EQ(error, kErrorDeviceNotConnected);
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
    // The sockets' folder is open for searching; the host itself must turn the caller away.
    EXPECT_EQ(ExitStatusAsNobody([&] {
                  int error = 0;
                  auto h = DeviceHandle::Open(relative, kGenericRead, &error);
                  return h ? 11 : (error == kErrorAccessDenied ? 0 : 12);
              }),
              0);
}

TEST_F(DevicesTest, AllowedUserIsServed) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    StartHost({"--allow-uid", "65534"});
    const std::string path = DevicePath();
    const std::string relative = RelativeToDevices(path);
    EXPECT_EQ(ExitStatusAsNobody([&] {
                  int error = 0;
                  auto h = DeviceHandle::Open(relative, kGenericRead, &error);
                  if (!h) return 20 + (error & 0x3F);
                  const uint8_t in[] = {7, 8};
                  uint8_t out[2] = {};
                  uint32_t bytes = 0;
                  return h->IoControl(kEcho, in, 2, out, 2, &bytes, &error) && out[0] == 8 ? 0 : 13;
              }),
              0);
}

namespace {

// A host that speaks the wire by hand, to be late, oversized or deaf on purpose.
class ScriptedHost {
public:
    explicit ScriptedHost(const std::string& socketPath) {
        m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        m_ok = m_listen >= 0 && bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               listen(m_listen, 4) == 0;
    }
    ~ScriptedHost() {
        if (m_thread.joinable()) m_thread.join();
        if (m_listen >= 0) close(m_listen);
    }
    bool Ok() const { return m_ok; }
    // Accepts one client, answers its open and runs the script on the connection.
    void Serve(std::function<void(int fd)> script) {
        m_thread = std::thread([this, script] {
            const int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) return;
            wire::OpenRequest open{};
            const wire::OpenReply reply{kStatusSuccess};
            if (wire::ReadAll(fd, &open, sizeof open, 10000) && wire::WriteAll(fd, &reply, sizeof reply)) script(fd);
            close(fd);
        });
    }

private:
    int m_listen = -1;
    bool m_ok = false;
    std::thread m_thread;
};

bool ReadRequest(int fd, std::vector<uint8_t>* in = nullptr) {
    wire::ControlRequest request{};
    if (!wire::ReadAll(fd, &request, sizeof request, 10000)) return false;
    std::vector<uint8_t> bytes(request.inSize);
    if (request.inSize && !wire::ReadAll(fd, bytes.data(), bytes.size(), 10000)) return false;
    if (in) *in = std::move(bytes);
    return true;
}
bool Reply(int fd, const std::string& out) {
    const wire::ControlReply reply{kStatusSuccess, static_cast<uint32_t>(out.size())};
    return wire::WriteAll(fd, &reply, sizeof reply) && wire::WriteAll(fd, out.data(), out.size());
}

// After a broken-off exchange the handle never reads a reply meant for another request.
TEST_F(DevicesTest, LateOrOversizedReplyGivesUpTheHandle) {
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    struct Case {
        const char* what;
        std::function<void(int)> script;
        int firstError;
    };
    const Case cases[] = {
        {"late reply",
         [&gate](int fd) {
             ReadRequest(fd);
             uint8_t second[sizeof(wire::ControlRequest)];
             // Answers the first request only once the client gave up on it; then waits for what follows.
             char c;
             if (read(gate[0], &c, 1) != 1) return;
             Reply(fd, "stale");
             wire::ReadAll(fd, second, sizeof second, 3000);
             Reply(fd, "fresh");
         },
         kErrorTimeout},
        {"oversized reply",
         [](int fd) {
             ReadRequest(fd);
             Reply(fd, std::string(64, 'x'));
             uint8_t second[sizeof(wire::ControlRequest)];
             wire::ReadAll(fd, second, sizeof second, 3000);
             Reply(fd, "fresh");
         },
         kErrorGenFailure},
    };
    for (const Case& c : cases) {
        const std::string socketPath = m_dir + "/scripted.sock";
        unlink(socketPath.c_str());
        ScriptedHost host(socketPath);
        ASSERT_TRUE(host.Ok());
        const std::string path = RegisterInterface(kGuid, std::string("ROOT\\SCRIPTED\\") + c.what, socketPath);
        host.Serve(c.script);
        int error = 0;
        auto handle = DeviceHandle::Open(path, kGenericRead | kGenericWrite, &error);
        ASSERT_TRUE(handle) << c.what << " " << error;
        char out[16] = {};
        uint32_t got = 0;
        const uint32_t timeoutMs = std::string(c.what) == "late reply" ? 100 : 10000;
        EXPECT_FALSE(handle->IoControl(kEcho, "a", 1, out, 8, &got, &error, timeoutMs)) << c.what;
        EXPECT_EQ(error, c.firstError) << c.what;
        ASSERT_EQ(write(gate[1], "g", 1), 1);  // now the host answers the first request
        EXPECT_FALSE(handle->IoControl(kEcho, "b", 1, out, 8, &got, &error, 10000)) << c.what;
        EXPECT_EQ(error, kErrorDeviceNotConnected) << c.what;
        EXPECT_NE(std::string(out, got), "stale") << c.what;
        handle.reset();
        UnregisterInterface(path);
    }
    close(gate[0]);
    close(gate[1]);
}

// A host that takes no more bytes does not hold a sender for ever.
TEST_F(DevicesTest, SendToADeafHostTimesOut) {
    const std::string socketPath = m_dir + "/deaf.sock";
    // Closed after the host has ended (declared first), so its thread never reads a closed descriptor.
    struct Pipe {
        int fd[2] = {-1, -1};
        ~Pipe() {
            for (int f : fd)
                if (f >= 0) close(f);
        }
    } finishedPipe;
    ASSERT_EQ(pipe(finishedPipe.fd), 0);
    int* finished = finishedPipe.fd;
    ScriptedHost host(socketPath);
    ASSERT_TRUE(host.Ok());
    const std::string path = RegisterInterface(kGuid, "ROOT\\DEAF\\0000", socketPath);
    host.Serve([&](int) {
        char c;
        (void)!read(finished[0], &c, 1);  // reads nothing until the client is done
    });
    int error = 0;
    auto handle = DeviceHandle::Open(path, kGenericRead | kGenericWrite, &error);
    ASSERT_TRUE(handle);
    const std::vector<uint8_t> big(8u * 1024 * 1024, 0x5A);
    uint32_t got = 0;
    EXPECT_FALSE(handle->IoControl(kWrite, big.data(), static_cast<uint32_t>(big.size()), nullptr, 0, &got, &error,
                                   200));
    EXPECT_EQ(error, kErrorTimeout);
    EXPECT_FALSE(handle->IoControl(kEcho, "a", 1, nullptr, 0, &got, &error, 200));
    EXPECT_EQ(error, kErrorDeviceNotConnected);
    ASSERT_EQ(write(finished[1], "x", 1), 1);
}

}  // namespace
