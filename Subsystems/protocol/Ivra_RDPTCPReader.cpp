#include "Subsystems/protocol/Ivra_RDPTCPReader.h"

#include "Platform/sync/sync.h"
#include "Subsystems/protocol/Ivra_RDPCrypto.h"
#include "Subsystems/protocol/Ivra_RDPPublicKeyCrypto.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/Ivra_RDSProtocol.h"
#include "Subsystems/protocol/Ivra_RDSTrace.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Time.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace Ivra::Protocol::RDS {

namespace {
const Ivra::Logger::UnitLog s_log{L"Ivra_RDPTCPReader"};
}  // namespace

Ivra_RDPTCPReader::Ivra_RDPTCPReader() = default;

Ivra_RDPTCPReader::~Ivra_RDPTCPReader() {
    OPENSSL_cleanse(m_buffer.data(), m_buffer.size());
}

void Ivra_RDPTCPReader::Initialize(int socket, Ivra_RDPCrypto* crypto, const Ivra_RDPPublicKeyCrypto* keyObject,
                                   const Platform::sync::Event* stopEvent, bool pkiMode,
                                   const std::string& peerDeviceKey, const std::string& peerSessionKey) {
    s_log.Normal("Initializing TCP Reader");
    m_socket = socket;
    m_crypto = crypto;
    m_keyObject = keyObject;
    m_stopEvent = stopEvent;
    m_pkiMode = pkiMode;
    m_peerDeviceKey = peerDeviceKey;
    m_peerSessionKey = peerSessionKey;
    m_setAside = false;
    m_setAsideLength = 0;
    m_setAsideNumber = 0;
    m_setAsideMessageLength = 0;
    m_setAsideBytes.clear();
    m_head = m_tail = m_unit = 0;
    m_anyNumber = false;
    m_highestNumber = 0;
    m_seenNumbers.reset();
    m_timeoutMs = stopEvent ? 0 : kDefaultTimeoutWithoutStopEventMs;
}

bool Ivra_RDPTCPReader::AcceptMessageNumber(uint32_t number) {
    if (!m_anyNumber || number > m_highestNumber) {
        const uint64_t step = m_anyNumber ? uint64_t(number) - m_highestNumber : kNumberWindow;
        if (step >= kNumberWindow) {
            m_seenNumbers.reset();
        } else {
            for (uint64_t k = 1; k <= step; ++k) m_seenNumbers.reset(size_t((m_highestNumber + k) % kNumberWindow));
        }
        m_anyNumber = true;
        m_highestNumber = number;
        m_seenNumbers.set(number % kNumberWindow);
        return true;
    }
    if (m_highestNumber - number >= kNumberWindow) return false;
    if (m_seenNumbers.test(number % kNumberWindow)) return false;
    m_seenNumbers.set(number % kNumberWindow);
    return true;
}

bool Ivra_RDPTCPReader::Fail(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    s_log.Normal("%s", text);
    RdsTrace("%s", text);
    return false;
}

int Ivra_RDPTCPReader::NextReadSize() const {
    if (m_crypto && m_crypto->KeyExchangeState() != 0) return 32;
    return m_pkiMode ? 4 : 80;
}

bool Ivra_RDPTCPReader::ReadNBytes(size_t offset, size_t count) {
    // The unit read before is consumed; the next count bytes of the stream become the unit at Unit().
    // The socket is read in large pieces: what comes after the unit (the next envelopes of a frame)
    // waits in the buffer for the next calls, so a frame of many envelopes costs a few reads instead
    // of two per envelope. The buffer is made at the first read (the read-ahead room and the unit) and
    // grows with the units (doubling, up to kReceiveBufferSize and the read-ahead room), so a
    // connection that never reads holds none.
    if (offset > kReceiveBufferSize || count > kReceiveBufferSize - offset) return false;
    m_head += m_unit;
    m_unit = 0;
    if (m_head == m_tail) m_head = m_tail = 0;
    const size_t need = offset + count;
    if (m_tail - m_head < need) {
        const size_t wanted = need + kReadAhead;
        if (m_buffer.size() - m_head < wanted) {
            // Too little room after the unit's start: what is waiting moves to the front first.
            if (m_head > 0) {
                if (m_tail > m_head) std::memmove(m_buffer.data(), m_buffer.data() + m_head, m_tail - m_head);
                m_tail -= m_head;
                m_head = 0;
            }
            if (m_buffer.size() < wanted)
                m_buffer.resize(std::max(wanted, std::min(kReceiveBufferSize + kReadAhead, 2 * m_buffer.size())));
        }
    }
    std::chrono::steady_clock::time_point spinUntil;
    bool spinning = false;
    while (m_tail - m_head < need) {
        const ssize_t n = recv(m_socket, m_buffer.data() + m_tail, m_buffer.size() - m_tail, MSG_DONTWAIT);
        if (n == 0) {
            RdsTrace("[%s] recv indicates the connection is closed", m_name.c_str());
            return false;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                RdsTrace("[%s] recv returned WSA error code %d", m_name.c_str(), errno);
                return false;
            }
            // Nothing yet. In the middle of a message on a fast link (bytes came a moment ago) the rest
            // follows within microseconds (the peer writes a large frame batch after batch): a short spin
            // first, as a sleeping thread takes longer to wake than the batch takes to come. Otherwise
            // wait up to 1 ms for data, then look at the stop event.
            const auto now = std::chrono::steady_clock::now();
            if ((m_setAside || m_tail > m_head) && now - m_lastBytesAt < kMidMessageSpin) {
                if (!spinning) spinUntil = now + kMidMessageSpin, spinning = true;
                if (now < spinUntil) {
                    __builtin_ia32_pause();
                    continue;
                }
            }
            pollfd p{m_socket, POLLIN, 0};
            poll(&p, 1, 1);
        } else {
            m_tail += size_t(n);
            m_lastBytesAt = std::chrono::steady_clock::now();
            if (m_tail - m_head >= need) break;
        }
        if (m_stopEvent && m_stopEvent->IsSet()) return false;
        if (m_deadlineMs && GetMonotonicTimeMs() > m_deadlineMs) {
            RdsTrace("[%s] recv gave up: the peer sent nothing for too long", m_name.c_str());
            return false;
        }
    }
    m_unit = need;
    return true;
}

