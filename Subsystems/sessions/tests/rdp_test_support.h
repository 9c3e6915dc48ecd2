// Shared pieces of the remote-desktop tests: a fresh root and settings store per test, recording
// doubles of the account services, the controller, the event log and the session delegate, and small
// loopback TCP helpers.
#pragma once

#include "Platform/registry/registry.h"
#include "Platform/registry/tests/registry_test_access.h"
#include "Subsystems/sessions/rdp/Ivra_RDPServices.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Registry.h"
#include "Subsystems/utility/Ivra_WindowsEventLogger.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace RdpTest {

// Waits (generously) until the predicate holds, woken by notify on the condition variable.
template <class Pred>
bool WaitUntil(std::mutex& m, std::condition_variable& cv, Pred pred, int ms = 10000) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
}

class RootFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-rdptest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        std::filesystem::create_directories(m_dir + "/root");
        std::filesystem::create_directories(m_dir + "/run");
        setenv("IVRA_ROOT", (m_dir + "/root").c_str(), 1);
        setenv("IVRA_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
        std::ofstream(m_dir + "/machine-id") << "00112233445566778899aabbccddeeff\n";
        Platform::registry::RegistryTestAccess::SetMachineIdFile(m_dir + "/machine-id");
        const std::wstring log = std::filesystem::path(m_dir + "/test.log").wstring();
        log_enable_all_modules(true);
        log_start(log.c_str(), 2);
        m_settings = std::make_unique<IvraSettingsStore>();
    }
    void TearDown() override {
        m_settings.reset();
        log_stop();
        Platform::registry::RegistryTestAccess::SetMachineIdFile("");
        unsetenv("IVRA_ROOT");
        unsetenv("IVRA_RUNTIME_DIR");
        std::filesystem::remove_all(m_dir);
    }
    // The machine policy's allow list: absent (nullptr) or the given text.
    void SetAllowList(const wchar_t* text) {
        using namespace Ivra::Utility;
        Platform::registry::CreateKey(HKEY_LOCAL_MACHINE, Ivra_WindowsUtil::kPolicyKey);
        if (text)
            ASSERT_EQ(SetStringRegValue(HKEY_LOCAL_MACHINE, Ivra_WindowsUtil::kPolicyKey, L"IPAllowList", text), 0);
        else
            DeleteRegValue(HKEY_LOCAL_MACHINE, Ivra_WindowsUtil::kPolicyKey, L"IPAllowList");
    }
    std::string ReadLog() {
        log_stop();
        std::ifstream f(m_dir + "/test.log", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const std::wstring log = std::filesystem::path(m_dir + "/test.log").wstring();
        log_enable_all_modules(true);
        log_start(log.c_str(), 2);
        return text;
    }
    QString Setting(const char* key) {
        return m_settings->value(IvraSettingsStore::MainStore, QString::fromLatin1(key), QString()).toString();
    }

    std::string m_dir;
    std::unique_ptr<IvraSettingsStore> m_settings;
};

// The account services, scripted per call and recording every call by name.
class RecordingWeb : public Ivra_RDPWebServices {
public:
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::map<std::string, IvraWebResult> results;  // default IWR_OK
    bool verified = true;
    std::string authToken, publicToken = "pub-token";
    uint64_t deviceId = 0, userId = 0;
    bool multipleDisabled = true;
    IvraProxyRouteInfo route;
    std::map<std::pair<int, uint64_t>, std::pair<std::string, uint64_t>> certificates;  // kind, id -> key, owner
    bool blockUnpublish = false;  // UnpublishCurrentDevice waits until released
    std::wstring email, password;

    std::set<std::string> blocked;  // calls that wait until Release

