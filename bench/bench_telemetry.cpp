// bench_telemetry: the analytics reporter and the diagnostics report.
//  - events queued per second (ReportEvent with its common and text properties, the queue and the sender
//    taking them), as a ratio to building and serialising an event of the same shape with cpprestsdk alone;
//  - CPU of the idle sender thread over a few seconds (goal: below 0.1 % of a core), beside an idle thread
//    that waits on a condition variable, measured the same way;
//  - wall time of writing the whole diagnostics report on this machine (goal: below 10 s), as a ratio to
//    one `dpkg-query -W` listing of the package database.
#include "Subsystems/telemetry/IvraDiagnosticsReport.h"
#include "Subsystems/telemetry/Ivra_MixPanelAnalytics.h"

#include "Platform/process/capture.h"

#include <cpprest/json.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace Ivra::Analytics;
using Clock = std::chrono::steady_clock;

namespace {

class Yes : public Ivra_AnalyticsConsent {
public:
    bool IsAnalyticsConsented() const override { return true; }
};

// Takes every post at once, so that the figure is the reporter's own work.
class Sink : public Ivra_AnalyticsTransport {
public:
    AnalyticsPostOutcome Post(const AnalyticsPost&) override { return AnalyticsPostOutcome::Delivered; }
    void CancelPending() override {}
};

// CPU seconds of one thread, from /proc.
double ThreadCpuSeconds(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char buf[1024] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (p) sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> Threads() {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) out.push_back(std::stoi(e.path().filename()));
    return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
    Sink sink;
    Yes yes;
    Ivra_MixPanelConfig config;
    config.projectTokenMode1 = L"0123456789abcdef0123456789abcdef";
    config.queueLimit = 1u << 20;

    // 1. Events queued per second.
    const int kEvents = 100000;
    double reporterSeconds = 0;
    {
        const std::vector<pid_t> before = Threads();
        Ivra_MixPanelAnalytics reporter(sink, yes, config);
        reporter.m_Mode = 1;
        reporter.m_AppVersion = L"3.0.9.1";
        reporter.SetTextProperty(L"CPU Brand", L"Bench CPU");
        const auto start = Clock::now();
        for (int i = 0; i < kEvents; ++i) reporter.ReportEvent(L"Bench Event");
        reporterSeconds = Seconds(Clock::now() - start);
        reporter.WaitUntilIdle(std::chrono::seconds(60));

        // 2. The idle sender thread: its own CPU time over three seconds of nothing to send.
        pid_t sender = 0;
        for (pid_t t : Threads())
            if (std::find(before.begin(), before.end(), t) == before.end()) sender = t;
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
        pid_t idleTid = 0;
        std::thread idle([&] {
            {
                std::lock_guard<std::mutex> lock(m);
                idleTid = static_cast<pid_t>(syscall(SYS_gettid));
            }
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return stop; });
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double s0 = ThreadCpuSeconds(sender), i0 = ThreadCpuSeconds(idleTid);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double wall = Seconds(Clock::now() - t0);
        const double senderShare = (ThreadCpuSeconds(sender) - s0) / wall * 100.0;
        const double idleShare = (ThreadCpuSeconds(idleTid) - i0) / wall * 100.0;
        {
            std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        cv.notify_all();
        idle.join();
        printf("idle sender thread:  %.4f %% of a core over %.1f s (goal < 0.1 %%); idle waiting thread %.4f %%\n",
               senderShare, wall, idleShare);
    }
    // The peer: the same event's JSON built and serialised with cpprestsdk alone.
    const auto peerStart = Clock::now();
    size_t bytes = 0;
    for (int i = 0; i < kEvents; ++i) {
        web::json::value e = web::json::value::array(1);
        e[0] = web::json::value::object();
        e[0]["event"] = web::json::value::string("Bench Event");
        web::json::value p = web::json::value::object();
        for (const char* k : {"token", "distinct_id", "app_version", "edition", "Platform", "os_name", "$os",
                              "device_brand", "device_model", "language", "File Transfer Enabled", "$insert_id", "CPU Brand"})
            p[k] = web::json::value::string("0123456789abcdef");
        for (const char* k : {"Remote Access Enabled", "Privacy Mode", "Disabled Backup Wifi Connections", "time"})
            p[k] = web::json::value::number(1);
        e[0]["properties"] = p;
        bytes += e.serialize().size();
    }
    const double peerSeconds = Seconds(Clock::now() - peerStart);
    printf("events queued:  %.0f per second; JSON built and serialised alone: %.0f per second; ratio %.2f (%zu bytes)\n",
           kEvents / reporterSeconds, kEvents / peerSeconds, reporterSeconds / peerSeconds, bytes / kEvents);

    // 3. The whole diagnostics report.
    char tmpl[] = "/tmp/ivra-bench-report-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    Ivra::Diagnostics::DiagnosticsOptions o;
    o.mux.address = std::string("unix:") + tmpl + "/no-multiplexer";
    class Quiet : public Ivra::Diagnostics::IvraDiagnosticsProgress {
        void SetProgressText(const std::wstring&) override {}
    } quiet;
    const auto r0 = Clock::now();
    std::string error;
    const bool ok = Ivra::Diagnostics::WriteDiagnosticsReport(std::string(tmpl) + "/report.txt", o, quiet, &error);
    const double reportSeconds = Seconds(Clock::now() - r0);
    const uintmax_t size = ok ? std::filesystem::file_size(std::string(tmpl) + "/report.txt") : 0;
    const auto d0 = Clock::now();
    const auto dpkg = Platform::process::RunCaptured("/usr/bin/dpkg-query", {"dpkg-query", "-W"}, 60000, 64u << 20);
    const double dpkgSeconds = Seconds(Clock::now() - d0);
    printf("diagnostics report:  %.2f s for %ju bytes (goal < 10 s)%s; dpkg-query -W %.2f s; ratio %.1f\n", reportSeconds,
           size, ok ? "" : (" FAILED: " + error).c_str(), dpkg.started ? dpkgSeconds : 0.0,
           dpkg.started && dpkgSeconds > 0 ? reportSeconds / dpkgSeconds : 0.0);
    std::filesystem::remove_all(tmpl);
    return ok ? 0 : 1;
}
