#include "Subsystems/sessions/direct/IvraAppleUSB.h"

#include "Subsystems/sessions/direct/IvraDirectHandshake.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const Ivra::Logger::UnitLog kLog(L"appleusb");

std::mutex g_addressMutex;
std::string g_address = IvraAppleUSB::kDefaultMuxAddress;

void putLE32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getLE32(const uint8_t* in) {
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

const char kPlistHead[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\r\n"
    "<plist version=\"1.0\">\r\n"
    "  <dict>\r\n"
    "    <key>BundleID</key>\r\n"
    "    <string>com.zaltor.ivra</string>\r\n"
    "    <key>ClientVersionString</key>\r\n"
    "    <string>1.4.0</string>\r\n";
const char kPlistTail[] =
    "    <key>ProgName</key>\r\n"
    "    <string>libusbmuxd</string>\r\n"
    "  </dict>\r\n"
    "</plist>\r\n";
const char kConnectTemplate[] =
    "    <key>MessageType</key>\r\n"
    "    <string>Connect</string>\r\n"
    "    <key>DeviceID</key>\r\n"
    "    <integer>device_id</integer>\r\n"
    "    <key>PortNumber</key>\r\n"
    "    <integer>65038</integer>\r\n"
    "    <key>DebugLevel</key>\r\n"
    "    <integer>7</integer>\r\n";

void setTimeouts(int socket) {
    timeval tv{IvraAppleUSB::kMuxTimeoutMs / 1000, (IvraAppleUSB::kMuxTimeoutMs % 1000) * 1000};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected socket to the multiplexer, or -1 (logged).
int connectToMux(bool logCreate) {
    const std::string address = IvraAppleUSB::MuxAddress();
    if (address.rfind("unix:", 0) == 0) {
        const std::string path = address.substr(5);
        sockaddr_un un{};
        if (path.empty() || path.size() >= sizeof un.sun_path) {
            kLog.Normal("ERROR: The multiplexer address '%s' is not a usable socket path.", address.c_str());
            return -1;
        }
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            if (logCreate) kLog.Detailed("Failed creating socket!");
            return -1;
        }
        setTimeouts(s);
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path, path.c_str(), path.size());
        if (connect(s, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
            kLog.Detailed("  Failed connecting socket %u to %s!", static_cast<unsigned>(s), path.c_str());
            close(s);
            return -1;
        }
        // Only the system's own multiplexer (a root process) may hand out device links.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0) {
            kLog.Normal("ERROR: The multiplexer on %s does not run as root (uid %u); not used.", path.c_str(),
                        static_cast<unsigned>(peer.uid));
            close(s);
            return -1;
        }
        return s;
    }
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        kLog.Normal("ERROR: The multiplexer address '%s' has no port.", address.c_str());
        return -1;
    }
    const std::string host = address.substr(0, colon);
    const int port = std::atoi(address.c_str() + colon + 1);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) {
        kLog.Normal("ERROR: The multiplexer address '%s' is not an IPv4 address and port.", address.c_str());
        return -1;
    }
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (logCreate) kLog.Detailed("Failed creating socket!");
        return -1;
    }
    setTimeouts(s);
    if (connect(s, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        kLog.Detailed("  Failed connecting socket %u to port %d on localhost!", static_cast<unsigned>(s), port);
        close(s);
        return -1;
    }
    return s;
}

bool sendPacket(int socket, const std::string& plist) {
    const std::vector<uint8_t> packet = IvraAppleUSB::BuildPacket(plist);
    return IvraDirectHandshake::sendAll(socket, packet.data(), packet.size());
}

}  // namespace