    // What a call answers from now on; the user's threads (a preferences fetch) may be calling meanwhile.
    void SetResult(const std::string& name, IvraWebResult result) {
        std::lock_guard<std::mutex> lock(m);
        results[name] = result;
    }
    IvraWebResult Record(const std::string& name) {
        std::unique_lock<std::mutex> lock(m);
        calls.push_back(name);
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return !blocked.count(name); });
        auto it = results.find(name);
        return it == results.end() ? IWR_OK : it->second;
    }
    int Count(const std::string& name) {
        std::lock_guard<std::mutex> lock(m);
        int n = 0;
        for (auto& c : calls) n += c == name;
        return n;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m);
        blockUnpublish = false;
        blocked.clear();
        cv.notify_all();
    }

    void SetUserCredentials(const std::wstring& e, const std::wstring& p) override {
        Record("SetUserCredentials");
        std::lock_guard<std::mutex> lock(m);
        email = e;
        password = p;
    }
    void SetThisDeviceName(const std::wstring&) override { Record("SetThisDeviceName"); }
    void SetThisDeviceUUID(const std::wstring&) override { Record("SetThisDeviceUUID"); }
    IvraWebResult SignIn() override {
        const IvraWebResult r = Record("SignIn");
        if (r == IWR_OK) {
            std::lock_guard<std::mutex> lock(m);
            authToken = "auth-token-secret";
        }
        return r;
    }
    std::string GetAuthToken() override {
        std::lock_guard<std::mutex> lock(m);
        return authToken;
    }
    std::string GetPublicToken() override { return publicToken; }
    bool IsEmailVerified() override {
        std::lock_guard<std::mutex> lock(m);
        return verified;
    }
    void SetAuthToken(const std::string& token) override {
        Record("SetAuthToken");
        std::lock_guard<std::mutex> lock(m);
        authToken = token;
    }
    IvraWebResult CheckAuthToken() override { return Record("CheckAuthToken"); }
    void SignOut() override { Record("SignOut"); }
    IvraWebResult Deauthorize() override { return Record("Deauthorize"); }
    IvraWebResult CreateAccount(const std::string&, const std::string&, const std::string& vendor) override {
        return Record("CreateAccount:" + vendor);
    }
    bool GetBoolFeatureFlagById(IvraFeatureFlagId id, bool def) override {
        return id == IFF_MULTIPLE_HOST_CONNECTIONS_DISABLED ? multipleDisabled : def;
    }
    IvraWebResult GetPreferences(bool p[3]) override {
        p[0] = false;
        p[1] = true;
        p[2] = true;
        return Record("GetPreferences");
    }
    IvraWebResult FetchDeviceID() override {
        const IvraWebResult r = Record("FetchDeviceID");
        std::lock_guard<std::mutex> lock(m);
        if (r == IWR_OK && deviceId == 0) deviceId = 4242;
        return r;
    }
    uint64_t GetThisDeviceID() override {
        std::lock_guard<std::mutex> lock(m);
        return deviceId;
    }
    uint64_t GetThisUserID() override { return userId; }
    void SetThisDeviceID(uint64_t id) override {
        Record("SetThisDeviceID:" + std::to_string(id));
        std::lock_guard<std::mutex> lock(m);
        deviceId = id;
    }
    IvraWebResult UnpublishCurrentDevice() override {
        const IvraWebResult r = Record("UnpublishCurrentDevice");
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(30), [this] { return !blockUnpublish; });
        return r;
    }
    IvraWebResult PublishCertificate(int kind, uint64_t id, const std::string& key) override {
        const IvraWebResult r = Record("PublishCertificate:" + std::to_string(kind));
        std::lock_guard<std::mutex> lock(m);
        certificates[{kind, id}] = {key, userId};
        return r;
    }
    IvraWebResult FetchCertificate(int kind, uint64_t id, std::string& key, uint64_t& owner) override {
        Record("FetchCertificate:" + std::to_string(kind));
        std::lock_guard<std::mutex> lock(m);
        auto it = certificates.find({kind, id});
        if (it == certificates.end()) return IWR_NOT_FOUND;
        key = it->second.first;
        owner = it->second.second;
        return IWR_OK;
    }
    IvraWebResult DeleteCertificate(int kind, uint64_t id) override {
        return Record("DeleteCertificate:" + std::to_string(kind) + ":" + std::to_string(id));
    }
    bool IsPkiEnabled() override { return false; }
    IvraWebResult GetProxyRouteInfo(const std::string& uuid, uint64_t, IvraProxyRouteInfo& r) override {
        const IvraWebResult result = Record("GetProxyRouteInfo:" + uuid);
        std::lock_guard<std::mutex> lock(m);
        r = route;
        return result;
    }
    std::vector<IvraDevicePublishData> published;
    IvraWebResult PublishCurrentDevice(const IvraDevicePublishData& data) override {
        const IvraWebResult result = Record("PublishCurrentDevice");
        std::lock_guard<std::mutex> lock(m);
        published.push_back(data);
        return result;
    }
    void ResetProxy() override { Record("ResetProxy"); }
    std::atomic<Ivra::Web::Ivra_IDevicePushDelegate*> pushDelegate{nullptr};
    void SetDevicePushDelegate(Ivra::Web::Ivra_IDevicePushDelegate* d) override {
        Record(d ? "SetDevicePushDelegate" : "SetDevicePushDelegate:none");
        pushDelegate.store(d);
    }
};

