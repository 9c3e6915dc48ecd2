#include "Subsystems/utility/Ivra_Thread.h"

#include "Platform/crash/crash.h"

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

}  // namespace Ivra::Utility
