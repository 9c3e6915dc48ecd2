#include "test_multiplexer.h"

#include "companion_device.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace IvraTestPeers {

std::string MultiplexerRequestText(const std::string& messageType, const std::string& messageLines) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\r\n"
           "<plist version=\"1.0\">\r\n"
           "  <dict>\r\n"
           "    <key>BundleID</key>\r\n"
           "    <string>com.zaltor.ivra</string>\r\n"
           "    <key>ClientVersionString</key>\r\n"
           "    <string>1.4.0</string>\r\n"
           "    <key>MessageType</key>\r\n"
           "    <string>" +
           messageType + "</string>\r\n" + messageLines +
           "    <key>ProgName</key>\r\n"
           "    <string>libusbmuxd</string>\r\n"
           "  </dict>\r\n"
           "</plist>\r\n";
}
namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool readExact(int s, uint8_t* out, size_t n, const std::atomic<bool>& stopping) {
    size_t done = 0;
    while (done < n) {
        if (stopping.load()) return false;
        pollfd p{s, POLLIN, 0};
        const int r = poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        const ssize_t got = recv(s, out + done, n - done, 0);
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

void sendPlist(int s, const std::string& plist, uint32_t announced = 0) {
    std::vector<uint8_t> packet(16 + plist.size());
    const uint32_t words[4] = {announced ? announced : uint32_t(packet.size()), 1, 8, 1};
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i) packet[size_t(4 * w + i)] = uint8_t(words[w] >> (8 * i));
    std::memcpy(packet.data() + 16, plist.data(), plist.size());
    send(s, packet.data(), packet.size(), MSG_NOSIGNAL);
}

const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
const char kTail[] = "</dict>\n</plist>\n";

}  // namespace

TestMultiplexer::TestMultiplexer(std::vector<MuxDevice> devices) : m_devices(std::move(devices)) {}

TestMultiplexer::~TestMultiplexer() { stop(); }

void TestMultiplexer::setDevices(std::vector<MuxDevice> devices) {
    std::lock_guard<std::mutex> lock(m_devicesLock);
    m_devices = std::move(devices);
}

std::vector<MuxDevice> TestMultiplexer::devices() const {
    std::lock_guard<std::mutex> lock(m_devicesLock);
    return m_devices;
}

std::string TestMultiplexer::defaultListReply() const {
    std::string s = kHead;
    s += "\t<key>DeviceList</key>\n\t<array>\n";
    for (const MuxDevice& d : devices()) {
        const std::string id = std::to_string(d.id);
        s += "\t\t<dict>\n\t\t\t<key>DeviceID</key>\n\t\t\t<integer>" + id + "</integer>\n";
        s += "\t\t\t<key>MessageType</key>\n\t\t\t<string>Attached</string>\n\t\t\t<key>Properties</key>\n\t\t\t<dict>\n";
        if (!d.connectionType.empty())
            s += "\t\t\t\t<key>ConnectionType</key>\n\t\t\t\t<string>" + d.connectionType + "</string>\n";
        s += "\t\t\t\t<key>DeviceID</key>\n\t\t\t\t<integer>" + id + "</integer>\n";
        s += "\t\t\t\t<key>SerialNumber</key>\n\t\t\t\t<string>00008030-" + id + "</string>\n\t\t\t</dict>\n\t\t</dict>\n";
    }
    s += "\t</array>\n";
    s += kTail;
    return s;
}

std::string TestMultiplexer::listenUnix(const std::string& path) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (path.size() >= sizeof un.sun_path) return {};
    std::memcpy(un.sun_path, path.c_str(), path.size());
    unlink(path.c_str());
    if (bind(s, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 || ::listen(s, 8) != 0) {
        close(s);
        return {};
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unixPath = path;
    m_listenSockets.push_back(s);
    m_threads.emplace_back([this, s] { acceptLoop(s); });
    return "unix:" + path;
}

std::string TestMultiplexer::listenTcp() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(s, 8) != 0) {
        close(s);
        return {};
    }
    socklen_t length = sizeof in;
    getsockname(s, reinterpret_cast<sockaddr*>(&in), &length);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listenSockets.push_back(s);
    m_threads.emplace_back([this, s] { acceptLoop(s); });
    return "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
}

