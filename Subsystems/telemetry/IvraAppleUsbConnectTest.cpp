#include "Subsystems/telemetry/IvraAppleUsbConnectTest.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Ivra::Diagnostics {

namespace {

// The request template, line by line; "%MESSAGE%" and the Connect lines are filled in per request.
std::string Body(const char* messageType, const std::string& connectLines) {
    const char* const head[] = {
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
        "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">",
        "<plist version=\"1.0\">",
        "  <dict>",
        "    <key>BundleID</key>",
        "    <string>com.zaltor.ivra</string>",
        "    <key>ClientVersionString</key>",
        "    <string>1.4.0</string>",
        "    <key>MessageType</key>",
    };
    std::string body;
    for (const char* line : head) body += std::string(line) + "\r\n";
    body += std::string("    <string>") + messageType + "</string>\r\n";
    body += connectLines;
    body += "    <key>ProgName</key>\r\n    <string>libusbmuxd</string>\r\n  </dict>\r\n</plist>\r\n";
    return body;
}

std::wstring Num(int64_t v) { return std::to_wstring(v); }

// The open socket of one exchange, closed on every path.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) close(fd);
    }
};

void SetSocketTimeouts(int socket, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The multiplexer's address as a socket address; false when the text is none.
bool ParseAddress(const std::string& address, sockaddr_storage* out, socklen_t* length, int* family) {
    std::memset(out, 0, sizeof *out);
    if (address.rfind("unix:", 0) == 0) {
        const std::string path = address.substr(5);
        auto* un = reinterpret_cast<sockaddr_un*>(out);
        if (path.empty() || path.size() >= sizeof un->sun_path) return false;
        un->sun_family = AF_UNIX;
        std::memcpy(un->sun_path, path.c_str(), path.size());
        *length = sizeof(sockaddr_un);
        *family = AF_UNIX;
        return true;
    }
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    char* end = nullptr;
    const long port = std::strtol(address.c_str() + colon + 1, &end, 10);
    if (!end || *end || port <= 0 || port > 65535) return false;
    if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &in->sin_addr) != 1) return false;
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    *length = sizeof(sockaddr_in);
    *family = AF_INET;
    return true;
}

// Opens one exchange: the socket, its entry, its time-outs and the connection.
bool OpenExchange(DiagnosticEntryList& e, const MuxTestOptions& o, const wchar_t* name, bool recordError, Socket& s) {
    sockaddr_storage address;
    socklen_t length = 0;
    int family = AF_INET;
    const bool parsed = ParseAddress(o.address, &address, &length, &family);
    s.fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
        e.AddEntry(L"Error", L"Failed getting new socket.");
        if (recordError) e.AddEntry(L"WSAGetLastError", Num(errno));
        return false;
    }
    e.AddEntry(std::wstring(name) + L"_Socket_Num", Num(s.fd));
    SetSocketTimeouts(s.fd, o.timeoutMs);
    if (!parsed) {
        e.AddEntry(L"Connect_Local_Host_OK", L"false");
        e.AddEntry(L"WSAGetLastError", Num(EINVAL));
        e.AddEntry(L"Error", L"The multiplexer address is neither unix:PATH nor an IPv4 address and port.");
        return false;
    }
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        e.AddEntry(L"Connect_Local_Host_OK", L"false");
        e.AddEntry(L"WSAGetLastError", Num(errno));
        return false;
    }
    e.AddEntry(L"Connect_Local_Host_OK", L"true");
    return true;
}

// Sends or receives up to n bytes, each call bounded by the socket's time-out; what moved, or -1 when
// nothing did and the call failed.
ssize_t Exchange(int fd, uint8_t* data, size_t n, bool sending) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = sending ? send(fd, data + done, n - done, MSG_NOSIGNAL) : recv(fd, data + done, n - done, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return done > 0 ? static_cast<ssize_t>(done) : (r == 0 ? 0 : -1);
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

bool SendRequest(DiagnosticEntryList& e, int fd, const wchar_t* name, const std::string& body, const wchar_t* failure) {
    std::vector<uint8_t> packet = MuxPacket(body);
    const std::wstring n(name);
    e.AddEntry(n + L"_Packet_Send_Size", Num(static_cast<int64_t>(packet.size())));
    e.AddEntry(n + L"_Packet_Send_Data", IndentLines(4, L"\n" + WidenText(body)));
    const ssize_t sent = Exchange(fd, packet.data(), packet.size(), true);
    e.AddEntry(n + L"_Packet_Sent_Size", Num(sent));
    e.AddEntry(L"WSAGetLastError", Num(sent < 0 ? errno : 0));
    if (sent < static_cast<ssize_t>(packet.size())) {
        e.AddEntry(n + L"_Packet_Sent_OK", L"false");
        e.AddEntry(L"Error", failure);
        e.AddEntry(L"WSAGetLastError", Num(errno));
        return false;
    }
    e.AddEntry(n + L"_Packet_Sent_OK", L"true");
    return true;
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

std::string MuxListDevicesBody() { return Body("ListDevices", ""); }
std::string MuxListenBody() { return Body("Listen", ""); }

std::string MuxConnectBody(uint32_t deviceId) {
    return Body("Connect", "    <key>DeviceID</key>\r\n    <integer>" + std::to_string(static_cast<int32_t>(deviceId)) +
                               "</integer>\r\n    <key>PortNumber</key>\r\n    <integer>-498</integer>\r\n");
}

std::vector<uint8_t> MuxPacket(const std::string& body) {
    const uint32_t words[4] = {static_cast<uint32_t>(16 + body.size()), 1, 8, 0};
    std::vector<uint8_t> packet(16 + body.size());
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i) packet[size_t(4 * w + i)] = static_cast<uint8_t>(words[w] >> (8 * i));
    std::memcpy(packet.data() + 16, body.data(), body.size());
    return packet;
}

bool MuxAnswerSucceeded(const std::string& answer) {
    // A result of 0; a device list is an answer without a result code.
    return answer.find("<integer>0</integer>") != std::string::npos ||
           answer.find("<key>DeviceList</key>") != std::string::npos;
}

namespace {
int64_t ReadDecimal(const std::string& text, size_t at) {
    int64_t v = 0;
    bool any = false;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && v < (int64_t(1) << 40)) {
        v = v * 10 + (text[at++] - '0');
        any = true;
    }
    return any ? v : 0;
}
}  // namespace

