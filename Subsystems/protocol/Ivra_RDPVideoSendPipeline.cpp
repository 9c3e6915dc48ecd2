#include "Subsystems/protocol/Ivra_RDPVideoSendPipeline.h"

#include <chrono>
#include <new>
#include <system_error>
#include <utility>

namespace Ivra::Protocol::RDS {

Ivra_RDPVideoSendPipeline::Ivra_RDPVideoSendPipeline(size_t batchCapacity, Writer writer)
    : m_capacity(batchCapacity), m_writer(std::move(writer)) {}

Ivra_RDPVideoSendPipeline::~Ivra_RDPVideoSendPipeline() {
    bool started = false;
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_stop = true;
        started = m_started;
    }
    m_changed.notify_all();
    // The loop ends after the write under way: a write gives up on its own on a peer that stopped reading.
    if (started) m_thread.WaitForFinish(0xFFFFFFFF);
}

Ivra_RDPVideoSendPipeline::Slot* Ivra_RDPVideoSendPipeline::Find(const uint8_t* batch) {
    for (Slot& s : m_slots)
        if (s.bytes.get() == batch) return &s;
    return nullptr;
}

Ivra_RDPVideoSendPipeline::Slot* Ivra_RDPVideoSendPipeline::NextQueued() {
    Slot* next = nullptr;
    for (Slot& s : m_slots)
        if (!s.free && s.bytes && s.order > m_written && (!next || s.order < next->order)) next = &s;
    return next && next->order == m_written + 1 ? next : nullptr;
}

uint8_t* Ivra_RDPVideoSendPipeline::Batch() {
    std::unique_lock<std::mutex> l(m_lock);
    if (m_stop) return nullptr;
    m_frameOpen.store(true, std::memory_order_relaxed);
    if (!m_started) {
        for (Slot& s : m_slots) {
            s.bytes.reset(new (std::nothrow) uint8_t[m_capacity]);
            if (!s.bytes) return nullptr;
        }
        try {
            m_thread.CreateThread([this] { WriteLoop(); });
        } catch (const std::system_error&) {
            return nullptr;
        }
        m_started = true;
    }
    for (;;) {
        for (Slot& s : m_slots)
            if (s.free) {
                s.free = false;
                s.used = 0;
                return s.bytes.get();
            }
        if (m_stop) return nullptr;
        m_changed.wait(l);
    }
}

void Ivra_RDPVideoSendPipeline::Submit(uint8_t* batch, size_t used) {
    {
        std::lock_guard<std::mutex> l(m_lock);
        Slot* s = Find(batch);
        if (!s || s->free) return;
        if (used == 0 || used > m_capacity || m_failed) {
            // Nothing to write, or the frame already failed: the buffer goes back unwritten.
            s->free = true;
            s->order = 0;
            m_changed.notify_all();
            return;
        }
        s->used = used;
        s->order = ++m_submitted;
        m_submittedCount.store(m_submitted, std::memory_order_release);
    }
    m_changed.notify_all();
}

namespace {
// A frame's batches follow each other within microseconds: waiting for the next one (or for the last
// write) spins this long before it sleeps, as waking a sleeping thread costs more than the wait.
constexpr auto kSpin = std::chrono::microseconds(100);

template <class Ready>
void SpinFor(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (!ready() && std::chrono::steady_clock::now() < until) __builtin_ia32_pause();
}
}  // namespace

bool Ivra_RDPVideoSendPipeline::Finish() {
    m_frameOpen.store(false, std::memory_order_relaxed);
    SpinFor([&] {
        return m_writtenCount.load(std::memory_order_acquire) == m_submittedCount.load(std::memory_order_relaxed);
    });
    std::unique_lock<std::mutex> l(m_lock);
    m_changed.wait(l, [&] { return m_written == m_submitted || m_stop; });
    const bool ok = !m_failed && m_written == m_submitted;
    m_failed = false;
    return ok;
}

void Ivra_RDPVideoSendPipeline::WriteLoop() {
    std::unique_lock<std::mutex> l(m_lock);
    for (;;) {
        Slot* s = nullptr;
        if (!m_stop && !(s = NextQueued()) && m_frameOpen.load(std::memory_order_relaxed)) {
            // Within a frame the next batch is being sealed: spin for it rather than sleep.
            const uint64_t written = m_written;
            l.unlock();
            SpinFor([&] {
                return m_submittedCount.load(std::memory_order_acquire) != written ||
                       !m_frameOpen.load(std::memory_order_relaxed);
            });
            l.lock();
        }
        m_changed.wait(l, [&] { return m_stop || (s = NextQueued()) != nullptr; });
        if (m_stop) break;
        bool ok = false;
        if (!m_failed) {
            l.unlock();
            ok = m_writer(s->bytes.get(), s->used);
            l.lock();
        }
        // A failed write drops the rest of the frame: the peer would get a message with a hole.
        if (!ok) m_failed = true;
        s->free = true;
        s->order = 0;
        s->used = 0;
        ++m_written;
        m_writtenCount.store(m_written, std::memory_order_release);
        m_changed.notify_all();
    }
    // Stopping: whatever is still queued is dropped.
    m_written = m_submitted;
    m_writtenCount.store(m_written, std::memory_order_release);
    m_changed.notify_all();
}

}  // namespace Ivra::Protocol::RDS
