#include "Subsystems/sessions/direct/IvraDirectHandshake.h"

#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/utility/Ivra_Version.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace IvraDirectHandshake {
namespace {

void putBE32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

}  // namespace

void buildConnectBody(uint8_t out16[16]) {
    putBE32(out16, 4);
    putBE32(out16 + 4, static_cast<uint32_t>(GetApplicationVersionNumber()));
    putBE32(out16 + 8, 1);
    out16[12] = out16[13] = out16[14] = out16[15] = 1;
}

void buildConnectRequest(uint8_t out32[32], uint32_t version, uint32_t type) {
    IvraDirectPacket::writeHeader(out32, version, type, 0, 16);
    buildConnectBody(out32 + 16);
}

size_t readFully(int socket, void* buffer, size_t count, uint32_t timeoutMs, int* error) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    int failure = 0;
    while (done < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            failure = ETIMEDOUT;
            break;
        }
        pollfd p{socket, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        if (ready == 0) continue;  // the deadline test above ends the loop
        const ssize_t got = recv(socket, out + done, count - done, MSG_DONTWAIT);
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got == 0) {
            failure = ECONNRESET;
            break;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            failure = errno;
            break;
        }
    }
    if (error) *error = done == count ? 0 : failure;
    return done;
}

bool discard(int socket, size_t count, uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t scratch[4096];
    while (count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        const size_t step = count < sizeof scratch ? count : sizeof scratch;
        if (readFully(socket, scratch, step, static_cast<uint32_t>(left)) != step) return false;
        count -= step;
    }
    return true;
}

bool sendAll(int socket, const void* data, size_t size) {
    const auto* in = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t sent = send(socket, in, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{socket, POLLOUT, 0};
                if (poll(&p, 1, 5000) <= 0) return false;
                continue;
            }
            return false;
        }
        in += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

int pendingBytes(int socket) {
    int n = 0;
    if (socket < 0 || ioctl(socket, FIONREAD, &n) != 0) return 0;
    return n;
}

EVP_PKEY* readPublicKey(const char* text, size_t length) {
    if (!text || length == 0 || length > IvraManager::kMaxKeyTextLength) return nullptr;
    BIO* bio = BIO_new_mem_buf(text, static_cast<int>(length));
    if (!bio) return nullptr;
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return key;
}

bool buildSessionKeyPacket(EVP_PKEY* publicKey, const IvraDirectHeader& deviceHeader, const uint8_t key[16],
                           std::vector<uint8_t>& packet) {
    if (!publicKey) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(publicKey, nullptr);
    if (!ctx) return false;
    size_t outLength = 0;
    bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, nullptr, &outLength, key, 16) == 1;
    if (ok) {
        packet.assign(IvraDirectPacket::kHeaderSize + outLength, 0);
        ok = EVP_PKEY_encrypt(ctx, packet.data() + IvraDirectPacket::kHeaderSize, &outLength, key, 16) == 1;
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        packet.clear();
        return false;
    }
    packet.resize(IvraDirectPacket::kHeaderSize + outLength);
    IvraDirectHeader header = deviceHeader;
    header.type = IvraDisplayDataTypeSessionKey;
    header.length = static_cast<uint32_t>(outLength);
    IvraDirectPacket::writeHeader(packet.data(), header);
    return true;
}

bool challengeHeaderFits(const IvraDirectHeader& header) {
    return header.type == IvraDisplayDataTypeEncrypted && header.length >= 32 &&
           header.length <= IvraManager::kMaxChallengeAnswerLength && header.length % 16 == 0;
}

bool challengeAnswerMatches(const uint8_t key[16], const IvraDirectHeader& header, uint8_t* body) {
    if (!challengeHeaderFits(header)) return false;
    IvraDirectHeader inner = header;
    if (!IvraDirectPacket::decryptWithKey(key, inner, body)) return false;
    return inner.length >= IvraManager::kChallengeTextLength &&
           std::memcmp(body, IvraManager::kChallengeText, IvraManager::kChallengeTextLength) == 0;
}

}  // namespace IvraDirectHandshake
