// A simulated companion device: the tablet side of the direct-mode protocol, written from the wire format
// alone (its own header, envelope and RSA code), so that it checks the host's bytes rather than sharing
// them. It answers the name request with its record, the connect request with its RSA public key, the
// session key with the challenge under that key, and the verification request under the running key; every
// packet the host sends is kept, unwrapped when it came in an envelope.
//
// Behaviour switches make it a faulty or hostile device for the tests.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace IvraTestPeers {

struct CompanionBehaviour {
    uint64_t kindCode = 0x51055480C2781F99ull;
    std::string name = "Test Tablet";
    std::string uuid = "5D0E2F7A-1111-4C2B-9E55-0123456789AB";
    std::string address = "127.0.0.1";
    int rsaBits = 2048;
    bool dribble = false;              // every byte goes out in a send of its own
    uint32_t keyReplyType = 162;       // the type of the answer to the connect request
    size_t oversizeKeyText = 0;        // >0: announces and sends this many bytes of key text
    bool garbageKeyText = false;       // the key text is no PEM
    size_t padKeyTextTo = 0;           // >0: comment lines in front of the PEM make the text this long
    bool silentToConnect = false;      // never answers the connect request
    bool closeOnSessionKey = false;    // closes instead of answering the session key
    bool wrongChallenge = false;       // proves a wrong text
    bool wrongKeyForChallenge = false; // wraps the challenge under another key
    uint32_t challengeAnswerType = 164;
    size_t withholdChallengeBytes = 0; // >0: the challenge answer goes out without its last this many bytes
    std::string wifiAddress = "127.0.0.1";  // sent (type 171) when the host asks for the address (type 170)
    bool closeAfterRecord = false;     // closes after sending its record
    bool speakAfterHandshake = false;  // sends a packet at once after proving the key
    bool closeAfterProof = false;      // hangs up right after proving the key
    std::string challenge = "IvraDirectVerify18";
    // Session side: every packet after the handshake also goes here (on the link's thread), and video
    // frames are not kept in the packet list (only counted there by type).
    std::function<void(int socket, const struct ReceivedPacket& packet)> onPacket;
    bool keepFrames = true;
};

struct ReceivedPacket {
    uint32_t version = 0, type = 0, orientation = 0, length = 0;
    bool wrapped = false;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> raw;  // the bytes as they came (the envelope for a wrapped packet)
};

class CompanionDevice {
public:
    explicit CompanionDevice(CompanionBehaviour behaviour = {});
    ~CompanionDevice();
    CompanionDevice(const CompanionDevice&) = delete;
    CompanionDevice& operator=(const CompanionDevice&) = delete;

    // A connected loopback TCP pair: the host's end is returned (the caller owns it), the device serves the
    // other end on its own thread. -1 on failure.
    int connectPair();
    // Listens on the address (port 0 picks one); every accepted link is served. The port, 0 on failure.
    uint16_t listen(uint16_t port = 0, const char* address = "127.0.0.1");
    // Serves a connected socket on a new thread; the device owns it.
    void serve(int socket);
    // Closes every link and ends the threads.
    void stop();

    // Waits until `count` packets have been received (or the time-out); the packets so far.
    std::vector<ReceivedPacket> waitForPackets(size_t count, int timeoutMs = 10000);
    std::vector<ReceivedPacket> packets();
    bool waitForKey(int timeoutMs = 10000);
    bool hasKey();
    std::array<uint8_t, 16> sessionKey();
    // Takes the key of another device's session (the same device on a second link).
    void setSessionKey(const std::array<uint8_t, 16>& key);
    const std::string& publicKeyPem() const { return m_publicPem; }
    std::array<uint8_t, 200> record() const;

    // Sends bytes on a link of this device (whole, one sender at a time); false when they did not go.
    bool sendOn(int socket, const std::vector<uint8_t>& bytes) { return sendBytes(socket, bytes); }

    // Wraps a whole packet the way a device does (AES-128-CBC, random IV, 16 random bytes in front).
    static std::vector<uint8_t> wrap(const std::array<uint8_t, 16>& key, const std::vector<uint8_t>& inner);
    // Unwraps an envelope's ciphertext; false when its inner header does not fit.
    static bool unwrap(const std::array<uint8_t, 16>& key, const uint8_t* cipher, size_t length, ReceivedPacket& out);
    static std::vector<uint8_t> header(uint32_t version, uint32_t type, uint32_t orientation, uint32_t length);

private:
    void run(int socket);
    bool sendBytes(int socket, const std::vector<uint8_t>& bytes);
    void answer(int socket, const ReceivedPacket& packet, bool& closeNow);

    CompanionBehaviour m_behaviour;
    void* m_privateKey = nullptr;  // EVP_PKEY*
    std::string m_publicPem;
    std::mutex m_mutex;
    std::mutex m_sendMutex;
    std::condition_variable m_changed;
    std::vector<ReceivedPacket> m_packets;
    bool m_hasKey = false;
    std::array<uint8_t, 16> m_key{};
    std::vector<std::thread> m_threads;
    std::vector<int> m_sockets;
    int m_listenSocket = -1;
    std::atomic<bool> m_stopping{false};
};

}  // namespace IvraTestPeers
