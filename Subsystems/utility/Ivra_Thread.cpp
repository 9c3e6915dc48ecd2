#include "Subsystems/utility/Ivra_Thread.h"

#include "Platform/crash/crash.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <algorithm>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Ivra::Utility {

void Ivra_Thread::ApplyNameAndPriority(const std::wstring& name, int priority) {
    SetCurrentThreadName(name);
    // Threads started without the crash hooks still get a signal stack of their own, so that the crash
    // reporter records a stack overflow on them.
    Platform::crash::PrepareThread();
    // The kernel keeps 15 bytes of a thread's name.
    char shortName[16];
    size_t j = 0;
    for (wchar_t c : name) {
        if (j == 15) break;
        shortName[j++] = (c >= 32 && c < 127) ? char(c) : '?';
    }
    shortName[j] = 0;
    pthread_setname_np(pthread_self(), shortName);
    if (priority != 0) {
        // Windows priorities as nice values of this thread; raising needs the right to, and is skipped
        // quietly without it.
        const int nice = priority > 0 ? -5 : 5;
        setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), nice);
    }
}

void Ivra_Thread::SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace {
const Ivra::Logger::UnitLog s_threadLog{L"Ivra_Thread"};
}

bool Ivra_Thread::WaitAtShutdown(uint32_t limitMs, uint32_t noticeMs) const {
    const std::shared_ptr<Run> run = m_run;
    if (!run) return true;
    if (noticeMs == 0) noticeMs = limitMs;
    uint32_t waited = 0;
    while (waited < limitMs) {
        const uint32_t slice = std::min(noticeMs, limitMs - waited);
        if (run->finished.Wait(slice) == 0) return true;
        waited += slice;
        if (waited < limitMs)
            s_threadLog.Normal(L"Waiting for thread [%ls] to finish (%u ms so far)", m_name.c_str(), waited);
    }
    s_threadLog.Normal(L"Thread [%ls] did not finish within %u ms at shut-down: leaving it behind", m_name.c_str(),
                       limitMs);
    return false;
}

}  // namespace Ivra::Utility