class RecordingController : public Ivra_RDPControllerInterface {
public:
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::wstring> events;

    void Add(const std::wstring& e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(e);
        cv.notify_all();
    }
    int Count(const std::wstring& e) {
        std::lock_guard<std::mutex> lock(m);
        int n = 0;
        for (auto& x : events) n += x == e;
        return n;
    }
    bool WaitFor(const std::wstring& e, int count = 1, int ms = 10000) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            int n = 0;
            for (auto& x : events) n += x == e;
            return n >= count;
        });
    }

    void desktopConnectError(const std::wstring& message) override { Add(L"error:" + message); }
    void ReportGenericAnalyticEvent(const std::wstring& name) override { Add(L"analytics:" + name); }
    void ReportFileTransferEvent(int32_t kind, const std::wstring& text) override {
        Add(L"fileTransfer:" + std::to_wstring(kind) + L":" + text);
    }
    void ReportProxyConnection(const std::wstring& a, int32_t p) override {
        Add(L"proxy:" + a + L":" + std::to_wstring(p));
    }
    void ReportProxyFailure(const std::wstring& call, int32_t) override { Add(L"proxyFailure:" + call); }
    void thunderboltStatusDetected(bool t, const std::wstring&) override { Add(t ? L"thunderbolt:1" : L"thunderbolt:0"); }
    void sendLoggedIn() override { Add(L"loggedIn"); }
    void sendLoggedOut() override { Add(L"loggedOut"); }
    void sendLoginFailed() override { Add(L"loginFailed"); }
    void sendInternetFailed() override { Add(L"internetFailed"); }
    void sendWaitingForVerification() override { Add(L"waitingForVerification"); }
    void setEmailVerified(bool v) override { Add(v ? L"verified:1" : L"verified:0"); }
    void emitRDPPreferencesReady() override { Add(L"preferencesReady"); }
    void silentSignInSignal() override { Add(L"silentSignIn"); }
};

class RecordingEventLogger : public Ivra::Logger::Ivra_WindowsEventLogger {
public:
    std::mutex m;
    std::vector<std::pair<int, std::wstring>> events;
    bool Open() override { return true; }
    bool WriteEvent(int kind, const std::wstring& text) override {
        std::lock_guard<std::mutex> lock(m);
        events.emplace_back(kind, text);
        return true;
    }
};

// A session delegate that owns the sockets it is given and records every call.
class TestDelegate : public Ivra_RDPSessionDelegate {
public:
    struct Start {
        bool host = false, relayed = false;
        int clientType = 0;
        int socket = -1;
        int64_t remoteDeviceId = 0;
        std::wstring id;
    };
    std::mutex m;
    std::wstring connection;
    std::vector<Start> starts;
    std::vector<std::string> calls;
    bool active = false, connected = false, host = false, client = false;

