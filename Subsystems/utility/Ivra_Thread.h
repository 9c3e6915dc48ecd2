// A named worker-thread holder, kept by value in its owner.
//
// Threads are detached at start and never joined: owners stop them through their own flag or event and
// wait on the finished event with a time-out. Each start gets its own run record (running flag and
// finished event) shared with the thread, so a thread that outlives a Reset or the holder itself signals
// only its own record.
#pragma once

#include "Platform/sync/sync.h"
#include "Subsystems/utility/Ivra_CrashHooks.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace Ivra::Utility {

class Ivra_Thread {
public:
    Ivra_Thread(std::wstring name, int priority = 0) : m_name(std::move(name)), m_priority(priority) {}
    Ivra_Thread(const Ivra_Thread&) = delete;
    Ivra_Thread& operator=(const Ivra_Thread&) = delete;
    virtual ~Ivra_Thread() { Reset(); }

    // Runs the callable once on a new thread; does nothing while the previous run is still running.
    template <class F>
    void CreateThread(F&& procedure);

    // Waits for the current run to finish: 0 when it has, 258 on time-out, -1 when never started.
    // A time of 0xFFFFFFFF waits without limit.
    int32_t WaitForFinish(uint32_t milliseconds) const {
        const std::shared_ptr<Run> run = m_run;
        if (!run) return Platform::sync::kWaitFailed;
        return run->finished.Wait(milliseconds);
    }

    // The wait at shut-down: waits at most limitMs for the current run, logging the thread's name every
    // noticeMs while it waits. True when the run finished (or none was started); false when it is left
    // behind, with a log line saying so: the caller must then keep alive whatever the thread still uses.
    bool WaitAtShutdown(uint32_t limitMs = kShutdownLimitMs, uint32_t noticeMs = kShutdownNoticeMs) const;
    static constexpr uint32_t kShutdownLimitMs = 5000;
    static constexpr uint32_t kShutdownNoticeMs = 1000;

    // Forgets the previous run (its thread, if still going, keeps its own record).
    void Reset() { m_run.reset(); }

    bool IsRunning() const {
        const std::shared_ptr<Run> run = m_run;
        return run && run->running.load();
    }

    std::wstring m_name;
    int m_priority = 0;         // 0 normal, 1 above normal, -1 below normal
    int m_startDelay = 0;       // milliseconds slept before the procedure runs
    bool m_installCrashHooks = true;

private:
    struct Run {
        std::atomic<bool> running{true};
        Platform::sync::Event finished{true, false};
    };
    static void ApplyNameAndPriority(const std::wstring& name, int priority);
    static void SleepMs(int ms);

    std::shared_ptr<Run> m_run;
};

template <class F>
void Ivra_Thread::CreateThread(F&& procedure) {
    if (IsRunning()) return;
    Reset();
    auto run = std::make_shared<Run>();
    m_run = run;
    try {
        std::thread t([run, proc = std::forward<F>(procedure), name = m_name, priority = m_priority,
                       delay = m_startDelay, hooks = m_installCrashHooks]() mutable {
            ApplyNameAndPriority(name, priority);
            if (hooks) Ivra_WindowsUtil::InstallThreadCrashHandlers();
            if (delay > 0) SleepMs(delay);
            proc();
            run->running.store(false);
            run->finished.Set();
        });
        t.detach();
    } catch (const std::system_error&) {
        run->running.store(false);
        throw;
    }
}

}  // namespace Ivra::Utility
