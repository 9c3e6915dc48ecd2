// A service program for tests. It reports its states to the service manager and stops on a stop
// control. Switches:
//   --record PATH        writes its arguments there, one per line, before it reports running
//   --stay-pending       stays in the start-pending state and accepts no control
//   --no-stop            runs but does not accept the stop control
//   --stop-hint MS       on stop, reports stop-pending with this wait hint and takes that long to stop
//   --stop-delay MS      takes this long to stop instead (still reporting the hint above)
// Without a control for 120 s it ends by itself, so that a failed test leaves nothing running.
#include "Platform/services/services.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

using namespace Platform::services;

int main(int argc, char** argv) {
    auto agent = ServiceAgent::Attach();
    if (!agent) {
        fprintf(stderr, "test service: not started by the service manager\n");
        return 2;
    }
    bool stayPending = false, noStop = false;
    uint32_t stopHint = 0, stopDelay = 0;
    std::string record;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--record") && i + 1 < argc) record = argv[++i];
        else if (!strcmp(argv[i], "--stay-pending")) stayPending = true;
        else if (!strcmp(argv[i], "--no-stop")) noStop = true;
        else if (!strcmp(argv[i], "--stop-hint") && i + 1 < argc) stopHint = static_cast<uint32_t>(atoi(argv[++i]));
        else if (!strcmp(argv[i], "--stop-delay") && i + 1 < argc) stopDelay = static_cast<uint32_t>(atoi(argv[++i]));
    }
    if (!record.empty()) {
        std::ofstream f(record + ".tmp");
        for (int i = 0; i < argc; ++i) f << argv[i] << "\n";
        f.close();
        std::rename((record + ".tmp").c_str(), record.c_str());
    }
    if (stayPending) {
        agent->SetStatus(kStartPending, 0, 3000);
        agent->WaitForControl(120000);
        return 0;
    }
    agent->SetStatus(kRunning, noStop ? 0 : kAcceptStop, 0);
    for (;;) {
        const uint32_t control = agent->WaitForControl(120000);
        if (control == 0) return 0;
        if (control != kControlStop) continue;
        if (stopHint || stopDelay) {
            agent->SetStatus(kStopPending, 0, stopHint, 0, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(stopDelay ? stopDelay : stopHint));
        }
        agent->SetStatus(kStopped, 0, 0);
        return 0;
    }
}
