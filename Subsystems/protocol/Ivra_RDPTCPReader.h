// Turns the bytes of a stream connection's socket into whole messages: first the peer's key-exchange
// message, driving the unwrapping steps of the connection's crypto, then envelopes whose frames are
// reassembled into messages.
//
// Every length the peer sends is checked before it is used: the envelope's length block, the frame's
// payload against its message, the message length against the header size and a cap. Any bad input ends
// the read with false, the same for every cause, and the connection is given up.
#pragma once

#include <chrono>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::sync {
class Event;
}

namespace Ivra::Protocol::RDS {

class Ivra_RDPCrypto;
class Ivra_RDPPublicKeyCrypto;

// One message as read (also the item of the connection's packet queue).
struct IvraRDPPacket {
    uint64_t messageNumber = 0;
    uint32_t messageLength = 0;  // 0 when the read completed the key exchange instead of a message
    bool complete = false;
    std::vector<uint8_t> bytes;  // the whole message, packet header first
};

class Ivra_RDPTCPReader {
public:
    static constexpr size_t kReceiveBufferSize = 10000000;
    // Far above the largest message this program sends (a video frame from an 8 MiB output ring).
    static constexpr uint32_t kMaxMessageLength = 32u * 1024 * 1024;
    // The key text's envelope is 176 bytes; escaping may lengthen it, never to this.
    static constexpr uint32_t kMaxKeyTextEnvelope = 4096;
    // A reader with no stop event gives up a read that makes no end within this time.
    static constexpr uint32_t kDefaultTimeoutWithoutStopEventMs = 30000;
    // Room for the bytes after the current unit that one read may take from the socket.
    static constexpr size_t kReadAhead = 256 * 1024;
    // How long a read in the middle of a message retries before it sleeps on the socket.
    static constexpr std::chrono::microseconds kMidMessageSpin{100};

    Ivra_RDPTCPReader();
    Ivra_RDPTCPReader(const Ivra_RDPTCPReader&) = delete;
    Ivra_RDPTCPReader& operator=(const Ivra_RDPTCPReader&) = delete;
    virtual ~Ivra_RDPTCPReader();

    void SetName(const std::string& name) { m_name = name; }
    const std::string& Name() const { return m_name; }
    // Stores everything and clears the set-aside state.
    void Initialize(int socket, Ivra_RDPCrypto* crypto, const Ivra_RDPPublicKeyCrypto* keyObject,
                    const Platform::sync::Event* stopEvent, bool pkiMode, const std::string& peerDeviceKey,
                    const std::string& peerSessionKey);
    // Time limit of one ReadPacket call; 0 for none. Initialize sets the default (none with a stop
    // event, kDefaultTimeoutWithoutStopEventMs without one).
    void SetReadTimeoutMs(uint32_t ms) { m_timeoutMs = ms; }

    int NextReadSize() const;
    // Makes the next offset + count bytes of the stream the current unit (Unit()); bytes read from the
    // socket beyond them wait for the next call.
    bool ReadNBytes(size_t offset, size_t count);
    // Gives back the receive buffer and any set-aside message (a reader that ended holds no memory).
    void Release() {
        std::vector<uint8_t>().swap(m_buffer);
        m_head = m_tail = m_unit = 0;
        std::vector<uint8_t>().swap(m_setAsideBytes);
        m_setAside = false;
    }
    // Reads until one message is complete or the key exchange has finished.
    bool ReadPacket(IvraRDPPacket& packet);

private:
    bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    uint8_t* Unit() { return m_buffer.data() + m_head; }
    bool ReadKeyExchangeStart(std::vector<uint8_t>& signature, std::vector<uint8_t>& signedData);
    bool ReadKeyTextEnvelope(IvraRDPPacket& packet, const std::vector<uint8_t>& signature,
                             std::vector<uint8_t>& signedData);
    int ReadFrame(IvraRDPPacket& packet);  // 1 message complete, 0 continue, -1 failure
    // A completed message's number, once: a number seen before, or older than the window below the
    // highest one seen, is refused (a recorded stream cannot be replayed into itself).
    bool AcceptMessageNumber(uint32_t number);

    Ivra_RDPCrypto* m_crypto = nullptr;
    const Ivra_RDPPublicKeyCrypto* m_keyObject = nullptr;
    int m_socket = -1;
    const Platform::sync::Event* m_stopEvent = nullptr;
    // Bytes read from the socket: [m_head, m_tail) not yet consumed, the first m_unit of them the
    // current unit.
    std::vector<uint8_t> m_buffer;
    std::chrono::steady_clock::time_point m_lastBytesAt;  // the last read that brought bytes
    size_t m_head = 0;
    size_t m_tail = 0;
    size_t m_unit = 0;
    bool m_pkiMode = false;
    std::string m_peerDeviceKey;
    std::string m_peerSessionKey;
    // The one message set aside while other messages arrive between its frames.
    bool m_setAside = false;
    uint32_t m_setAsideLength = 0;  // bytes assembled so far
    uint64_t m_setAsideNumber = 0;
    uint32_t m_setAsideMessageLength = 0;
    std::vector<uint8_t> m_setAsideBytes;
    std::string m_name;
    // Message numbers seen, as a window below the highest one (senders on several threads take their
    // numbers before they queue for the socket, so numbers arrive a little out of order).
    static constexpr uint32_t kNumberWindow = 4096;
    bool m_anyNumber = false;
    uint32_t m_highestNumber = 0;
    std::bitset<kNumberWindow> m_seenNumbers;
    uint32_t m_timeoutMs = 0;
    int64_t m_deadlineMs = 0;
};

}  // namespace Ivra::Protocol::RDS
