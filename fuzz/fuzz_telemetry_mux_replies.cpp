// The multiplexer's answers as the diagnostics connection test receives and scans them: the bytes come in
// over a real socket, two packets are read as a Listen exchange reads them, and every scan runs on them.
#include "Subsystems/telemetry/IvraAppleUsbConnectTest.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace Ivra::Diagnostics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    close(pair[1]);  // the peer has said all it will: every read ends
    DiagnosticEntryList entries;
    for (int i = 0; i < 2; ++i) {
        const std::string body = ReceiveMuxPacket(entries, pair[0], 100);
        if (body.size() > kMaxMuxAnswerBytes || body.find('\0') != std::string::npos) abort();
        for (int32_t id : MuxDeviceIds(body))
            if (id <= 0) abort();
        MuxAnswerSucceeded(body);
        if (MuxNumberAfter(body, "<key>DeviceID</key>") < 0) abort();
        MuxNumberAfter(body, "<key>ProductID</key>");
    }
    close(pair[0]);
    for (const DiagnosticEntry& e : entries)
        for (wchar_t c : e.value)
            if (c < 0x20 && c != L'\n' && c != L'\r' && c != L'\t') abort();  // peer text arrives escaped
    if (size >= 16) MuxAnnouncedBodyLength(data);
    FormatAppleUsbConnectTestResults(entries);
    return 0;
}