std::vector<int32_t> MuxDeviceIds(const std::string& answer) {
    std::vector<int32_t> ids;
    int64_t last = -1;
    for (size_t at = answer.find("DeviceID"); at != std::string::npos; at = answer.find("DeviceID", at + 8)) {
        const size_t integer = answer.find("<integer>", at);
        const int64_t id = integer == std::string::npos ? 0 : ReadDecimal(answer, integer + 9);
        if (id > 0 && id <= INT32_MAX && id != last) {
            ids.push_back(static_cast<int32_t>(id));
            last = id;
        }
    }
    return ids;
}

int64_t MuxNumberAfter(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return 0;
    const size_t digit = text.find_first_of("0123456789", at + key.size());
    return digit == std::string::npos ? 0 : ReadDecimal(text, digit);
}

int64_t MuxAnnouncedBodyLength(const uint8_t header[16]) {
    const int64_t total = static_cast<int32_t>(Le32(header));
    return total - 16 > 0 ? total - 16 : 0;
}

std::string ReceiveMuxPacket(DiagnosticEntryList& e, int fd, int /*timeoutMs*/) {
    uint8_t header[16] = {};
    const ssize_t got = Exchange(fd, header, sizeof header, false);
    const int err = got < 0 ? errno : 0;
    const int64_t announced = got == 16 ? MuxAnnouncedBodyLength(header) : 0;
    e.AddEntry(L"Response_Header_Raw_Size", Num(got));
    e.AddEntry(L"Response_Header_Data_Size", Num(announced));
    e.AddEntry(L"WSAGetLastError", Num(err));
    if (got < 16 || announced == 0) return {};
    if (announced > kMaxMuxAnswerBytes) {
        e.AddEntry(L"Error", L"The announced answer is longer than " + Num(kMaxMuxAnswerBytes) + L" bytes; not read.");
        return {};
    }
    std::vector<uint8_t> body(static_cast<size_t>(announced));
    const ssize_t read = Exchange(fd, body.data(), body.size(), false);
    e.AddEntry(L"Response_Data_Bytes_Read", Num(read));
    e.AddEntry(L"WSAGetLastError", Num(read < 0 ? errno : 0));
    if (read <= 0) return {};
    std::string text;
    for (ssize_t i = 0; i < read; ++i)
        if (body[size_t(i)] != 0) text += static_cast<char>(body[size_t(i)]);
    // What the multiplexer said is outside text: escaped before it enters the report.
    e.AddEntry(L"Response_Data", IndentLines(4, L"\n" + EscapePeerText(text)));
    return text;
}

bool TestMuxListDevices(DiagnosticEntryList& e, const MuxTestOptions& o, std::vector<int32_t>& ids) {
    Socket s;
    if (!OpenExchange(e, o, L"ListDevices", false, s)) return false;
    e.AddEntry(L"Status", L"Connected to localhost OK.");
    if (!SendRequest(e, s.fd, L"ListDevices", MuxListDevicesBody(), L"Failed sending Apple list devices packet."))
        return false;
    const std::string answer = ReceiveMuxPacket(e, s.fd, o.timeoutMs);
    if (answer.empty()) {
        e.AddEntry(L"Error", L"No response data.");
        return false;
    }
    if (!MuxAnswerSucceeded(answer)) {
        e.AddEntry(L"Error", L"Expected integer response code zero.");
        return false;
    }
    e.AddEntry(L"Status", L"Connected to USB multiplexer.");
    ids = MuxDeviceIds(answer);
    for (int32_t id : ids) e.AddEntry(L"Mux_Device_ID_of_Apple_Device", Num(id));
    if (ids.empty()) {
        e.AddEntry(L"Error", L"No devices reported in list devices response data.");
        e.AddEntry(L"Status", L"Likely no Apple USB device plugged in.");
        return false;
    }
    e.AddEntry(L"Mux_Number_of_Apple_Devices_Reported", Num(static_cast<int64_t>(ids.size())));
    e.AddEntry(L"Status", L"At least one Apple device appears to be plugged in.");
    return true;
}