namespace IvraAppleUSB {

void SetMuxAddress(const std::string& address) {
    std::lock_guard<std::mutex> lock(g_addressMutex);
    g_address = address.empty() ? kDefaultMuxAddress : address;
}

std::string MuxAddress() {
    std::lock_guard<std::mutex> lock(g_addressMutex);
    return g_address;
}

std::vector<uint8_t> BuildPacket(const std::string& plist) {
    std::vector<uint8_t> packet(16 + plist.size());
    putLE32(packet.data(), static_cast<uint32_t>(packet.size()));
    putLE32(packet.data() + 4, 1);
    putLE32(packet.data() + 8, 8);
    putLE32(packet.data() + 12, 0);
    std::memcpy(packet.data() + 16, plist.data(), plist.size());
    return packet;
}

std::string BuildListDevicesPlist() {
    return std::string(kPlistHead) + "    <key>MessageType</key>\r\n    <string>ListDevices</string>\r\n" + kPlistTail;
}

std::string BuildConnectPlist(int32_t deviceId) {
    std::string body = kConnectTemplate;
    const size_t at = body.find("device_id");
    body.replace(at, 9, std::to_string(deviceId));
    return std::string(kPlistHead) + body + kPlistTail;
}

std::vector<int32_t> ParseListDevices(const std::string& text) {
    std::vector<int32_t> ids;
    int32_t lastAdded = 0, lastSkipped = 0;
    size_t pos = 0;
    while ((pos = text.find("DeviceID", pos)) != std::string::npos) {
        const size_t integer = text.find("<integer>", pos);
        if (integer == std::string::npos) break;
        const int32_t id = std::atoi(text.c_str() + integer + 9);
        if (id <= 0 || id == lastAdded || id == lastSkipped) {
            ++pos;
            continue;
        }
        kLog.Detailed("  Found device ID %d.", id);
        size_t resume = pos + 1;
        const size_t type = text.find("ConnectionType", pos);
        const size_t str = type == std::string::npos ? std::string::npos : text.find("<string>", type);
        if (str != std::string::npos && text.compare(str + 8, 3, "USB") != 0) {
            kLog.Detailed("  Device ID %d is not a USB connection type, skipping.", id);
            // The entry's own second id (among its properties) is passed over by lastSkipped.
            lastSkipped = id;
            resume = str + 8;
        } else {
            ids.push_back(id);
            lastAdded = id;
        }
        pos = resume;
    }
    kLog.Detailed("  %zu device IDs found in response data.", ids.size());
    return ids;
}

}  // namespace IvraAppleUSB

int AttemptAppleUSBConnection() {
    kLog.Detailed("AttemptAppleUSBConnection");
    const int socket = AttemptAppleListDevicesAndConnect();
    kLog.Normal("Have connection to Apple USB device on socket %u.", static_cast<unsigned>(socket));
    return socket;
}

