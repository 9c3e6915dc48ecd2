// The device listener's idle cost and a direct-mode session's cost per frame, with the remote-desktop host's
// per-frame cost as the peer measured in the same run:
//   bench_direct_listener [--idle-seconds S] [--session-seconds S] [--frame-kb N]
//  1. the engine's device listener as the program runs it (signed in, Wi-Fi on, every periodic check, no
//     device), S seconds (60 unless told): the process's CPU as a share of one core (goal: under 0.2 %);
//  2. a keyed direct-mode session at 30 frames/s of N KB (60 unless told) to the simulated tablet over
//     loopback TCP, which unwraps every frame: the process's CPU per frame;
//  3. the remote-desktop host sending the same frames at 30 frames/s to a viewer over loopback (encrypted),
//     which takes each one: CPU per frame; and the ratio of 2 to 3.
// Last line: idle_cpu_percent=X direct_cpu_ms_per_frame=A host_cpu_ms_per_frame=B ratio=A/B
#include "IvraDisplayQt/engine/IvraEngine.h"
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/tests/encryption_settings_test_access.h"
#include "Subsystems/protocol/tests/roles_support.h"
#include "Subsystems/protocol/tests/test_support.h"
#include "Subsystems/sessions/direct/IvraDirect.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"
#include "companion_device.h"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// The program's side of the engine for a listener that serves no device: signed in, every answer quiet.
class Program final : public IvraControllerInterface,
                      public IvraUiSignalsInterface,
                      public IvraSessionNotices,
                      public IvraEngineDisplayFactory {
public:
    bool isLoggedIn() override { return true; }
    bool isShuttingDown() override { return false; }
    bool isSuspended() override { return false; }
    bool isRestartRequested() override { return false; }
    bool preventSleepSetting() override { return false; }
    bool disablePreventSleep() override { return false; }
    bool disableConnectionPreventSleep() override { return false; }
    bool screenSharingAllowed() override { return true; }
    bool stylusNotificationEnabled() override { return false; }
    bool frameRate30Mark() override { return false; }
    void withStylusApplications(const std::function<void(std::vector<std::wstring>&)>&) override {}
    void sendDeviceConnected(const std::wstring&) override {}
    void sendConnectFailed(const std::wstring&) override {}
    void sendChangeInSeenDevice() override {}
    void showNotificationForNewAppleUSBConnection() override {}
    void showNotificationForNewAndroidUSBConnection() override {}
    void showNotificationForAndroidUSBDebuggingDisabled() override {}
    void showNotificationForConnectingTo(const std::string&) override {}
    void showStylusHelpNotification(const std::wstring&) override {}
    void updateAppleServiceStateSignal() override {}
    void updateConnectedControlsSignal(const std::wstring&) override {}
    void ReportSwitchingConnection(bool) override {}
    void toUI_showAutoconnectOption(const std::string&, bool) override {}
    void sendDeviceConnectionErrorOccured() override {}
    void displayStarted(int32_t, const std::wstring&) override {}
    void displayDisconnected(const std::wstring&, bool) override {}
    void updateConnectionStatistics(const IvraConnectionStatistics&, const std::wstring&) override {}
    void describeConnection(IvraRemoteDesktopLink*, std::wstring&, std::wstring&) override {}
    IvraSessionDisplay* createDisplay(IvraInstance*, IvraDisplayServices&) override { return nullptr; }
};

double idleListenerPercent(double seconds) {
    Program program;
    IvraEngineOptions o;
    o.directListener = true;
    o.wifiEnabled = true;
    o.announcementPort = 0;  // an ephemeral port: the machine's own listener may hold 3839
    IvraEnginePorts p;
    p.listenerController = &program;
    p.uiSignals = &program;
    p.sessionNotices = &program;
    p.displayFactory = &program;
    p.plugDisplay = [](bool) { return true; };
    IvraEngine engine(o, p);
    engine.start();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past the first pass
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    engine.stop();
    return 100.0 * cpu / wall;
}

// Frames at 30 per second for `seconds`, `send` sending one; CPU ms per frame.
template <class Send>
double paced(double seconds, Send send) {
    const int frames = static_cast<int>(seconds * 30);
    const double cpu0 = cpuSeconds();
    const auto start = Clock::now();
    int sent = 0;
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(33333LL * i));
        if (send(i)) ++sent;
    }
    return sent ? 1000.0 * (cpuSeconds() - cpu0) / sent : -1;
}

