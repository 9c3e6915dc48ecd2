// Shared pieces of the stream-protocol fuzz targets: a cursor over the fuzzer's bytes, a check that ends the
// run with a message, and the layout checks every builder's output must pass.
#pragma once

#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/Ivra_RDSProtocol.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace rds_fuzz {

using namespace Ivra::Protocol::RDS;

// A property that failed: print it and abort, so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void Violated(const char* what, int line) {
    fprintf(stderr, "fuzz check failed at line %d: %s\n", line, what);
    abort();
}
#define RDS_FUZZ_CHECK(cond)                                   \
    do {                                                       \
        if (!(cond)) ::rds_fuzz::Violated(#cond, __LINE__);    \
    } while (0)

// Takes values off the front of the input; past the end every value is zero.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t U8() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint16_t U16() { return uint16_t((U8() << 8) | U8()); }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | U8();
        return v;
    }
    uint64_t U64() { return (uint64_t(U32()) << 32) | U32(); }
    float F32() {
        const uint32_t bits = U32();
        float v;
        memcpy(&v, &bits, 4);
        return v;
    }
    double F64() {
        const uint64_t bits = U64();
        double v;
        memcpy(&v, &bits, 8);
        return v;
    }
    // Up to n bytes (fewer at the end of the input).
    std::string Text(size_t n) {
        n = std::min(n, m_size - m_at);
        std::string s(reinterpret_cast<const char*>(m_data + m_at), n);
        m_at += n;
        return s;
    }
    std::vector<uint8_t> Rest() {
        std::vector<uint8_t> v(m_data + m_at, m_data + m_size);
        m_at = m_size;
        return v;
    }
    size_t Left() const { return m_size - m_at; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// A builder's output: prefix, frame block and header as prepared, the body of exactly bodyLength bytes.
// Returns the body.
inline const uint8_t* CheckBuilt(const RDSBuffer& b, const RDSPrefix& prefix, uint32_t type, uint32_t subtype,
                                 size_t bodyLength) {
    RDS_FUZZ_CHECK(b.size() == kRDSMessageOverhead + bodyLength);
    RDS_FUZZ_CHECK(memcmp(b.data(), prefix.data(), kRDSPrefixSize) == 0);
    IvraRDSFrameBlock f;
    RDS_FUZZ_CHECK(ParseFrameBlock(b.data() + kRDSPrefixSize, kRDSFrameBlockSize, f));
    RDS_FUZZ_CHECK(f.payloadLength == kRDSPacketHeaderSize + bodyLength);
    RDS_FUZZ_CHECK(f.messageLength == kRDSPacketHeaderSize + bodyLength);
    IvraRDSPacketHeader h;
    RDS_FUZZ_CHECK(ParsePacketHeader(b.data() + kRDSPrefixSize + kRDSFrameBlockSize, kRDSPacketHeaderSize, h));
    RDS_FUZZ_CHECK(h.magic == kRDSMagic && h.version == kRDSVersion);
    RDS_FUZZ_CHECK(h.type == type && h.subtype == subtype);
    RDS_FUZZ_CHECK(h.bodyLength == bodyLength);
    return b.data() + kRDSMessageOverhead;
}

// The pieces a connection prepares before it calls a builder.
struct Prepared {
    RDSPrefix prefix{};
    IvraRDSFrameBlock frame;
    IvraRDSPacketHeader header;
    uint32_t type, subtype;
    Prepared(uint32_t t, uint32_t s, uint32_t messageNumber = 1) : type(t), subtype(s) {
        frame.messageNumber = messageNumber;
        BuildPacketHeader(header, 0, t, s);
    }
    const uint8_t* Check(const RDSBuffer& b, size_t bodyLength) const {
        return CheckBuilt(b, prefix, type, subtype, bodyLength);
    }
};

// Runs the body parser that the message's type and subtype call for (every fixed-head parser when the pair
// has none), each over exactly the bytes given.
void ParseBodyOf(uint32_t type, uint32_t subtype, const uint8_t* body, size_t length);

// Copies the bytes to the heap at their exact size, so that AddressSanitizer sees any read past the end.
inline std::vector<uint8_t> Exact(const uint8_t* data, size_t size) { return std::vector<uint8_t>(data, data + size); }

inline bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// AES-256-CBC with padding, the cipher started afresh.
inline std::vector<uint8_t> SealCbc(const uint8_t key[32], const uint8_t iv[16], const uint8_t* in, size_t n) {
    std::vector<uint8_t> out(n + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &a, in, int(n));
    EVP_EncryptFinal_ex(ctx, out.data() + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(a + b));
    return out;
}

// An envelope with any length block: IV | sealed(BE32 C, BE32 L) | sealed(plaintext), under the key.
inline std::vector<uint8_t> SealedEnvelope(const uint8_t key[32], uint32_t c, uint32_t l, const std::vector<uint8_t>& plain) {
    static const uint8_t iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    uint8_t lengths[8];
    PutBE32(lengths, c);
    PutBE32(lengths + 4, l);
    std::vector<uint8_t> out(iv, iv + 16);
    const auto lb = SealCbc(key, iv, lengths, 8);
    const auto db = SealCbc(key, iv, plain.data(), plain.size());
    out.insert(out.end(), lb.begin(), lb.end());
    out.insert(out.end(), db.begin(), db.end());
    return out;
}

}  // namespace rds_fuzz