bool Ivra_RDPTCPReader::ReadPacket(IvraRDPPacket& packet) {
    if (!m_crypto || !m_keyObject) return false;
    m_deadlineMs = m_timeoutMs ? GetMonotonicTimeMs() + m_timeoutMs : 0;
    const char* name = m_name.c_str();
    packet = IvraRDPPacket{};

    std::vector<uint8_t> signature;
    std::vector<uint8_t> signedData;
    for (;;) {
        if (!ReadNBytes(0, size_t(NextReadSize()))) return Fail("[%s] Aborting ReadPacket!", name);
        switch (m_crypto->KeyExchangeState()) {
        case 2: {
            const int r = ReadFrame(packet);
            if (r < 0) return false;
            if (r > 0) return true;
            break;
        }
        case 0:
            if (!ReadKeyExchangeStart(signature, signedData)) return false;
            break;
        case 1:
            return ReadKeyTextEnvelope(packet, signature, signedData);
        default:
            return Fail("[%s] Unexpected key-exchange state", name);
        }
    }
}

int Ivra_RDPTCPReader::ReadFrame(IvraRDPPacket& packet) {
    const char* name = m_name.c_str();
    uint32_t cipherLength = 0, plainLength = 0;
    uint8_t iv[16];
    if (!m_crypto->DecryptHeaderBlock(Unit(), 32, 0, cipherLength, plainLength, iv))
        return Fail("[%s] Header Decryption Problem!", name), -1;
    if (cipherLength > kReceiveBufferSize)
        return Fail("[%s] Envelope of %u bytes is larger than the receive buffer", name, cipherLength), -1;
    if (!ReadNBytes(0, cipherLength)) return Fail("[%s] Aborting ReadPacket!", name), -1;
    if (m_crypto->DecryptBlock(Unit(), m_unit, 0, cipherLength, iv) != plainLength)
        return Fail("[%s] Data Block Decryption Problem!", name), -1;

    // One frame: prefix, frame block, (extension block), payload.
    if (plainLength < kRDSPrefixSize + kRDSFrameBlockSize) return Fail("[%s] Frame of %u bytes is too short", name, plainLength), -1;
    // The prefix is zero in every frame this protocol sends: anything else is not ours.
    for (size_t i = 0; i < kRDSPrefixSize; ++i)
        if (Unit()[i] != 0) return Fail("[%s] Frame with a non-zero prefix refused", name), -1;
    IvraRDSFrameBlock frame;
    ParseFrameBlock(Unit() + kRDSPrefixSize, kRDSFrameBlockSize, frame);
    const size_t start = frame.extensionFlag == 1 ? 48 : 32;
    if (plainLength < start) return Fail("[%s] Frame of %u bytes is too short", name, plainLength), -1;
    const uint32_t payload = plainLength - uint32_t(start);
    const uint8_t* bytes = Unit() + start;
    const uint32_t number = frame.messageNumber;
    const uint32_t length = frame.messageLength;

    if (m_setAside && number != 0 && number == m_setAsideNumber) {
        // The next piece of the message set aside.
        if (length != m_setAsideMessageLength || payload > length - m_setAsideLength)
            return Fail("[%s] Frame of message %u does not fit its message", name, number), -1;
        m_setAsideBytes.insert(m_setAsideBytes.end(), bytes, bytes + payload);
        m_setAsideLength += payload;
        if (m_setAsideLength < length) return 0;
        if (!AcceptMessageNumber(number)) return Fail("[%s] Message %u was received before: refused", name, number), -1;
        packet.messageNumber = number;
        packet.messageLength = length;
        packet.complete = true;
        packet.bytes = std::move(m_setAsideBytes);
        m_setAside = false;
        m_setAsideNumber = 0;
        m_setAsideLength = 0;
        m_setAsideMessageLength = 0;
        m_setAsideBytes.clear();
        return 1;
    }

    // A new message.
    if (length < kRDSPacketHeaderSize || length > kMaxMessageLength || payload > length)
        return Fail("[%s] Invalid message length %u (frame payload %u)", name, length, payload), -1;
    if (payload == length) {
        if (!AcceptMessageNumber(number)) return Fail("[%s] Message %u was received before: refused", name, number), -1;
        packet.messageNumber = number;
        packet.messageLength = length;
        packet.complete = true;
        packet.bytes.assign(bytes, bytes + payload);
        return 1;
    }
    // Only one message can be set aside; one numbered 0 can never be continued and is dropped.
    if (m_setAside && m_setAsideNumber != 0)
        return Fail("[%s] Message %u starts while message %llu is still incomplete", name, number,
                    static_cast<unsigned long long>(m_setAsideNumber)),
               -1;
    m_setAside = true;
    m_setAsideNumber = number;
    m_setAsideMessageLength = length;
    m_setAsideLength = payload;
    m_setAsideBytes.clear();
    m_setAsideBytes.reserve(length);
    m_setAsideBytes.assign(bytes, bytes + payload);
    return 0;
}

