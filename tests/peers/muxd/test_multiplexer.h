// A test USB multiplexer: it speaks the multiplexer's packet and property-list form on a UNIX socket or on
// loopback TCP, answers ListDevices with its configured devices and Connect with a result, and after a
// successful Connect hands the connection to a simulated companion device, as the real one bridges it to the
// device's port. A Listen is answered with a result and then one announcement per device. Every request
// is kept as it came.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace IvraTestPeers {

class CompanionDevice;

struct MuxDevice {
    int32_t id = 1;
    std::string connectionType = "USB";  // empty: the entry has no ConnectionType
    int connectResult = 0;               // the Result number answered to Connect
    CompanionDevice* device = nullptr;   // serves the link after a Connect with result 0
    int productId = 0x12AB;              // the USB product id announced after Listen
};

// The text of a client's request (the plist after the 16-byte header) as a multiplexer client of this
// program sends it: its message type and, before the program name, the lines of that message.
std::string MultiplexerRequestText(const std::string& messageType, const std::string& messageLines = "");

class TestMultiplexer {
public:
    explicit TestMultiplexer(std::vector<MuxDevice> devices);
    ~TestMultiplexer();
    TestMultiplexer(const TestMultiplexer&) = delete;
    TestMultiplexer& operator=(const TestMultiplexer&) = delete;

    // Listens; the address in the client's setting form ("unix:/path", "127.0.0.1:port"), empty on failure.
    std::string listenUnix(const std::string& path);
    std::string listenTcp();
    void stop();

    // Plugs devices in or out: later requests see this list (a link already handed to a device stays its
    // own until that device closes it).
    void setDevices(std::vector<MuxDevice> devices);
    // Replaces the ListDevices reply text; announces a payload this long instead when non-zero.
    void setListReply(const std::string& plist) { m_listReply = plist; }
    void setAnnouncedLength(uint32_t length) { m_announcedLength = length; }

    // The requests received: each packet's header words and its property list.
    struct Request {
        uint32_t length = 0, version = 0, message = 0, tag = 0;
        std::string plist;
        std::vector<uint8_t> raw;
    };
    std::vector<Request> requests();
    std::string defaultListReply() const;

private:
    void serveClient(int socket);
    void acceptLoop(int listenSocket);

    std::vector<MuxDevice> devices() const;

    mutable std::mutex m_devicesLock;
    std::vector<MuxDevice> m_devices;
    std::string m_listReply;
    uint32_t m_announcedLength = 0;
    std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::vector<std::thread> m_threads;
    std::vector<int> m_listenSockets;
    std::vector<int> m_clientSockets;
    std::string m_unixPath;
    std::atomic<bool> m_stopping{false};
};

}  // namespace IvraTestPeers
