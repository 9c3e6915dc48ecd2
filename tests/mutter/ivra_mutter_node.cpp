// ivra-mutter-node: records the GNOME compositor's first monitor in a screen-cast session (the pointer as
// metadata) and prints the PipeWire node of its stream ("node N"), for a reference pipeline to read;
// holds the session until standard input closes.
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "Platform/mutter/mutter.h"

int main() {
    std::vector<Platform::mutter::Monitor> monitors;
    if (!Platform::mutter::ListMonitors(&monitors) || monitors.empty()) {
        std::fprintf(stderr, "ivra-mutter-node: no monitors (%s)\n", Platform::mutter::WhyUnavailable().c_str());
        return 1;
    }
    std::string error;
    auto session = Platform::mutter::Session::Create(false, &error);
    if (!session) {
        std::fprintf(stderr, "ivra-mutter-node: %s\n", error.c_str());
        return 1;
    }
    const int stream = session->RecordMonitor(monitors[0].connector, Platform::mutter::kCursorMetadata);
    if (stream < 0 || !session->Start()) {
        std::fprintf(stderr, "ivra-mutter-node: %s\n", session->LastError().c_str());
        return 1;
    }
    std::printf("node %u\n", session->NodeId(stream));
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
