// The envelopes of a large video frame written by a thread of their own while the next ones are sealed:
// the send of one batch (the kernel's copy and, on loopback, the peer's receive path run in the sender's
// time) overlaps the encryption of the next, instead of following it.
//
// One frame at a time: the sealing thread takes a free batch buffer, fills it, submits it, and at the
// frame's end waits in Finish until every submitted batch was written. Batches are written in the order
// submitted; after a failed write the batches still queued are dropped and Finish reports it. The
// writing thread is started with the first batch (a connection that sends no video holds none) and
// ended by the destructor, which waits for the write under way.
#pragma once

#include "Subsystems/utility/Ivra_Thread.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace Ivra::Protocol::RDS {

class Ivra_RDPVideoSendPipeline {
public:
    // Writes length bytes whole; true when all went out.
    using Writer = std::function<bool(const uint8_t* bytes, size_t length)>;
    static constexpr size_t kBuffers = 3;

    Ivra_RDPVideoSendPipeline(size_t batchCapacity, Writer writer);
    ~Ivra_RDPVideoSendPipeline();
    Ivra_RDPVideoSendPipeline(const Ivra_RDPVideoSendPipeline&) = delete;
    Ivra_RDPVideoSendPipeline& operator=(const Ivra_RDPVideoSendPipeline&) = delete;

    // A free buffer of batchCapacity bytes, waiting while every buffer is queued or being written; null
    // when the buffers or the writing thread could not be had.
    uint8_t* Batch();
    // Queues a buffer from Batch with its first used bytes filled; an empty one is only given back.
    void Submit(uint8_t* batch, size_t used);
    // Waits until every submitted batch was written (or dropped); false when a write failed since the
    // last Finish.
    bool Finish();

    size_t BatchCapacity() const { return m_capacity; }

private:
    struct Slot {
        std::unique_ptr<uint8_t[]> bytes;
        size_t used = 0;
        bool free = true;
        uint64_t order = 0;  // submission order of a queued slot
    };
    void WriteLoop();
    Slot* Find(const uint8_t* batch);
    Slot* NextQueued();

    const size_t m_capacity;
    const Writer m_writer;
    std::mutex m_lock;
    std::condition_variable m_changed;  // a slot was queued, written or freed; stop was asked
    std::array<Slot, kBuffers> m_slots;
    uint64_t m_submitted = 0;
    uint64_t m_written = 0;  // submissions written or dropped
    // The two counts as the spinning waits read them without the lock.
    std::atomic<uint64_t> m_submittedCount{0};
    std::atomic<uint64_t> m_writtenCount{0};
    std::atomic<bool> m_frameOpen{false};  // between a frame's first Batch and its Finish
    bool m_failed = false;
    bool m_stop = false;
    bool m_started = false;
    Ivra::Utility::Ivra_Thread m_thread{L"Video Send Thread", 0};
};

}  // namespace Ivra::Protocol::RDS
