// The stream connection on loopback against raw TCP of the same sizes: the round trip of the timing
// packet against a ping-pong of one 128-byte envelope, and one-way packets per second against a blast of
// envelopes of the same size. Divide the connection's figure by the raw one for the ratio.
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/tests/connection_support.h"
#include "Subsystems/protocol/tests/test_support.h"
#include "Subsystems/protocol/tests/encryption_settings_test_access.h"

#include <benchmark/benchmark.h>

#include <netinet/tcp.h>
#include <thread>

using namespace Ivra::Protocol::RDS;

namespace {

// Counts nothing per packet, so the figure is the connection's own.
class QuietDelegate : public rds_test::RecordingDelegate {
public:
    void RecordBytesReceived(uint64_t) override {}
    void RecordBytesSent(uint64_t) override {}
    void RecordLatency(uint64_t) override {}
};

struct ConnectedPair {
    rds_test::TempRoot root;
    rds_test::FakePKI pki;
    QuietDelegate hostDelegate, viewerDelegate;
    rds_test::LoopbackPair sockets;
    rds_test::TestConnection viewer{false, L"Client"}, host{true, L"Host"};
    bool ok = false;
    ConnectedPair() {
        RDPEncryptionSettingsTestAccess::ResetProcessState();
        viewer.SetDelegate(&pki, &viewerDelegate);
        host.SetDelegate(&pki, &hostDelegate);
        viewer.m_Token = hostDelegate.publicToken;
        if (!sockets.Ok() || !viewer.StartConnection(sockets.viewer, nullptr, false) ||
            !host.StartConnection(sockets.host, &sockets.viewerAddress, false))
            return;
        ok = hostDelegate.WaitFor("DeviceConnected") && viewerDelegate.WaitFor("DeviceConnected");
        host.recordSeen = viewer.recordSeen = false;
    }
    ~ConnectedPair() {
        viewer.CloseConnection();
        hostDelegate.WaitFor("ConnectionEnded", 1, 5000);
    }
};

void SetNoDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

bool ReadExactly(int fd, uint8_t* p, size_t n) {
    while (n) {
        const ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}
bool WriteExactly(int fd, const uint8_t* p, size_t n) {
    while (n) {
        const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// The timing request (a 20-byte body: 128 bytes in its envelope) and its answer.
void BM_ConnectionTimingRoundTrip(benchmark::State& state) {
    ConnectedPair pair;
    if (!pair.ok) return state.SkipWithError("no connection");
    std::vector<uint8_t> body(20);
    PutBE32(body.data(), 2);
    uint64_t answers = 0;
    for (auto _ : state) {
        pair.host.SendRaw(IvraRDSTimingType, IvraRDSTimingRequestSubtype, body);
        // Every packet the host handles is counted; the lag-check threads add a request a second.
        pair.host.WaitHandled(pair.host.handled + 1);
        ++answers;
    }
    state.SetItemsProcessed(int64_t(answers));
}
BENCHMARK(BM_ConnectionTimingRoundTrip)->UseRealTime();

void BM_RawTcpPingPong128(benchmark::State& state) {
    rds_test::LoopbackPair s;
    SetNoDelay(s.host);
    SetNoDelay(s.viewer);
    std::thread echo([&] {
        uint8_t b[128];
        while (ReadExactly(s.viewer, b, sizeof(b)) && WriteExactly(s.viewer, b, sizeof(b))) {
        }
    });
    uint8_t b[128] = {};
    for (auto _ : state) {
        WriteExactly(s.host, b, sizeof(b));
        ReadExactly(s.host, b, sizeof(b));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    shutdown(s.host, SHUT_RDWR);
    echo.join();
    close(s.host);
    close(s.viewer);
}
BENCHMARK(BM_RawTcpPingPong128)->UseRealTime();

// One-way packets of a body size (tmet/frmr, which the receiver accepts and ignores), 1000 a batch.
void BM_ConnectionOneWay(benchmark::State& state) {
    ConnectedPair pair;
    if (!pair.ok) return state.SkipWithError("no connection");
    const std::vector<uint8_t> body(size_t(state.range(0)), 0x42);
    constexpr int kBatch = 1000;
    for (auto _ : state) {
        const uint64_t target = pair.viewer.handled + kBatch;
        for (int i = 0; i < kBatch; ++i) pair.host.SendRaw(IvraRDSTimingType, IvraRDSTimingFrameSubtype, body);
        pair.viewer.WaitHandled(target);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBatch * state.range(0));
}
BENCHMARK(BM_ConnectionOneWay)->Arg(20)->Arg(4000)->UseRealTime();

// The same number of envelopes of the same size, written raw and read whole by the other end.
void BM_RawTcpBlast(benchmark::State& state) {
    const size_t envelope = RDPCipherLength(uint32_t(64 + state.range(0))) + 32;
    rds_test::LoopbackPair s;
    SetNoDelay(s.host);
    constexpr int kBatch = 1000;
    std::atomic<int64_t> received{0};
    std::thread reader([&] {
        std::vector<uint8_t> b(envelope);
        while (ReadExactly(s.viewer, b.data(), b.size())) received.fetch_add(1);
    });
    std::vector<uint8_t> b(envelope, 0x42);
    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) WriteExactly(s.host, b.data(), b.size());
        sent += kBatch;
        while (received.load() < sent) std::this_thread::yield();
    }
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(sent * state.range(0));
    shutdown(s.host, SHUT_RDWR);
    reader.join();
    close(s.host);
    close(s.viewer);
}
BENCHMARK(BM_RawTcpBlast)->Arg(20)->Arg(4000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
