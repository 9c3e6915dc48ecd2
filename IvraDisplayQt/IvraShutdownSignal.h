// The service identity's instance ends when the session-launcher service stops: the service releases its
// named semaphore "Global\IvraAppShutdown", and a thread of the program that waits on it asks the main
// object to close (its orderly shut-down). The thread is woken and joined when the monitor goes, so an
// instance that ends for another reason leaves no waiting thread behind.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace Platform::sync {
class Event;
}

namespace IvraMain {

constexpr const char* kShutdownSemaphoreName = "Global\\IvraAppShutdown";

class ShutdownSignalMonitor {
public:
    // close runs on the monitor's thread when the semaphore is released; it must only post.
    explicit ShutdownSignalMonitor(std::function<void()> close, std::string semaphoreName = kShutdownSemaphoreName);
    ~ShutdownSignalMonitor();
    ShutdownSignalMonitor(const ShutdownSignalMonitor&) = delete;
    ShutdownSignalMonitor& operator=(const ShutdownSignalMonitor&) = delete;

    void start();

private:
    void monitorShutdownSignal();

    std::function<void()> m_close;
    std::string m_name;
    std::unique_ptr<Platform::sync::Event> m_quit;
    std::thread m_thread;
};

}  // namespace IvraMain
