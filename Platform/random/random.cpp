#include "Platform/random/random.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <openssl/rand.h>

namespace Platform::random {

namespace {
std::mutex g_mutex;
Source g_source;
}  // namespace

void SetSourceForTest(Source source) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_source = std::move(source);
}

bool Bytes(void* buffer, size_t size) {
    if (size == 0) return true;
    if (!buffer) return false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_source) return g_source(buffer, size);
    }
    bool ok = true;
    auto* p = static_cast<unsigned char*>(buffer);
    for (size_t done = 0; done < size && ok;) {
        const int chunk = int(std::min<size_t>(size - done, 1 << 30));
        ok = RAND_bytes(p + done, chunk) == 1;
        done += size_t(chunk);
    }
    if (!ok) memset(buffer, 0, size);
    return ok;
}

bool Uuid(uint8_t out[16]) {
    if (!Bytes(out, 16)) return false;
    out[6] = uint8_t((out[6] & 0x0F) | 0x40);
    out[8] = uint8_t((out[8] & 0x3F) | 0x80);
    return true;
}

std::string UuidText() {
    uint8_t u[16];
    if (!Uuid(u)) return {};
    char buf[37];
    snprintf(buf, sizeof(buf), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
             u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return buf;
}

}  // namespace Platform::random
