// Small helpers shared by the protocol tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <memory>
#include <vector>

#include <sys/socket.h>

namespace rds_test {

// "00 0a FF" (spaces and '|' ignored) to bytes.
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// Sends all the bytes on a socket (no SIGPIPE); false when the peer is gone.
inline bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace rds_test

#include "Platform/random/random.h"
#include "Platform/random/tests/random_test_access.h"

#include <atomic>
#include <cstring>

namespace rds_test {

// Pins the random source to the byte sequence start, start+1, ... (wrapping), across calls.
inline void PinRandom(uint8_t start = 0) {
    auto next = std::make_shared<std::atomic<uint32_t>>(start);
    Platform::random::RandomTestAccess::SetSource([next](void* buffer, size_t size) {
        auto* p = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < size; ++i) p[i] = uint8_t(next->fetch_add(1));
        return true;
    });
}
inline void UnpinRandom() { Platform::random::RandomTestAccess::SetSource({}); }

}  // namespace rds_test

#include "Platform/debugout/debugout.h"
#include "Platform/debugout/tests/debugout_test_access.h"

#include <mutex>
#include <stdlib.h>
#include <unistd.h>

namespace rds_test {

// Collects the debugger trace while it lives.
class TraceCapture {
public:
    TraceCapture() {
        Platform::debugout::DebugOutTestAccess::SetSink([this](std::string_view text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_text.append(text);
        });
    }
    ~TraceCapture() { Platform::debugout::DebugOutTestAccess::SetSink({}); }
    std::string Text() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }
    bool Contains(const std::string& s) { return Text().find(s) != std::string::npos; }

private:
    std::mutex m_mutex;
    std::string m_text;
};

// A fresh IVRA_ROOT and IVRA_RUNTIME_DIR for one test, removed afterwards.
class TempRoot {
public:
    TempRoot() {
        if (const char* r = getenv("IVRA_ROOT")) m_oldRoot = r, m_hadRoot = true;
        if (const char* r = getenv("IVRA_RUNTIME_DIR")) m_oldRun = r, m_hadRun = true;
        char tmpl[] = "/tmp/ivra-protocol-test-XXXXXX";
        m_dir = mkdtemp(tmpl) ? tmpl : "";
        setenv("IVRA_ROOT", (m_dir + "/root").c_str(), 1);
        setenv("IVRA_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
    }
    ~TempRoot() {
        if (m_hadRoot) setenv("IVRA_ROOT", m_oldRoot.c_str(), 1);
        else unsetenv("IVRA_ROOT");
        if (m_hadRun) setenv("IVRA_RUNTIME_DIR", m_oldRun.c_str(), 1);
        else unsetenv("IVRA_RUNTIME_DIR");
        if (!m_dir.empty()) {
            const std::string cmd = "rm -rf '" + m_dir + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
    std::string m_oldRoot, m_oldRun;
    bool m_hadRoot = false, m_hadRun = false;
};

}  // namespace rds_test

#include <openssl/evp.h>

namespace rds_test {

// An envelope made with OpenSSL directly, with any length block, for hand-made and hostile inputs.
inline std::vector<uint8_t> RawEnvelope(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv, uint32_t c,
                                        uint32_t l, const std::vector<uint8_t>& plain) {
    auto enc = [&](const uint8_t* in, size_t n) {
        std::vector<uint8_t> out(n + 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int a = 0, b = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
        EVP_EncryptUpdate(ctx, out.data(), &a, in, int(n));
        EVP_EncryptFinal_ex(ctx, out.data() + a, &b);
        EVP_CIPHER_CTX_free(ctx);
        out.resize(size_t(a + b));
        return out;
    };
    const uint8_t lengths[8] = {uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c),
                                uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l)};
    std::vector<uint8_t> out = iv;
    const auto lb = enc(lengths, 8);
    const auto db = enc(plain.data(), plain.size());
    out.insert(out.end(), lb.begin(), lb.end());
    out.insert(out.end(), db.begin(), db.end());
    return out;
}

}  // namespace rds_test