void TestMultiplexer::acceptLoop(int listenSocket) {
    while (!m_stopping.load()) {
        pollfd p{listenSocket, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const int c = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping.load()) {
            close(c);
            break;
        }
        m_clientSockets.push_back(c);
        m_threads.emplace_back([this, c] { serveClient(c); });
    }
}

void TestMultiplexer::serveClient(int s) {
    for (;;) {
        uint8_t header[16];
        if (!readExact(s, header, 16, m_stopping)) return;
        Request r;
        r.length = le32(header);
        r.version = le32(header + 4);
        r.message = le32(header + 8);
        r.tag = le32(header + 12);
        if (r.length < 16 || r.length > 1 << 20) return;
        std::string plist(r.length - 16, '\0');
        if (!readExact(s, reinterpret_cast<uint8_t*>(plist.data()), plist.size(), m_stopping)) return;
        r.plist = plist;
        r.raw.assign(header, header + 16);
        r.raw.insert(r.raw.end(), plist.begin(), plist.end());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(r);
        }
        if (plist.find("<string>ListDevices</string>") != std::string::npos) {
            sendPlist(s, m_listReply.empty() ? defaultListReply() : m_listReply, m_announcedLength);
        } else if (plist.find("<string>Listen</string>") != std::string::npos) {
            sendPlist(s, std::string(kHead) + "\t<key>MessageType</key>\n\t<string>Result</string>\n\t<key>Number</key>\n\t<integer>0</integer>\n" + kTail);
            for (const MuxDevice& d : devices()) {
                const std::string id = std::to_string(d.id);
                sendPlist(s, std::string(kHead) + "\t<key>DeviceID</key>\n\t<integer>" + id +
                                 "</integer>\n\t<key>MessageType</key>\n\t<string>Attached</string>\n\t<key>Properties</key>\n\t<dict>\n"
                                 "\t\t<key>ConnectionType</key>\n\t\t<string>" + d.connectionType +
                                 "</string>\n\t\t<key>DeviceID</key>\n\t\t<integer>" + id +
                                 "</integer>\n\t\t<key>ProductID</key>\n\t\t<integer>" + std::to_string(d.productId) +
                                 "</integer>\n\t</dict>\n" + kTail);
            }
        } else if (plist.find("<string>Connect</string>") != std::string::npos) {
            const size_t key = plist.find("<key>DeviceID</key>");
            const size_t integer = plist.find("<integer>", key);
            const int32_t id = std::atoi(plist.c_str() + integer + 9);
            const std::vector<MuxDevice> plugged = devices();
            const MuxDevice* found = nullptr;
            for (const MuxDevice& d : plugged)
                if (d.id == id) found = &d;
            const int result = found ? found->connectResult : 2;
            sendPlist(s, std::string(kHead) + "\t<key>MessageType</key>\n\t<string>Result</string>\n\t<key>Number</key>\n\t<integer>" +
                             std::to_string(result) + "</integer>\n" + kTail);
            if (result == 0 && found && found->device) {
                // The link now belongs to the device.
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    for (auto& c : m_clientSockets)
                        if (c == s) c = -1;
                }
                found->device->serve(s);
                return;
            }
        }
    }
}

void TestMultiplexer::stop() {
    m_stopping = true;
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int c : m_clientSockets)
                if (c >= 0) shutdown(c, SHUT_RDWR);
            threads.swap(m_threads);
        }
        if (threads.empty()) break;
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int c : m_clientSockets)
        if (c >= 0) close(c);
    m_clientSockets.clear();
    for (int l : m_listenSockets) close(l);
    m_listenSockets.clear();
    if (!m_unixPath.empty()) unlink(m_unixPath.c_str());
    m_unixPath.clear();
}

std::vector<TestMultiplexer::Request> TestMultiplexer::requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

}  // namespace IvraTestPeers
