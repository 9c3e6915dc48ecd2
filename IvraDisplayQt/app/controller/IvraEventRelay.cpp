#include "IvraDisplayQt/app/controller/IvraEventRelay.h"

#include <QCoreApplication>
#include <QEvent>

namespace IvraController {
namespace {
const QEvent::Type kWake = static_cast<QEvent::Type>(QEvent::registerEventType());
}

EventRelay::EventRelay(QObject* parent) : QObject(parent) {}

EventRelay::~EventRelay() { close(); }

void EventRelay::post(std::function<void()> event) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) return;
        m_queue.push_back(std::move(event));
        if (!m_wakePosted) {
            m_wakePosted = true;
            wake = true;
        }
    }
    // One wake-up per batch: the GUI thread takes every event queued until it runs.
    if (wake) QCoreApplication::postEvent(this, new QEvent(kWake));
}

void EventRelay::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
}

void EventRelay::drain() {
    // The events queued when the wake-up arrived; later ones wait for their own wake-up, so that the GUI
    // thread's other events (paints, input) are not starved by a busy engine thread. Events are taken one
    // at a time: an event that runs a local event loop (a modal dialog) lets the following events run
    // inside it, still in their order.
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wakePosted = false;
        count = m_queue.size();
    }
    for (size_t i = 0; i < count; ++i) {
        std::function<void()> e;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_queue.empty()) return;
            e = std::move(m_queue.front());
            m_queue.pop_front();
        }
        e();
    }
}

bool EventRelay::event(QEvent* e) {
    if (e->type() == kWake) {
        drain();
        return true;
    }
    return QObject::event(e);
}

}  // namespace IvraController
