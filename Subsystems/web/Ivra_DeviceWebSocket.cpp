#include "Subsystems/web/Ivra_DeviceWebSocket.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_Time.h"

#include <cpprest/json.h>

#include <chrono>
#include <cinttypes>
#include <cstdlib>

namespace json = web::json;

int64_t IvraWebClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}


namespace Ivra::Web {

namespace {
const Ivra::Logger::UnitLog kLog(L"Ivra_DeviceWebSocket");
constexpr const wchar_t* kFnConnect = L"Ivra::Web::Ivra_DeviceWebSocket::Connect";
constexpr const wchar_t* kFnDisconnect = L"Ivra::Web::Ivra_DeviceWebSocket::Disconnect";
constexpr const wchar_t* kFnGoOffline = L"Ivra::Web::Ivra_DeviceWebSocket::GoOffline";
constexpr const wchar_t* kFnProxy = L"Ivra::Web::Ivra_DeviceWebSocket::GetProxyRouteInfo";
constexpr const wchar_t* kFnReceive = L"Ivra::Web::Ivra_DeviceWebSocket::ReceiveThread";
constexpr const wchar_t* kFnProcess = L"Ivra::Web::Ivra_DeviceWebSocket::ProcessMessage";
constexpr const wchar_t* kFnSend = L"Ivra::Web::Ivra_DeviceWebSocket::SendThread";
constexpr const wchar_t* kFnProxyJoin = L"Ivra::Web::Ivra_DeviceWebSocket::ParseProxyJoinPayload";
constexpr const wchar_t* kFnMissing = L"Ivra::Web::Ivra_DeviceWebSocket::HandleMissingStateResponseMessage";

// What the log shows of a frame (command and size) and of a payload (its size).
std::wstring Shown(const std::string& frame) { return Utf8ToWide(FrameSummary(frame)); }
std::wstring Size(const std::string& payload) { return std::to_wstring(payload.size()) + L" bytes"; }

bool ParseUnsigned(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0) return false;
    *value = v;
    return true;
}
}  // namespace

Ivra_DeviceWebSocket::Ivra_DeviceWebSocket() = default;

Ivra_DeviceWebSocket::~Ivra_DeviceWebSocket() {
    Disconnect();
    // Nothing may run on the threads once the members go: close the transport (a pending receive fails),
    // stop the send thread, wake a proxy-route waiter, then wait for both threads without a limit.
    m_transport.CloseConnection();
    m_proxyJoinEvent.Set();
    std::lock_guard<std::mutex> connect(m_connectMutex);
    StopSendThread();
    if (m_receiveThreadId.load() != std::this_thread::get_id()) m_receiveThread.WaitForFinish(Platform::sync::kInfinite);
    SetDevicePushDelegate(nullptr);
}

std::shared_ptr<Platform::sync::Event> Ivra_DeviceWebSocket::StopEvent() {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    return m_stopEvent;
}

void Ivra_DeviceWebSocket::StopSendThread() {
    const std::shared_ptr<Platform::sync::Event> stop = StopEvent();
    if (stop) stop->Set();
    if (m_sendThread.IsRunning()) {
        if (!stop) {
            // A send thread always has a stop event; this cannot happen, but never wait forever on it.
            m_sendThread.WaitForFinish(kCloseWaitMs);
        } else {
            m_sendThread.WaitForFinish(Platform::sync::kInfinite);
        }
    }
}

