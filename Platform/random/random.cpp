#include "Platform/random/random.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <openssl/rand.h>

namespace Platform::random {

namespace {
std::mutex g_mutex;
Source g_source;
}  // namespace

void Generator::Replace(Source source) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_source = std::move(source);
}

bool Bytes(void* buffer, size_t size) {
    if (size == 0) return true;
    if (!buffer) return false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_source) {
            const bool ok = g_source(buffer, size);
            if (!ok) memset(buffer, 0, size);
            return ok;
        }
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

std::string TimeUuidText() {
    // 100-ns intervals since 1582-10-15, kept strictly increasing within the process.
    static std::mutex mutex;
    static uint64_t last = 0;
    static uint16_t clockSeq = 0;
    static uint8_t node[6];
    static bool initialised = false;
    uint64_t ticks;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!initialised) {
            uint8_t seed[8] = {};
            if (!Bytes(seed, sizeof(seed))) return {};
            clockSeq = uint16_t((seed[0] << 8 | seed[1]) & 0x3FFF);
            memcpy(node, seed + 2, 6);
            node[0] |= 0x01;  // a random node id carries the multicast bit
            initialised = true;
        }
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ticks = uint64_t(ts.tv_sec) * 10000000ULL + uint64_t(ts.tv_nsec) / 100 + 0x01B21DD213814000ULL;
        if (ticks <= last) ticks = last + 1;
        last = ticks;
    }
    char buf[37];
    snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", unsigned(ticks & 0xFFFFFFFF),
             unsigned((ticks >> 32) & 0xFFFF), unsigned(((ticks >> 48) & 0x0FFF) | 0x1000),
             unsigned(((clockSeq >> 8) & 0x3F) | 0x80), unsigned(clockSeq & 0xFF), node[0], node[1], node[2], node[3],
             node[4], node[5]);
    return buf;
}

}  // namespace Platform::random