bool Ivra_RDPTCPReader::ReadKeyExchangeStart(std::vector<uint8_t>& signature, std::vector<uint8_t>& signedData) {
    const char* name = m_name.c_str();
    if (m_pkiMode) {
        // 4 bytes were read: the pre-header's magic, or the signature length when there is no pre-header.
        if (memcmp(Unit(), "ivra", 4) == 0) {
            s_log.Normal("[%s] Skipping 16 bytes in PKI header", name);
            if (!ReadNBytes(0, 16)) return Fail("[%s] Aborting ReadPacket for PKI!", name);
            if (!ReadNBytes(0, 4)) return Fail("[%s] Aborting ReadPacket for PKI Signature Length!", name);
        }
        const uint32_t signatureLength = GetLE32(Unit());
        if (signatureLength == 0 || signatureLength > 255)
            return Fail("[%s] Invalid PKI signature length %u", name, signatureLength);
        s_log.Normal("[%s] Attempting to read %d bytes as the PKI signature", name, int(signatureLength));
        if (!ReadNBytes(0, signatureLength)) return Fail("[%s] Aborting ReadPacket for PKI Signature!", name);
        signature.assign(Unit(), Unit() + signatureLength);
        std::vector<uint8_t> secret;
        if (!m_keyObject->DeriveSharedSecret(m_peerSessionKey, secret))
            return Fail("[%s] Failed to derive shared secret while decrypting AES header", name);
        m_crypto->SetPasswordHash(secret.data(), secret.size());
        OPENSSL_cleanse(secret.data(), secret.size());
        if (!ReadNBytes(0, 80)) return Fail("[%s] Aborting ReadPacket for PKI header payload!", name);
        signedData.assign(Unit(), Unit() + 80);
    }
    if (!m_crypto->DecryptAESKeyHeader(Unit(), 80))
        return Fail("[%s] Failed to decrypt AES Key Exchange Header!", name);
    return true;
}

bool Ivra_RDPTCPReader::ReadKeyTextEnvelope(IvraRDPPacket& packet, const std::vector<uint8_t>& signature,
                                            std::vector<uint8_t>& signedData) {
    const char* name = m_name.c_str();
    if (m_pkiMode) signedData.insert(signedData.end(), Unit(), Unit() + 32);
    uint32_t cipherLength = 0, plainLength = 0;
    uint8_t iv[16];
    if (!m_crypto->DecryptHeaderBlock(Unit(), 32, 0, cipherLength, plainLength, iv) ||
        cipherLength > kMaxKeyTextEnvelope)
        return Fail("[%s] Failed to decrypt AES Key Data Header!", name);
    if (!ReadNBytes(0, cipherLength)) return Fail("[%s] Aborting ReadPacket for Encrypted Block Length!", name);
    if (m_pkiMode) {
        // The signature covers the whole key block; check it before anything of it is decrypted.
        signedData.insert(signedData.end(), Unit(), Unit() + cipherLength);
        if (signature.empty() || !m_keyObject->Verify(signature.data(), signature.size(), signedData.data(),
                                                      signedData.size(), m_peerDeviceKey))
            return Fail("[%s] Signature verification for PKI was not successful", name);
        s_log.Normal("[%s] Signature verification for PKI successful", name);
    }
    if (!m_crypto->DecryptAESKeyData(Unit(), m_unit, 0, cipherLength, iv))
        return Fail("[%s] Failed to decrypt AES Key Data Block!", name);
    packet.messageNumber = 0;
    packet.messageLength = 0;
    packet.complete = true;
    packet.bytes.clear();
    return true;
}

}  // namespace Ivra::Protocol::RDS