int AttemptAppleListDevicesAndConnect() {
    kLog.Detailed("AttemptAppleListDevicesAndConnect");
    kLog.Detailed("CreateConnectionAttempt");
    const int socket = connectToMux(true);
    if (socket < 0) return -1;
    pollfd p{socket, POLLOUT, 0};
    const int ready = poll(&p, 1, 1000);
    if (ready > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP))) {
        kLog.Detailed("Service is available for communication.");
    } else {
        kLog.Detailed(ready == 0 ? "Service check timed out." : "Error checking service availability.");
        kLog.Detailed("Service not available, closing socket");
        CloseMuxSocket(socket);
        return -1;
    }
    if (!SendListDevicesPacket(socket)) {
        CloseMuxSocket(socket);
        return -1;
    }
    const std::vector<int32_t> ids = ReceiveListDevices(socket);
    CloseMuxSocket(socket);
    for (int32_t id : ids) {
        const int device = ConnectToDevice(id);
        if (device < 0) continue;
        kLog.Detailed("  ConnectToDevice returned true, checking response.");
        const std::string reply = ReceiveDictionary(device);
        if (CheckPlistResult(reply, "Connect")) {
            kLog.Detailed("Connected to Apple device.");
            // The link now carries the app's stream: no time-outs of the multiplexer's exchange on it.
            timeval none{0, 0};
            setsockopt(device, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
            setsockopt(device, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
            return device;
        }
        CloseMuxSocket(device);
    }
    kLog.Detailed("Didn't find any Apple devices that would accept a connection.");
    return -1;
}

bool SendListDevicesPacket(int socket) {
    if (!sendPacket(socket, IvraAppleUSB::BuildListDevicesPlist())) {
        kLog.Detailed("Failed sending list devices packet!");
        return false;
    }
    return true;
}

std::vector<int32_t> ReceiveListDevices(int socket) {
    kLog.Detailed("ReceiveListDevices sock %d", socket);
    return IvraAppleUSB::ParseListDevices(ReceiveDictionary(socket));
}

int ConnectToDevice(int32_t deviceId) {
    kLog.Detailed("ConnectToDevice muxDeviceID %d", deviceId);
    const int socket = connectToMux(true);
    if (socket < 0) return -1;
    if (!sendPacket(socket, IvraAppleUSB::BuildConnectPlist(deviceId))) {
        kLog.Detailed("  Failed sending connect packet!");
        CloseMuxSocket(socket);
        return -1;
    }
    kLog.Detailed("  Connected to socket");
    return socket;
}

std::string ReceiveDictionary(int socket) {
    kLog.Detailed("ReceiveDictionary sock %d", socket);
    const std::string header = ReceiveMuxBytes(socket, 16);
    if (header.size() != 16) {
        kLog.Detailed("Failed to receive packet header.");
        return {};
    }
    const uint32_t length = getLE32(reinterpret_cast<const uint8_t*>(header.data()));
    if (length <= 16 || length > 0x7FFFFFFFu) {
        kLog.Detailed("No payload in received packet.");
        return {};
    }
    if (length > IvraAppleUSB::kMaxMuxPacketLength) {
        kLog.Normal("ERROR: Multiplexer packet of %u bytes refused.", length);
        return {};
    }
    std::string payload = ReceiveMuxBytes(socket, length - 16);
    if (payload.size() != length - 16) {
        kLog.Detailed("Failed to receive packet payload.");
        return {};
    }
    kLog.Detailed("Received packet: %s", payload.c_str());
    return payload;
}

bool CheckPlistResult(const std::string& reply, const char* name) {
    const size_t result = reply.find("<string>Result</string>");
    if (result == std::string::npos) {
        kLog.Normal("ERROR: Expected 'Result' message from %s PLIST response but didn't get that type.", name);
        return false;
    }
    const size_t open = reply.find("<integer>", result);
    const size_t closeTag = open == std::string::npos ? std::string::npos : reply.find("</integer>", open);
    if (open == std::string::npos || closeTag == std::string::npos) {
        kLog.Normal("ERROR: %s PLIST response from iOS Device has no result code.", name);
        return false;
    }
    const std::string code = reply.substr(open + 9, closeTag - open - 9);
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(code.c_str(), &end, 10);
    if (code.empty() || *end != '\0' || errno != 0) {
        kLog.Normal("ERROR: %s PLIST response from iOS Device has an invalid result code '%s'", name, code.c_str());
        return false;
    }
    switch (value) {
    case 0: kLog.Detailed("%s PLIST response from iOS Device indicated success.", name); return true;
    case 3: kLog.Normal("ERROR: %s PLIST response from iOS Device indicated the connection was refused.", name); break;
    case 2: kLog.Normal("ERROR: %s PLIST response from iOS Device indicated something with the device was bad.", name); break;
    case 6: kLog.Normal("ERROR: %s PLIST response from iOS Device indicated the version was bad.", name); break;
    case 1: kLog.Normal("ERROR: %s PLIST response from iOS Device indicated the command was bad.", name); break;
    default: kLog.Normal("ERROR: %s PLIST response from iOS Device indicated unknown error result code %ld.", name, value); break;
    }
    return false;
}

std::string ReceiveMuxBytes(int socket, size_t count) {
    std::string out(count, '\0');
    int error = 0;
    const size_t got = IvraDirectHandshake::readFully(socket, out.data(), count, IvraAppleUSB::kMuxTimeoutMs, &error);
    if (got != count) {
        kLog.Detailed("Failed to receive full packet. Error code: %d", error);
        return {};
    }
    return out;
}

void CloseMuxSocket(int socket) {
    if (socket == -1) return;
    shutdown(socket, SHUT_RDWR);
    close(socket);
    kLog.Detailed("Socket closed gracefully.");
}