bool Ivra_DeviceWebSocket::Connect(const std::wstring& baseUrl, const std::wstring& path, const std::wstring& authToken,
                                   const std::wstring& userAgent) {
    std::lock_guard<std::mutex> connect(m_connectMutex);
    m_presenceSent.store(false);
    if (m_transport.IsConnected()) return true;
    // The threads of an earlier connection end first: its receive thread has seen the transport close,
    // its send thread leaves on its stop event. Then this connection gets threads of its own.
    StopSendThread();
    if (m_receiveThreadId.load() != std::this_thread::get_id()) m_receiveThread.WaitForFinish(Platform::sync::kInfinite);
    if (!m_transport.Connect(baseUrl, path, authToken, userAgent)) {
        debug_print(kFnConnect, __LINE__, L"Web socket connection failed\n");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopEvent = std::make_shared<Platform::sync::Event>(true, false);
        m_sendQueue.SetStopEvent(m_stopEvent.get());
    }
    m_connectTimeMs.store(IvraWebClockMs());

    kLog.Normal(L"Starting Web Socket Sender Thread");
    m_sendQueue.WithItemsLocked([](std::deque<std::string>& items) { items.clear(); });
    m_sendThread.CreateThread([this] { SendThread(); });

    std::string replay;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        replay.swap(m_lastPublished);
    }
    if (!m_published.load()) {
        GoOffline();
    } else if (!replay.empty()) {
        kLog.Normal(L"Republishing last device data");
        PublishDevice(replay);
    }
    Ping();
    kLog.Normal(L"Starting Web Socket Receiver Thread");
    m_receiveThread.CreateThread([this] { ReceiveThread(); });
    return true;
}

void Ivra_DeviceWebSocket::Disconnect() {
    if (m_transport.IsConnected() && !m_disconnecting.exchange(true)) {
        Queue("CLOSE");
        // On the receive thread no CLOSE can arrive meanwhile: no wait there.
        if (m_receiveThreadId.load() != std::this_thread::get_id()) m_closeEvent.Wait(kCloseWaitMs);
        m_transport.CloseConnection();
        m_closeEvent.Reset();
        if (const auto stop = StopEvent()) stop->Set();  // kept alive until the send thread has left its wait
        const uint64_t minutes = uint64_t((IvraWebClockMs() - m_connectTimeMs.load()) / 60000);
        m_disconnecting.store(false);
        kLog.Normal(L"Web Socket Closed, connected for %" PRIu64 " minutes", minutes);
        debug_print(kFnDisconnect, __LINE__, L"Web Socket Closed, connected for %" PRIu64 " minutes\n", minutes);
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lastPublished.clear();
    }
    m_presenceSent.store(false);
    m_pendingStateId.store(0);
}

void Ivra_DeviceWebSocket::PublishDevice(const std::string& deviceJson) {
    bool unchanged;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        unchanged = m_published.load() && deviceJson == m_lastPublished;
    }
    if (m_disconnecting.load() || unchanged) {
        kLog.Detailed(L"Skipping device publish because no changes detected.");
        if (IvraWebClockMs() - m_lastPingMs.load() > kPingIntervalMs) Ping();
        return;
    }
    const std::string frame = "ONLINE " + std::to_string(uint64_t(IvraWebClockMs())) + " " + deviceJson;
    kLog.Normal(L"Pushing Publish Data to Web Socket: [%ls]", Shown(frame).c_str());
    Queue(frame);
    m_presenceSent.store(true);
    m_published.store(true);
    std::lock_guard<std::mutex> lock(m_lock);
    m_lastPublished = deviceJson;
}

void Ivra_DeviceWebSocket::GoOffline() {
    const bool connected = m_transport.IsConnected();
    const bool notDisconnecting = !m_disconnecting.load();
    const bool online = m_published.load() || !m_presenceSent.load();
    if (!connected || !notDisconnecting || !online) {
        kLog.Normal(L"Ignoring Offline Command.  Is Connected = %d Not Disconnecting = %d Is Online = %d", connected ? 1 : 0,
                    notDisconnecting ? 1 : 0, online ? 1 : 0);
        debug_print(kFnGoOffline, __LINE__,
                    L"Ignoring Offline Command.  Is Connected = %d Not Disconnecting = %d Is Online = %d\n",
                    connected ? 1 : 0, notDisconnecting ? 1 : 0, online ? 1 : 0);
        return;
    }
    m_published.store(false);
    kLog.Normal(L"Web Socket Going Offline");
    Queue("ONLINECLIENT " + std::to_string(uint64_t(IvraWebClockMs())));
    m_presenceSent.store(true);
    m_pendingStateId.store(0);
}

void Ivra_DeviceWebSocket::Ping() {
    if (!m_presenceSent.load() || m_disconnecting.load()) return;
    const int64_t now = IvraWebClockMs();
    m_lastPingMs.store(now);
    Queue("PING " + std::to_string(uint64_t(now)));
}