    ~TestDelegate() override {
        for (auto& s : starts)
            if (s.socket >= 0) close(s.socket);
        if (deleted) deleted->store(true);
    }
    std::wstring connectionId() override {
        std::lock_guard<std::mutex> lock(m);
        return connection;
    }
    void setConnectionId(const std::wstring& id) override {
        std::lock_guard<std::mutex> lock(m);
        connection = id;
    }
    bool isConnectionActive() override {
        std::lock_guard<std::mutex> lock(m);
        return active;
    }
    bool isConnected() override {
        std::lock_guard<std::mutex> lock(m);
        return connected;
    }
    bool hasHostConnection() override {
        std::lock_guard<std::mutex> lock(m);
        return host;
    }
    bool hasClientConnection() override {
        std::lock_guard<std::mutex> lock(m);
        return client;
    }
    bool startHostConnectionChecked(bool relayed, Ivra::Protocol::RDS::Ivra_PKIServiceDelegate*, int socket,
                                    const sockaddr_in&) override {
        std::lock_guard<std::mutex> lock(m);
        starts.push_back({true, relayed, 0, socket, 0, connection});
        active = connected = host = true;
        return true;
    }
    bool startClientConnection(int clientType, bool relayed, int64_t remoteDeviceId, const std::string&,
                               Ivra::Protocol::RDS::Ivra_PKIServiceDelegate*, int socket, const sockaddr_in*) override {
        std::lock_guard<std::mutex> lock(m);
        starts.push_back({false, relayed, clientType, socket, remoteDeviceId, connection});
        active = connected = client = true;
        return true;
    }
    void resetConnectWithCodeState() override { Call("resetConnectWithCodeState"); }
    void setConnectWithCodeTexts(const std::string& a, const std::string& b, bool fileTransferOnly) override {
        Call("setConnectWithCodeTexts(" + a + "," + b + "," + std::to_string(fileTransferOnly) + ")");
    }
    void closeConnection() override {
        Call("closeConnection");
        std::lock_guard<std::mutex> lock(m);
        active = connected = false;
    }
    void stopStream() override { Call("stopStream"); }
    IvraSessionInstance* instance = nullptr;
    IvraSessionInstance* getInstance() override { return instance; }

    // The forwarded requests, recorded as "name(arguments)"; the questions answer from `answers` (by
    // name, 0 when absent) and are recorded as "name()".
    void Call(const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(text);
    }
    std::string LastCall() {
        std::lock_guard<std::mutex> lock(m);
        return calls.empty() ? std::string() : calls.back();
    }
    std::map<std::string, int64_t> answers;
    int64_t Answer(const char* name) {
        Call(std::string(name) + "()");
        std::lock_guard<std::mutex> lock(m);
        auto it = answers.find(name);
        return it == answers.end() ? 0 : it->second;
    }
    static std::string Args(std::initializer_list<double> values) {
        std::ostringstream out;
        bool first = true;
        for (double v : values) {
            out << (first ? "" : ",") << v;
            first = false;
        }
        return out.str();
    }
    // Runs while a forwarded call is in progress (the test of a shut-down under a running call).
    std::function<void()> duringCall;
    std::atomic<bool>* deleted = nullptr;