bool TestMuxListen(DiagnosticEntryList& e, const MuxTestOptions& o, int32_t& id) {
    Socket s;
    if (!OpenExchange(e, o, L"Listen", false, s)) return false;
    e.AddEntry(L"Status", L"Connected to localhost OK.");
    if (!SendRequest(e, s.fd, L"Listen", MuxListenBody(), L"Failed sending Apple listen packet.")) return false;
    std::string answer = ReceiveMuxPacket(e, s.fd, o.timeoutMs);
    if (answer.empty()) {
        e.AddEntry(L"Error", L"No response data.");
        return false;
    }
    if (answer.find("<integer>0</integer>") == std::string::npos) {
        e.AddEntry(L"Error", L"Expected integer response code zero.");
        return false;
    }
    e.AddEntry(L"Status", L"Connected to USB multiplexer.");
    answer = ReceiveMuxPacket(e, s.fd, o.timeoutMs);
    if (answer.empty()) {
        e.AddEntry(L"Error", L"No response data.");
        e.AddEntry(L"Status", L"Likely no Apple USB device plugged in.");
        return false;
    }
    const int64_t device = MuxNumberAfter(answer, "<key>DeviceID</key>");
    const int64_t product = MuxNumberAfter(answer, "<key>ProductID</key>");
    e.AddEntry(L"Mux_Device_ID_of_Apple_Device", Num(device));
    e.AddEntry(L"USB_Product_ID_of_Apple_Device", FormatWideText(L"%04X", static_cast<unsigned>(product & 0xFFFFFFFF)));
    if (device < 1 || device > INT32_MAX) {
        e.AddEntry(L"Error", L"Expected nonzero device ID.");
        e.AddEntry(L"Status", L"Likely no Apple USB device plugged in.");
        return false;
    }
    e.AddEntry(L"Status", L"Apple device appears to be plugged in.");
    if (((product >> 8) & 0xFF) != 0x12 || product > 0xFFFF) e.AddEntry(L"Warning", L"Expected Apple product ID to be 12xx!");
    if (product == 0x12A8) e.AddEntry(L"Status", L"Apple device appears to be an iPhone.");
    if (product == 0x12AB) e.AddEntry(L"Status", L"Apple device appears to be an iPad.");
    id = static_cast<int32_t>(device);
    return true;
}

bool TestMuxConnect(DiagnosticEntryList& e, const MuxTestOptions& o, uint32_t id) {
    e.AddEntry(L"Attempting_Connection_to_Mux_DeviceID", Num(id));
    Socket s;
    if (!OpenExchange(e, o, L"Connect", true, s)) return false;
    if (!SendRequest(e, s.fd, L"Connect", MuxConnectBody(id), L"Failed sending Apple connect packet.")) return false;
    const std::string answer = ReceiveMuxPacket(e, s.fd, o.timeoutMs);
    if (answer.empty()) {
        e.AddEntry(L"Error", L"No response packet.");
        return false;
    }
    if (answer.find("<integer>0</integer>") != std::string::npos) {
        e.AddEntry(L"Status", L"Connected to an Apple device that is running Ivra.");
        e.AddEntry(L"Status", L"Closing connection.");
        return true;
    }
    e.AddEntry(L"Error", L"Expected integer response code zero.");
    e.AddEntry(L"Status",
               L"Likely Apple device is plugged in but Ivra isn't running on it (or Ivra is running but the Apple device "
               L"has gone to sleep).");
    return false;
}

bool RunAppleUsbConnectTest(DiagnosticEntryList& entries, const MuxTestOptions& options) {
    std::vector<int32_t> ids;
    if (TestMuxListDevices(entries, options, ids))
        for (int32_t id : ids) TestMuxConnect(entries, options, static_cast<uint32_t>(id));
    int32_t announced = 0;
    if (TestMuxListen(entries, options, announced)) TestMuxConnect(entries, options, static_cast<uint32_t>(announced));
    return !entries.empty();
}

std::wstring FormatAppleUsbConnectTestResults(const DiagnosticEntryList& entries) {
    std::wstring out = L"\n*** Results of Apple USB connect test ***\n\n";
    for (const DiagnosticEntry& entry : entries) {
        const bool status = entry.name == L"Status";
        if (status) out += L"  |\n";
        out += L"  " + entry.name + L" = \"" + entry.value + L"\"\n";
        if (status) out += L"  |\n";
    }
    out += L"\n*** End ***\n\n";
    return out;
}

}  // namespace Ivra::Diagnostics
