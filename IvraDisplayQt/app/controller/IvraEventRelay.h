// Carries the engine's events to the GUI thread.
//
// Engine threads (the device listener, the direct-mode link, the sessions, the account user, the display
// controllers) never touch the interface: they post an event here and move on. The events run on the
// thread that made the relay, one after the other, in the order in which they were posted (so the events
// of one thread arrive in that thread's order). Posting never waits for the GUI thread.
#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

namespace IvraController {

class EventRelay : public QObject {
public:
    explicit EventRelay(QObject* parent = nullptr);
    ~EventRelay() override;

    // Any thread. After close() events are dropped.
    void post(std::function<void()> event);
    // No event is taken from now on; events already queued still run.
    void close();
    // Runs the queued events now (the relay's own thread only; tests and the shut-down).
    void drain();

protected:
    bool event(QEvent* e) override;

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    bool m_wakePosted = false;
    bool m_closed = false;
};

}  // namespace IvraController
