// A lock-free byte ring for one writer thread and one reader thread.
//
// Acquire hands out one contiguous region (at most up to the physical end of the buffer, as a ring of this
// kind does); Commit makes it visible to the other side. A block that crosses the end is written or read
// in two acquire/commit steps.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Platform::audio {

constexpr int32_t RING_SUCCESS = 0;
constexpr int32_t RING_INVALID_ARGS = -2;
constexpr int32_t RING_OUT_OF_MEMORY = -4;
constexpr int32_t RING_AT_END = 47;  // a commit that reached the end of the buffer (a success)

class SpscRing {
public:
    ~SpscRing() { Uninit(); }
    int32_t Init(size_t size);
    void Uninit();
    bool IsInitialized() const { return m_buffer != nullptr; }
    size_t Size() const { return m_size; }

    // *size in: wanted; out: granted (contiguous, may be less). Only the writer calls these two.
    int32_t AcquireWrite(size_t* size, void** region);
    int32_t CommitWrite(size_t size);
    // Only the reader calls these two.
    int32_t AcquireRead(size_t* size, void** region);
    int32_t CommitRead(size_t size);

    size_t AvailableRead() const;
    size_t AvailableWrite() const;

    // Helpers over the steps above: copy a whole block in or out across the end (writer / reader only).
    // Write copies nothing and answers false when the block does not fit whole.
    bool Write(const void* data, size_t size);
    // Reads up to size bytes; answers how many were read.
    size_t Read(void* data, size_t size);
    // Drops up to size bytes from the reading side; answers how many were dropped.
    size_t Skip(size_t size);

private:
    std::unique_ptr<uint8_t[]> m_buffer;
    size_t m_size = 0;
    // Positions count bytes since Init, never wrapped, so full and empty differ.
    std::atomic<uint64_t> m_written{0};
    std::atomic<uint64_t> m_read{0};
};

}  // namespace Platform::audio