    void selectDisplayToMirror(int32_t i) override { Call("selectDisplayToMirror(" + Args({double(i)}) + ")"); }
    void changeMirroredDisplay(int32_t i) override { Call("changeMirroredDisplay(" + Args({double(i)}) + ")"); }
    void requestDisplayList() override {
        if (duringCall) duringCall();
        Call("requestDisplayList()");
    }
    int32_t getMirroredDisplay() override { return int32_t(Answer("getMirroredDisplay")); }
    void sendExtendModifyRequest(int32_t a, int32_t b) override {
        Call("sendExtendModifyRequest(" + Args({double(a), double(b)}) + ")");
    }
    void sendPointerEvent(uint32_t t, uint32_t b, double x, double y, uint32_t taps, uint8_t f) override {
        Call("sendPointerEvent(" + Args({double(t), double(b), x, y, double(taps), double(f)}) + ")");
    }
    void sendStylusEvent(uint32_t phase, uint32_t b, double x, double y, double p, double az, double tilt) override {
        Call("sendStylusEvent(" + Args({double(phase), double(b), x, y, p, az, tilt}) + ")");
    }
    void sendKeyEvent(uint8_t key, std::string text, uint8_t f) override {
        Call("sendKeyEvent(" + Args({double(key)}) + "," + text + "," + Args({double(f)}) + ")");
    }
    void sendProtoPacket(uint32_t type, uint32_t subtype, const google::protobuf::MessageLite& message) override {
        Call("sendProtoPacket(" + Args({double(type), double(subtype)}) + "," + message.GetTypeName() + ")");
    }
    void restartStream() override { Call("restartStream()"); }
    void applyAudioSharingSetting() override { Call("applyAudioSharingSetting()"); }
    void modifyConnectionToMirror() override { Call("modifyConnectionToMirror()"); }
    void modifyConnectionToExtend() override { Call("modifyConnectionToExtend()"); }
    void notifyConnectionStarting() override { Call("notifyConnectionStarting()"); }
    void SetClipboardSharingEnabled(bool on) override { Call("SetClipboardSharingEnabled(" + Args({double(on)}) + ")"); }
    void sendKMSStartResponse() override { Call("sendKMSStartResponse()"); }
    void notifyInputDesktopChanged() override { Call("notifyInputDesktopChanged()"); }
    void setSessionLocked(bool on) override { Call("setSessionLocked(" + Args({double(on)}) + ")"); }
    void requestCaptureRestart() override { Call("requestCaptureRestart()"); }
    void setBitRateSteps(Ivra_BitRateSteps* steps) override {
        Call(std::string("setBitRateSteps(") + (steps ? "ladder" : "none") + ")");
    }
    bool isViewerConnectionActive() override { return Answer("isViewerConnectionActive"); }
    bool isViewerMirroring() override { return Answer("isViewerMirroring"); }
    bool isHostMirroring() override { return Answer("isHostMirroring"); }
    bool isConnectWithCodeConnection() override { return Answer("isConnectWithCodeConnection"); }
    bool isProxyConnection() override { return Answer("isProxyConnection"); }
    bool IsDXGIStreamRunning() override { return Answer("IsDXGIStreamRunning"); }
    int32_t getCapturedMonitorIndex() override { return int32_t(Answer("getCapturedMonitorIndex")); }
    int32_t getConnectWithCodeAccessLevel() override { return int32_t(Answer("getConnectWithCodeAccessLevel")); }
    bool isClientConnectionStarted() override { return Answer("isClientConnectionStarted"); }
    bool remoteSupportsKeyUpEvents() override { return Answer("remoteSupportsKeyUpEvents"); }
    bool remoteSupportsCtrlAltDel() override { return Answer("remoteSupportsCtrlAltDel"); }
    bool remoteSupportsIndependentSpecialKeys() override { return Answer("remoteSupportsIndependentSpecialKeys"); }
    bool remoteRequiresFakePortrait() override { return Answer("remoteRequiresFakePortrait"); }
    bool remoteSupportsCursorPackets() override { return Answer("remoteSupportsCursorPackets"); }
    int32_t getRemoteClientType() override { return int32_t(Answer("getRemoteClientType")); }
    bool supportsHiDPI() override { return Answer("supportsHiDPI"); }
    bool remoteSupportsMirroredScreenSwitching() override { return Answer("remoteSupportsMirroredScreenSwitching"); }
    std::wstring getRemoteApplicationVersion() override {
        return std::to_wstring(Answer("getRemoteApplicationVersion"));
    }
};

// A listening loopback socket on a free port.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int backlog = 16, const char* address = "127.0.0.1", int wantedPort = 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        a.sin_port = htons(uint16_t(wantedPort));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        listen(fd, backlog);
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    int Accept(int ms = 10000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A port on loopback where nothing listens (bound, then released).
inline int ClosedPort() {
    Listener l;
    const int port = l.port;
    close(l.fd);
    l.fd = -1;
    return port;
}

inline int ConnectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closed the connection (read gives 0 or a reset) within the time.
inline bool PeerClosed(int fd, int ms = 10000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n <= 0;
}

inline int OpenDescriptorCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

}  // namespace RdpTest