void Ivra_DeviceWebSocket::HandleMissingStateResponseMessage() {
    kLog.Normal(L"Never received a response to our last STATE message, sending another STATE message anyway...");
    debug_print(kFnMissing, __LINE__,
                L"Never received a response to our last STATE message, sending another STATE message anyway...\n");
}

std::string Ivra_DeviceWebSocket::BuildConnectionStateJson(const IvraConnectionStateData& s) {
    json::value o = json::value::object();  // keys kept in ascending order
    o["myrole"] = json::value::string(WideToUtf8(s.m_myRole));
    o["type"] = json::value::string(WideToUtf8(s.m_type));
    o["myemail"] = json::value::string(WideToUtf8(s.m_myEmail));
    o["localos"] = json::value::string(WideToUtf8(s.m_localOS));
    o["localres"] = json::value::string(WideToUtf8(s.m_localRes));
    o["remoteos"] = json::value::string(WideToUtf8(s.m_remoteOS));
    o["remoteres"] = json::value::string(WideToUtf8(s.m_remoteRes));
    o["proto"] = json::value::string(WideToUtf8(s.m_proto));
    o["proxy"] = json::value::string(WideToUtf8(s.m_proxy));
    o["myunix"] = json::value::number(s.m_myUnix);
    o["startunix"] = json::value::number(s.m_startUnix);
    o["durationsec"] = json::value::number(s.m_durationSec);
    o["sentbytes"] = json::value::number(s.m_sentBytes);
    o["recvbytes"] = json::value::number(s.m_recvBytes);
    o["sentpackets"] = json::value::number(s.m_sentPackets);
    o["recvpackets"] = json::value::number(s.m_recvPackets);
    o["rttdelayms"] = json::value::number(s.m_rttDelayMs);
    o["rttvariancems"] = json::value::number(s.m_rttVarianceMs);
    return o.serialize();
}

void Ivra_DeviceWebSocket::ReportState(const IvraConnectionStateData& state) {
    if (m_disconnecting.load()) return;
    if (m_pendingStateId.load() != 0) HandleMissingStateResponseMessage();
    const std::string body = BuildConnectionStateJson(state);
    const uint64_t id = uint64_t(IvraWebClockMs());
    m_pendingStateId.store(id);
    const std::string frame = "STATE " + std::to_string(id) + " " + body;
    kLog.Detailed(L"Reporting State Message to Web Socket: [%ls]", Shown(frame).c_str());
    Queue(frame);
}

IvraWebResult Ivra_DeviceWebSocket::GetProxyRouteInfo(const std::string& targetUuid, uint64_t targetUserId,
                                                      IvraProxyRouteInfo& route) {
    if (!m_transport.IsConnected()) {
        kLog.Normal(L"Attempted to request proxy route information on a non-connected web socket!");
        return IWR_BAD_PARAMETER;
    }
    std::lock_guard<std::mutex> one(m_proxyRequestMutex);
    json::value o = json::value::object();
    std::string widened;  // each byte as one character
    for (unsigned char c : targetUuid) widened += (c < 0x80) ? std::string(1, char(c)) : WideToUtf8(std::wstring(1, wchar_t(c)));
    o["targetDeviceUUID"] = json::value::string(widened);
    if (targetUserId != 0) o["targetUserID"] = json::value::number(targetUserId);
    const std::wstring zone = GetUtcOffsetText();
    o["timezone"] = json::value::string(WideToUtf8(zone));
    kLog.Detailed(L"Proxy time zone '%ls'", zone.c_str());
    const std::string frame = "PROXYSTART " + std::to_string(uint64_t(IvraWebClockMs())) + " " + o.serialize();
    kLog.Detailed(L"Sending Proxy Route Request [%ls]", Shown(frame).c_str());
    debug_print(kFnProxy, __LINE__, L"Sending Proxy Route Request Start\n");
    ResetProxyRoute();
    m_waitingForProxyJoin.store(true);
    Queue(frame);
    IvraWebResult result = IWR_NET_ERROR;
    const int32_t wait = m_proxyJoinEvent.Wait(kProxyJoinWaitMs);
    if (wait == Platform::sync::kWaitTimeout) {
        kLog.Normal(L"Timeout while waiting for PROXY JOIN response to PROXY START");
        debug_print(kFnProxy, __LINE__, L"Timeout while waiting for PROXY JOIN response to PROXY START\n");
    } else if (wait != Platform::sync::kWaitObject0) {
        kLog.Normal(L"Abnormal failure while waiting for PROXY JOIN response to PROXY START: 0x%08X", unsigned(wait));
        debug_print(kFnProxy, __LINE__, L"Abnormal failure while waiting for PROXY JOIN response to PROXY START: 0x%08X\n",
                    unsigned(wait));
    } else {
        IvraProxyRouteInfo stored;
        if (GetStoredProxyRoute(stored) == IWR_PROXY_REQUEST_WAITING) {
            route.m_address = stored.m_address;
            route.m_port = stored.m_port;
            result = IWR_OK;
        }
        ResetProxyRoute();
    }
    m_waitingForProxyJoin.store(false);
    return result;
}