double directSessionMsPerFrame(double seconds, size_t frameBytes) {
    const std::array<uint8_t, 16> key = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    IvraTestPeers::CompanionBehaviour b;
    b.keepFrames = false;
    IvraTestPeers::CompanionDevice tablet(b);
    tablet.setSessionKey(key);
    IvraDirectTest::QuietListener quiet;
    quiet.start();
    IvraDirectTest::NullSink sink;
    IvraDirectTest::NoticesDouble notices;
    IvraInstanceServices s;
    s.createDisplay = [](IvraInstance*) -> IvraSessionDisplay* { return new IvraDirectTest::FixedDisplay; };
    s.notices = &notices;
    s.inputSink = &sink;
    s.destroyPauseMs = s.socketsClosedPauseMs = s.linkDestructPauseMs = 0;
    const int socket = tablet.connectPair();
    IvraManager::setWiredSocket(socket);
    IvraManager::setCurrentSocket(socket);
    double result = -1;
    {
        IvraInstance session(s, socket, key.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<uint8_t> frame(16 + frameBytes + IvraDirectPacket::kEnvelopeRoom);
        result = paced(seconds, [&](int i) {
            std::memset(frame.data() + 16, i & 0xFF, frameBytes);  // the encoder writes each frame anew
            IvraDirectPacket::writeHeader(frame.data(), 1, IvraDisplayDataTypeVideoFrame, uint32_t(i), uint32_t(frameBytes));
            return session.link()->sendFrame(frame.data(), int32_t(16 + frameBytes)) > 0;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    IvraManager::forceCloseSockets();
    tablet.stop();
    quiet.stop();
    return result;
}

double hostMsPerFrame(double seconds, size_t frameBytes) {
    using namespace Ivra::Protocol::RDS;
    rds_test::TempRoot root;
    RDPEncryptionSettingsTestAccess::ResetProcessState();
    rds_test::FakePKI pki;
    rds_test::RoleDelegate hostDelegate, viewerDelegate;
    hostDelegate.publicToken = "bench-token";
    rds_test::LoopbackPair pair;
    rds_test::TestHost host;
    rds_test::TestViewer viewer;
    host.Init(false, &pki, &hostDelegate);
    viewer.Init(1, false, 0, "bench-token", &pki, &viewerDelegate);
    viewer.StartConnection(pair.viewer, nullptr, false);
    host.StartConnection(pair.host, &pair.viewerAddress, false);
    if (!hostDelegate.WaitFor("StreamStarted")) return -1;
    std::vector<uint8_t> frame(frameBytes);
    const double result = paced(seconds, [&](int i) {
        std::memset(frame.data(), i & 0xFF, frameBytes);
        host.SendVideoData(frame.data(), frame.size(), 1, 0, 1280, 720);
        if (i % 30 == 29) {
            std::lock_guard<std::mutex> l(viewerDelegate.Mutex());
            viewerDelegate.frames.clear();
        }
        return true;
    });
    viewer.CloseConnection();
    hostDelegate.WaitFor("ConnectionEnded");
    viewerDelegate.WaitFor("ConnectionEnded");
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    double idleSeconds = 60, sessionSeconds = 10;
    size_t frameKb = 60;
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (v && a == "--idle-seconds") idleSeconds = std::atof(v);
        else if (v && a == "--session-seconds") sessionSeconds = std::atof(v);
        else if (v && a == "--frame-kb") frameKb = size_t(std::atoi(v));
        else {
            std::fprintf(stderr, "usage: %s [--idle-seconds S] [--session-seconds S] [--frame-kb N]\n", argv[0]);
            return 2;
        }
    }
    if (!(idleSeconds > 0) || !(sessionSeconds > 0) || frameKb == 0 || frameKb > 4096) return 2;
    // The settings folder of this run alone unless the caller chose one.
    char rootTemplate[] = "/tmp/ivra-bench-listener-XXXXXX";
    if (!std::getenv("IVRA_ROOT") && mkdtemp(rootTemplate)) ::setenv("IVRA_ROOT", rootTemplate, 1);
    const double idle = idleListenerPercent(idleSeconds);
    std::printf("idle listener: %.3f %% of a core over %.0f s (goal < 0.2 %%)\n", idle, idleSeconds);
    const double direct = directSessionMsPerFrame(sessionSeconds, frameKb * 1024);
    std::printf("direct-mode session: %.3f ms CPU per %zu KB frame at 30 frames/s\n", direct, frameKb);
    const double host = hostMsPerFrame(sessionSeconds, frameKb * 1024);
    std::printf("remote-desktop host: %.3f ms CPU per %zu KB frame at 30 frames/s\n", host, frameKb);
    std::printf("idle_cpu_percent=%.3f direct_cpu_ms_per_frame=%.3f host_cpu_ms_per_frame=%.3f ratio=%.2f\n", idle,
                direct, host, host > 0 ? direct / host : -1.0);
    return 0;
}
