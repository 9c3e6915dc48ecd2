// The event-signalled queue between a producer thread and a consumer that must also wake when its
// owner stops: a deque under a mutex, a manual-reset item event that is set while items wait, and a
// stop event borrowed from the owner.
#pragma once

#include "Platform/sync/sync.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace Ivra::Utility {

template <class T>
class Ivra_Queue {
public:
    // maxItems 0 means no bound; past a bound, Push refuses the item and logs it once per burst.
    explicit Ivra_Queue(size_t maxItems = 0) : m_maxItems(maxItems) {}
    Ivra_Queue(const Ivra_Queue&) = delete;
    Ivra_Queue& operator=(const Ivra_Queue&) = delete;
    virtual ~Ivra_Queue() {
        m_stopEvent = nullptr;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.clear();
    }

    // The owner's stop event, set before the first WaitAndPop; the queue never closes it.
    void SetStopEvent(const Platform::sync::Event* stopEvent) { m_stopEvent = stopEvent; }

    // Appends a copy; false when the queue is bounded and full (the item is dropped).
    bool Push(const T& item) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_maxItems != 0 && m_items.size() >= m_maxItems) {
            if (!m_refusing) {
                m_refusing = true;
                log_m_format(L"Ivra_Queue", "Queue full (%zu items): refusing new items.", m_maxItems);
            }
            return false;
        }
        m_refusing = false;
        m_items.push_back(item);
        // The event changes only under the mutex, so a set event needs no second signal.
        if (!m_itemEvent.IsSet()) m_itemEvent.Set();
        return true;
    }

    // Appends the item itself (large items are not copied); false, with the item left as it was, when
    // the queue is bounded and full.
    bool Push(T&& item) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_maxItems != 0 && m_items.size() >= m_maxItems) {
            if (!m_refusing) {
                m_refusing = true;
                log_m_format(L"Ivra_Queue", "Queue full (%zu items): refusing new items.", m_maxItems);
            }
            return false;
        }
        m_refusing = false;
        m_items.push_back(std::move(item));
        if (!m_itemEvent.IsSet()) m_itemEvent.Set();
        return true;
    }

    // 1: the oldest item was moved into out. 2: the stop event fired and no item is left (items queued
    // before the stop are handed out first). Without a stop event the wait still returns 2 once the stop
    // event is set later; a failed wait is reported as 2, never as an item.
    int WaitAndPop(T& out) {
        for (;;) {
            const Platform::sync::Waitable* objects[2] = {&m_itemEvent, m_stopEvent};
            const int32_t r = m_stopEvent ? Platform::sync::WaitForAny(objects, Platform::sync::kInfinite)
                                          : m_itemEvent.Wait(Platform::sync::kInfinite);
            if (r == Platform::sync::kWaitObject0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_items.empty()) {
                    out = std::move(m_items.front());
                    m_items.pop_front();
                    if (m_items.empty()) m_itemEvent.Reset();
                    return 1;
                }
                m_itemEvent.Reset();
                continue;
            }
            return 2;
        }
    }

    // Runs fn(items) under the queue's mutex, so the owner can inspect or empty it.
    template <class F>
    void WithItemsLocked(F&& fn) {
        std::lock_guard<std::mutex> lock(m_mutex);
        fn(m_items);
        if (m_items.empty()) {
            m_itemEvent.Reset();
        } else {
            m_itemEvent.Set();
        }
    }

    size_t Size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }

private:
    std::deque<T> m_items;
    mutable std::mutex m_mutex;
    const Platform::sync::Event* m_stopEvent = nullptr;
    Platform::sync::Event m_itemEvent{true, false};
    size_t m_maxItems;
    bool m_refusing = false;
};

}  // namespace Ivra::Utility