IvraWebResult Ivra_DeviceWebSocket::GetStoredProxyRoute(IvraProxyRouteInfo& route) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_route.m_address.empty() || m_route.m_port == 0) return IWR_OK;
    route = m_route;
    return IWR_PROXY_REQUEST_WAITING;
}

void Ivra_DeviceWebSocket::ResetProxyRoute() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_route.m_address.clear();
    m_route.m_port = 0;
    m_proxyJoinEvent.Reset();
}

void Ivra_DeviceWebSocket::SendFileTransferStart(const std::string& myRole, int64_t sourceFileId,
                                                 const std::string& receiverDeviceId, const std::string& senderDeviceId,
                                                 const std::string& proxyIpAddress, int64_t bytes) {
    // Members in this order; each text is escaped as a JSON string so no value can change the object.
    auto quoted = [](const std::string& text) { return json::value::string(text).serialize(); };
    const std::string body = "{\"myrole\":" + quoted(myRole) + ",\"source_file_id\":" + std::to_string(sourceFileId) +
                             ",\"receiver_device_id\":" + quoted(receiverDeviceId) +
                             ",\"sender_device_id\":" + quoted(senderDeviceId) +
                             ",\"proxy_ip_address\":" + quoted(proxyIpAddress) + ",\"bytes\":" + std::to_string(bytes) + "}";
    Queue("FTSTART " + std::to_string(uint64_t(IvraWebClockMs())) + " " + body);
}

bool Ivra_DeviceWebSocket::GetFileTransferPermission(int32_t& limitBps, std::wstring& message) {
    if (m_ftAllowed.load()) {
        limitBps = m_ftLimitBps.load();
        message.clear();
        return true;
    }
    limitBps = -1;
    std::lock_guard<std::mutex> lock(m_lock);
    message = m_ftMessage;
    return false;
}

void Ivra_DeviceWebSocket::SetDeviceUUID(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (uuid != m_ownUuid) m_ownUuid = uuid;
}

void Ivra_DeviceWebSocket::GetDeviceList(std::vector<IvraWebDevice>& devices) {
    std::lock_guard<std::mutex> lock(m_lock);
    devices = m_devices;
}

void Ivra_DeviceWebSocket::ReceiveThread() {
    m_receiveThreadId.store(std::this_thread::get_id());
    kLog.Normal(L"Starting Receive Thread");
    while (m_transport.IsConnected()) {
        std::string message;
        if (m_transport.Receive(message)) {
            if (kLog.Enabled(2)) kLog.Detailed(L"Received Web Socket Message: [%ls]", Shown(message).c_str());
            std::string command, argument, payload;
            if (ParseMessage(message, command, argument, payload)) {
                ProcessMessage(command, argument, payload);
            } else {
                kLog.Normal(L"Unable to parse incoming message [%ls]", Shown(message).c_str());
            }
        } else if (!m_transport.IsConnected()) {
            const uint64_t minutes = uint64_t((IvraWebClockMs() - m_connectTimeMs.load()) / 60000);
            kLog.Normal(L"Implied Web Socket Close due to error on Receive, connected for %" PRIu64 " minutes", minutes);
            debug_print(kFnReceive, __LINE__,
                        L"Implied Web Socket Close due to error on Receive, connected for %" PRIu64 " minutes\n", minutes);
        }
    }
    kLog.Normal(L"Exiting Receive Thread");
    m_receiveThreadId.store(std::thread::id());
}

