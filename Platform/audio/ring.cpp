#include "Platform/audio/ring.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Platform::audio {

int32_t SpscRing::Init(size_t size) {
    Uninit();
    if (size == 0) return RING_INVALID_ARGS;
    m_buffer.reset(new (std::nothrow) uint8_t[size]);
    if (!m_buffer) return RING_OUT_OF_MEMORY;
    m_size = size;
    m_written = 0;
    m_read = 0;
    return RING_SUCCESS;
}

void SpscRing::Uninit() {
    m_buffer.reset();
    m_size = 0;
    m_written = 0;
    m_read = 0;
}

size_t SpscRing::AvailableRead() const {
    return static_cast<size_t>(m_written.load(std::memory_order_acquire) - m_read.load(std::memory_order_acquire));
}

size_t SpscRing::AvailableWrite() const { return m_size - AvailableRead(); }

int32_t SpscRing::AcquireWrite(size_t* size, void** region) {
    if (!size || !region || !m_buffer) return RING_INVALID_ARGS;
    const uint64_t w = m_written.load(std::memory_order_relaxed);
    const size_t offset = static_cast<size_t>(w % m_size);
    *size = std::min({*size, AvailableWrite(), m_size - offset});
    *region = m_buffer.get() + offset;
    return RING_SUCCESS;
}

int32_t SpscRing::CommitWrite(size_t size) {
    if (!m_buffer || size > AvailableWrite()) return RING_INVALID_ARGS;
    const uint64_t w = m_written.load(std::memory_order_relaxed) + size;
    m_written.store(w, std::memory_order_release);
    return w % m_size == 0 && size ? RING_AT_END : RING_SUCCESS;
}

int32_t SpscRing::AcquireRead(size_t* size, void** region) {
    if (!size || !region || !m_buffer) return RING_INVALID_ARGS;
    const uint64_t r = m_read.load(std::memory_order_relaxed);
    const size_t offset = static_cast<size_t>(r % m_size);
    *size = std::min({*size, AvailableRead(), m_size - offset});
    *region = m_buffer.get() + offset;
    return RING_SUCCESS;
}

int32_t SpscRing::CommitRead(size_t size) {
    if (!m_buffer || size > AvailableRead()) return RING_INVALID_ARGS;
    const uint64_t r = m_read.load(std::memory_order_relaxed) + size;
    m_read.store(r, std::memory_order_release);
    return r % m_size == 0 && size ? RING_AT_END : RING_SUCCESS;
}

bool SpscRing::Write(const void* data, size_t size) {
    if (!m_buffer || size > AvailableWrite()) return false;
    const auto* src = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        size_t n = size - done;
        void* region = nullptr;
        if (AcquireWrite(&n, &region) != RING_SUCCESS || n == 0) return false;
        std::memcpy(region, src + done, n);
        CommitWrite(n);
        done += n;
    }
    return true;
}

size_t SpscRing::Read(void* data, size_t size) {
    auto* dst = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        size_t n = size - done;
        void* region = nullptr;
        if (AcquireRead(&n, &region) != RING_SUCCESS || n == 0) break;
        std::memcpy(dst + done, region, n);
        CommitRead(n);
        done += n;
    }
    return done;
}

size_t SpscRing::Skip(size_t size) {
    const size_t n = std::min(size, AvailableRead());
    if (n) CommitRead(n);
    return n;
}

}  // namespace Platform::audio
