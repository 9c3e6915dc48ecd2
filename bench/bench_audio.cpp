// Audio benchmarks, each printing a ratio against a peer measured in the same run:
//  1. queue depth: a producer twice as fast as playback, on the null back-end: the deepest queue after a
//     callback, against the 200 ms cap;
//  2. playback CPU at 44.1 kHz stereo for a few seconds through a private PulseAudio daemon, against pacat
//     playing the same samples;
//  3. latency from handing a click to the player to finding it in the loopback capture, against pacat
//     playing the same click into the same sink.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Subsystems/sessions/audio/audioplayer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Platform::audio::NullBackend;

namespace {

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

pid_t Spawn(std::vector<std::string> args, const std::vector<std::string>& env) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

// Waits for a child and answers its CPU seconds.
double WaitCpu(pid_t pid) {
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void QueueDepth() {
    NullBackend::Use(true);
    audioplayer p;
    p.setAudioPlaybackOptions(AudioSampleFormat::S16, 2, 44100);
    p.startPlayback();
    const uint32_t frames = 441;  // 10 ms callbacks
    std::vector<uint8_t> block(frames * 4, 1);
    size_t deepest = 0;
    std::string out;
    for (int i = 0; i < 2000; ++i) {
        p.acceptAudioData(block.data(), block.size());
        p.acceptAudioData(block.data(), block.size());
        NullBackend::Pump(frames, &out);
        deepest = std::max(deepest, p.queuedBytes());
    }
    p.stopPlayback();
    NullBackend::Use(false);
    const double deepestMs = deepest / 4.0 / 44.1;
    std::printf("queue under a 2x producer: deepest %.1f ms after a callback, cap 200 ms: ratio %.2f\n", deepestMs,
                deepestMs / 200.0);
}

struct Daemon {
    fs::path dir;
    pid_t pid = -1;
    std::vector<std::string> env;
    bool Start() {
        dir = fs::temp_directory_path() / ("ivra-bench-pulse-" + std::to_string(getpid()));
        fs::create_directories(dir);
        const std::string socket = (dir / "native").string();
        env = {"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + dir.string(), "PATH=/usr/bin:/bin", "PULSE_SERVER=unix:" + socket};
        pid = Spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                     "--log-target=file:" + (dir / "log").string(), "-L", "module-null-sink sink_name=ivra_bench rate=44100",
                     "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"},
                    env);
        for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!fs::exists(socket)) return false;
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        return true;
    }
    ~Daemon() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::vector<int16_t> Tone(size_t frames, uint32_t channels) {
    std::vector<int16_t> s(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) s[i * channels + c] = static_cast<int16_t>(8000 * std::sin(i * 0.1425));
    return s;
}

void PlaybackCpu(Daemon& d) {
    constexpr double kSeconds = 4.0;
    const std::vector<int16_t> tone = Tone(static_cast<size_t>(44100 * kSeconds), 2);
    audioplayer p;
    p.setAudioPlaybackOptions(AudioSampleFormat::S16, 2, 44100);
    if (p.startPlayback() != 0) {
        std::printf("playback CPU: the sound server refused the stream\n");
        return;
    }
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    const size_t block = 441 * 2;  // 10 ms of samples
    for (size_t off = 0; off < tone.size(); off += block) {
        while (p.queuedBytes() > 44100 * 4 / 20) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        p.acceptAudioData(tone.data() + off, std::min(block, tone.size() - off) * 2);
    }
    while (p.queuedBytes() > 0 && Clock::now() - start < std::chrono::seconds(30)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double ours = CpuSeconds() - cpu0;
    p.stopPlayback();
    const fs::path raw = d.dir / "tone.raw";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(tone.data()), tone.size() * 2);
    const auto peerStart = Clock::now();
    const pid_t pacat = Spawn({"pacat", "--rate=44100", "--channels=2", "--format=s16le", raw.string()}, d.env);
    const double peer = pacat > 0 ? WaitCpu(pacat) : 0;
    const double peerWall = std::chrono::duration<double>(Clock::now() - peerStart).count();
    std::printf("playback 44.1 kHz stereo: ours %.2f %% of a core over %.1f s, pacat %.2f %% over %.1f s: ratio %.2f\n",
                100 * ours / wall, wall, 100 * peer / peerWall, peerWall, peer > 0 ? (ours / wall) / (peer / peerWall) : 0);
}

// Finds the first captured sample above the threshold after since; answers its arrival time.
struct Watch {
    std::mutex lock;
    bool armed = false;
    Clock::time_point heard{};
};

void Latency(Daemon& d) {
    audioplayer host, viewer;
    Watch watch;
    host.setAudioCaptureOptions(1, 44100, 16);
    if (host.startCapture(
            [](const void* data, size_t n, void* user) {
                auto* w = static_cast<Watch*>(user);
                const auto* s = static_cast<const int16_t*>(data);
                std::lock_guard<std::mutex> guard(w->lock);
                if (!w->armed) return;
                for (size_t i = 0; i < n / 2; ++i) {
                    if (std::abs(s[i]) > 4000) {
                        w->heard = Clock::now();
                        w->armed = false;
                        return;
                    }
                }
            },
            &watch) != 0) {
        std::printf("latency: the sound server refused the capture\n");
        return;
    }
    std::vector<int16_t> click(441, 20000);
    auto measure = [&](auto&& play) {
        std::vector<double> ms;
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            {
                std::lock_guard<std::mutex> guard(watch.lock);
                watch.armed = true;
            }
            const auto t0 = Clock::now();
            play();
            while (Clock::now() - t0 < std::chrono::seconds(3)) {
                {
                    std::lock_guard<std::mutex> guard(watch.lock);
                    if (!watch.armed) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::lock_guard<std::mutex> guard(watch.lock);
            if (!watch.armed) ms.push_back(std::chrono::duration<double, std::milli>(watch.heard - t0).count());
            watch.armed = false;
        }
        std::sort(ms.begin(), ms.end());
        return ms.empty() ? -1.0 : ms[ms.size() / 2];
    };
    viewer.setAudioPlaybackOptions(AudioSampleFormat::S16, 1, 44100);
    viewer.startPlayback();
    const double ours = measure([&] { viewer.acceptAudioData(click.data(), click.size() * 2); });
    viewer.stopPlayback();
    const fs::path raw = d.dir / "click.raw";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(click.data()), click.size() * 2);
    const double peer = measure([&] {
        const pid_t pid = Spawn({"pacat", "--rate=44100", "--channels=1", "--format=s16le", "--latency-msec=20", raw.string()}, d.env);
        if (pid > 0) std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    });
    host.stopLoopback();
    std::printf("click to loopback capture, median of 10: ours %.1f ms, pacat %.1f ms (its start included): ratio %.2f\n",
                ours, peer, peer > 0 ? ours / peer : 0);
}

}  // namespace

int main() {
    QueueDepth();
    Daemon d;
    if (!d.Start()) {
        std::printf("pulseaudio could not be started: the sound-server benchmarks are skipped\n");
        return 0;
    }
    PlaybackCpu(d);
    Latency(d);
    return 0;
}