void Ivra_DeviceWebSocket::SendThread() {
    kLog.Normal(L"Starting Send Thread");
    while (m_transport.IsConnected()) {
        std::string frame;
        if (m_sendQueue.WaitAndPop(frame) != 1) break;
        if (kLog.Enabled(2)) kLog.Detailed(L"Sending message on Web Socket [%ls]", Shown(frame).c_str());
        if (!m_transport.Send(frame)) {
            const std::wstring text = m_transport.GetLastErrorText();
            kLog.Normal(L"Error sending web socket data: [%ls]", text.c_str());
            debug_print(kFnSend, __LINE__, L"Error sending web socket data: [%ls]\n", text.c_str());
        }
    }
    kLog.Normal(L"Exiting Send Thread");
}

bool Ivra_DeviceWebSocket::ParseMessage(const std::string& frame, std::string& command, std::string& argument,
                                        std::string& payload) {
    const size_t first = frame.find(' ');
    if (first == std::string::npos) return false;
    command = frame.substr(0, first);
    const size_t second = frame.find(' ', first + 1);
    if (second == std::string::npos) {
        argument = frame.substr(first + 1);
        payload.clear();
    } else {
        argument = frame.substr(first + 1, second - first - 1);
        payload = frame.substr(second + 1);
    }
    return true;
}

void Ivra_DeviceWebSocket::ProcessMessage(const std::string& command, const std::string& argument,
                                          const std::string& payload) {
    if (kLog.Enabled(2)) {
        kLog.Detailed(L"ProcessMessage(%ls, %ls, %ls)", Shown(command).c_str(), Size(argument).c_str(),
                      Size(payload).c_str());
    }
    if (command == "PING" && !m_disconnecting.load()) {
        Queue("PONG " + argument);
    } else if (command == "PONG") {
        uint64_t sent = 0;
        if (!ParseUnsigned(argument, &sent)) {
            kLog.Normal(L"Dropping a PONG whose argument is not a number");
            return;
        }
        kLog.Detailed(L"PONG response from services took %llu ms", (unsigned long long)(uint64_t(IvraWebClockMs()) - sent));
    } else if (command == "DEVICES") {
        std::vector<IvraWebDevice> devices;
        ParseDeviceList(payload, devices);
        CallDelegate([&devices](Ivra_IDevicePushDelegate& d) { d.OnDeviceListReceived(devices); });
        std::lock_guard<std::mutex> lock(m_lock);
        m_devices = std::move(devices);
    } else if (command == "PROXYJOIN") {
        ParseProxyJoinPayload(payload);
    } else if (command == "CLOSE") {
        m_closeEvent.Set();
        Disconnect();
    } else if (command == "ERROR") {
        kLog.Normal(L"Received ERROR Message from web socket: [%ls]", Size(payload).c_str());
        debug_print(kFnProcess, __LINE__, L"Received ERROR Message from web socket: [%ls]\n", Size(payload).c_str());
        Disconnect();
    } else if (command == "STATEOK") {
        uint64_t id = 0;
        if (!ParseUnsigned(argument, &id)) {
            kLog.Normal(L"Dropping a STATEOK whose argument is not a number");
            return;
        }
        const uint64_t expected = m_pendingStateId.load();
        if (id == expected) {
            kLog.Detailed(L"Got good STATEOK response to the last STATE message.");
        } else {
            kLog.Normal(L"Got invalid response to STATEOK message.  Expected ID %llu but got %llu",
                        (unsigned long long)expected, (unsigned long long)id);
            debug_print(kFnProcess, __LINE__, L"Got invalid response to STATEOK message.  Expected ID %llu but got %llu\n",
                        (unsigned long long)expected, (unsigned long long)id);
        }
        m_pendingStateId.store(0);
    } else if (command == "FTREPLY") {
        ParseFileTransferReply(payload);
    } else {
        kLog.Normal(L"Received unknown command [%ls] from web sockets with payload = [%ls]\n", Shown(command).c_str(),
                    Size(payload).c_str());
        debug_print(kFnProcess, __LINE__, L"Received unknown command [%ls] from web sockets with payload = [%ls]\n",
                    Shown(command).c_str(), Size(payload).c_str());
    }
}

namespace {
void ExtractDeviceFeatures(const json::array& features, IvraWebDevice& d) {
    kLog.Detailed(L"    ExtractDeviceFeatures");
    d.m_extend = d.m_udpRaw = d.m_udpRelayNoTcp = d.m_noScreen = d.m_files = d.m_filesCwc = d.m_kms = false;
    if (features.size() == 0) kLog.Detailed(L"      No device features supported!");
    for (const json::value& f : features) {
        const std::string word = f.as_string();  // a non-string raises the JSON error of the caller
        const std::wstring w = Utf8ToWide(word);
        kLog.Detailed(L"      < Found support for %ls feature in device data!", w.c_str());
        if (word == "extend") d.m_extend = true;
        else if (word == "udpraw") d.m_udpRaw = true;
        else if (word == "udprelaynotcp") d.m_udpRelayNoTcp = true;
        else if (word == "noscreen") d.m_noScreen = true;
        else if (word == "files") d.m_files = true;
        else if (word == "filescwc") d.m_filesCwc = true;
        else if (word == "kms") d.m_kms = true;
        else kLog.Detailed(L"      < Support for %ls feature in device data was unhandled!", w.c_str());
    }
}

std::wstring OptionalText(const json::value& o, const char* key) {
    return o.has_string_field(key) ? Utf8ToWide(o.at(key).as_string()) : std::wstring();
}
}  // namespace

void Ivra_DeviceWebSocket::ParseDeviceList(const std::string& payload, std::vector<IvraWebDevice>& devices) {
    devices.clear();
    json::value list;
    try {
        list = json::value::parse(payload);
        if (!list.is_array()) throw json::json_exception("the device list is not an array");
    } catch (const std::exception& e) {
        kLog.Normal(L"Exception thrown parsing JSON device list: %s", e.what());
        kLog.Detailed(L"  Found %zu devices.", devices.size());
        return;
    }
    kLog.Detailed(L"  Devices in response: %zu", list.as_array().size());
    std::string own;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        own = m_ownUuid;
    }
    int index = 0;
    for (const json::value& element : list.as_array()) {
        ++index;
        kLog.Detailed(L"  Device #%d", index);
        // A malformed element is skipped; the devices after it are kept.
        try {
            if (!element.is_object() || !element.has_object_field("server_info")) continue;
            const std::string uuid = element.at("device_uuid").as_string();
            if (uuid == own) continue;
            IvraWebDevice d;
            d.m_name = Utf8ToWide(element.at("device_name").as_string());
            d.m_uuid = uuid;
            if (element.has_field("device_id") && element.at("device_id").is_integer()) {
                d.m_deviceId = int64_t(int32_t(element.at("device_id").as_number().to_int64()));
            }
            d.m_deviceType = OptionalText(element, "device_type");
            d.m_deviceOS = OptionalText(element, "device_os");
            d.m_publicToken = element.at("public_token").as_string();
            const json::value& info = element.at("server_info");
            d.m_publicPort = info.at("public_port").as_integer();
            d.m_internalPort = info.at("internal_port").as_integer();
            d.m_ipv4 = OptionalText(info, "ipv4");
            d.m_ipv6 = OptionalText(info, "ipv6");
            d.m_publicIP = OptionalText(info, "public_ip");
            if (info.has_array_field("addresses")) {
                for (const json::value& a : info.at("addresses").as_array()) d.m_addresses.insert(Utf8ToWide(a.as_string()));
            }
            d.m_supportsProxies = info.at("supports_proxies").as_bool();
            kLog.Detailed(L"    < deviceType '%ls'", d.m_deviceType.c_str());
            kLog.Detailed(L"    < deviceOS '%ls'", d.m_deviceOS.c_str());
            kLog.Detailed(L"    < public_port %d", d.m_publicPort);
            kLog.Detailed(L"    < internal_port %d", d.m_internalPort);
            kLog.Detailed(L"    < ipv4 %ls", d.m_ipv4.c_str());
            kLog.Detailed(L"    < ipv6 %ls", d.m_ipv6.c_str());
            kLog.Detailed(L"    < public_ip %ls", d.m_publicIP.c_str());
            kLog.Detailed(L"    < supports_proxies %c", d.m_supportsProxies ? 'Y' : 'N');
            if (info.has_array_field("features")) ExtractDeviceFeatures(info.at("features").as_array(), d);
            kLog.Detailed(L"  Adding device to rdpDeviceData list.");
            devices.push_back(std::move(d));
        } catch (const std::exception& e) {
            kLog.Normal(L"Exception thrown parsing JSON device list: %s (device #%d skipped)", e.what(), index);
        }
    }
    kLog.Detailed(L"  Found %zu devices.", devices.size());
}

void Ivra_DeviceWebSocket::ParseProxyJoinPayload(const std::string& payload) {
    kLog.Normal(L"Parsing PROXY JOIN Message: [%ls]", Size(payload).c_str());
    debug_print(kFnProxyJoin, __LINE__, L"Parsing PROXY JOIN Message: [%ls]\n", Size(payload).c_str());
    IvraProxyRouteInfo route;
    try {
        const json::value o = json::value::parse(payload);
        if (!o.is_object()) throw json::json_exception("not an object");
        auto present = [&](const char* key) { return o.has_field(key) && !o.at(key).is_null(); };
        if (present("ipv4")) {
            route.m_address = Utf8ToWide(o.at("ipv4").as_string());
            kLog.Normal(L"  Got TCP proxy address '%ls'", route.m_address.c_str());
        }
        if (present("port")) {
            route.m_port = o.at("port").as_integer();
            kLog.Normal(L"  Got TCP proxy port %d", route.m_port);
        }
        if (present("sender")) {
            route.m_senderDeviceId = uint64_t(int64_t(o.at("sender").as_integer()));
            kLog.Normal(L"  Got TCP proxy sender device ID %llu", (unsigned long long)route.m_senderDeviceId);
        }
        if (present("receiver")) {
            route.m_receiverDeviceId = uint64_t(int64_t(o.at("receiver").as_integer()));
            kLog.Normal(L"  Got TCP proxy receiver device ID %llu", (unsigned long long)route.m_receiverDeviceId);
        }
    } catch (const std::exception& e) {
        kLog.Normal(L"Dropping a PROXY JOIN message that could not be read: %s", e.what());
        return;
    }
    if (route.m_address.empty() || route.m_port == 0) return;
    kLog.Normal(L"Have remote's TCP proxy address and port from web server.");
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_route = route;
    }
    if (!m_waitingForProxyJoin.load()) {
        CallDelegate([&route](Ivra_IDevicePushDelegate& d) { d.OnProxyJoinReceived(route); });
    }
    m_proxyJoinEvent.Set();
}

void Ivra_DeviceWebSocket::ParseFileTransferReply(const std::string& payload) {
    int32_t limit = 0;
    bool allowed = true;
    std::wstring message;
    try {
        const json::value o = json::value::parse(payload);
        if (!o.is_object()) throw json::json_exception("not an object");
        auto present = [&](const char* key) { return o.has_field(key) && !o.at(key).is_null(); };
        if (present("limitbps")) limit = o.at("limitbps").as_integer();
        if (present("allow")) allowed = o.at("allow").as_bool();
        if (present("message")) message = Utf8ToWide(o.at("message").as_string());
    } catch (const std::exception& e) {
        kLog.Normal(L"Dropping a file-transfer reply that could not be read: %s", e.what());
        return;
    }
    m_ftLimitBps.store(limit);
    m_ftAllowed.store(allowed);
    std::lock_guard<std::mutex> lock(m_lock);
    m_ftMessage = message;
}

}  // namespace Ivra::Web
