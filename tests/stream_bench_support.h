// What ivra-capbench and ivra-vmbench share: one stream session whose encoded output is written to a file,
// the frames and their latencies counted over the measured time, and the closing line of figures:
//   frames=N fps=X cpu_ms_per_frame=C latency_p50_ms=A latency_p99_ms=B
// with, when the program measured its stages, stage_ms=capture:X,convert:Y,encode:Z,send:W after it.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Subsystems/IvraVideo/tests/video_ports_support.h"
#include "Subsystems/utility/Ivra_Time.h"

namespace stream_bench {

// The whole process's CPU time, user and system.
inline double CpuSeconds() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// A value of --seconds (above 0, at most an hour) or --fps (1 to 240); false when it is none.
inline bool ParseSeconds(const char* v, double* out) {
    char* end = nullptr;
    *out = std::strtod(v, &end);
    return !*end && *out > 0 && *out <= 3600;
}
inline bool ParseFps(const char* v, int* out) {
    char* end = nullptr;
    *out = static_cast<int>(std::strtol(v, &end, 10));
    return !*end && *out >= 1 && *out <= 240;
}

// The stream session of a run: writes what the video pipeline sends and, while counting, counts the
// frames and their latencies (from the frame's capture time to its encoded output). It outlives the
// pipeline's threads: make it static.
class StreamRecorder {
public:
    // Opens the output; false, with the program's message, when it cannot be written.
    bool Open(const char* program, const std::string& path) {
        m_program = program;
        m_path = path;
        m_file = std::fopen(path.c_str(), "wb");
        if (!m_file) std::fprintf(stderr, "%s: cannot write %s\n", program, path.c_str());
        return m_file != nullptr;
    }

    // Sets up the one active session whose stream goes to the output; its port (the recorder's).
    Ivra::Video::Ivra_VideoSession* InstallSession() {
        m_session.keepPackets = false;
        m_session.onVideoData = [this](const uint8_t* data, int32_t length, VideoCodec, uint64_t captureMs) {
            const int64_t latency = GetSystemTimeMs() - static_cast<int64_t>(captureMs);
            std::lock_guard<std::mutex> l(m_lock);
            if (std::fwrite(data, 1, static_cast<size_t>(length), m_file) != static_cast<size_t>(length))
                m_writeFailed = true;
            if (m_counting.load()) {
                m_latencies.push_back(latency);
                ++m_frames;
            }
        };
        return &m_session;
    }
    // The program the run's pipeline reports to (it keeps what it is told).
    Ivra::Video::Ivra_VideoProgram& Program() { return m_videoProgram; }

    // The measured time: from StartCounting to StopCounting, wall clock and CPU.
    void StartCounting() {
        m_cpu0 = CpuSeconds();
        m_t0 = std::chrono::steady_clock::now();
        m_counting = true;
    }
    void StopCounting() {
        m_counting = false;
        m_cpu1 = CpuSeconds();
        m_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_t0).count();
    }

    // CPU time of the stages over the measured time: capture, conversion and send as measured on their
    // threads; the encoder is the rest of the process's CPU time (its own threads included).
    struct StageTotals {
        uint64_t captureNs = 0, convertNs = 0, sendNs = 0;
    };

    // Closes the output and prints the line of figures: the program's exit status (1, with its message,
    // when writing failed).
    int Finish(const StageTotals* stages = nullptr) {
        std::vector<int64_t> lat;
        uint64_t frames;
        bool failed;
        {
            std::lock_guard<std::mutex> l(m_lock);
            lat = m_latencies;
            frames = m_frames.load();
            failed = m_writeFailed;
        }
        if (std::fclose(m_file) != 0 || failed) {
            std::fprintf(stderr, "%s: writing %s failed\n", m_program, m_path.c_str());
            return 1;
        }
        std::sort(lat.begin(), lat.end());
        auto pct = [&](double q) -> double {
            if (lat.empty()) return 0;
            return static_cast<double>(
                lat[std::min(lat.size() - 1, static_cast<size_t>(q * (lat.size() - 1) + 0.5))]);
        };
        const double cpuPerFrame = frames ? (m_cpu1 - m_cpu0) * 1000.0 / frames : 0.0;
        std::printf("frames=%llu fps=%.1f cpu_ms_per_frame=%.2f latency_p50_ms=%.0f latency_p99_ms=%.0f",
                    static_cast<unsigned long long>(frames), frames / m_wall, cpuPerFrame, pct(0.5), pct(0.99));
        if (stages) {
            const double n = frames ? double(frames) : 1.0;
            const double capture = stages->captureNs / 1e6 / n, convert = stages->convertNs / 1e6 / n;
            const double send = stages->sendNs / 1e6 / n;
            const double encode = std::max(0.0, cpuPerFrame - capture - convert - send);
            std::printf(" stage_ms=capture:%.2f,convert:%.2f,encode:%.2f,send:%.2f", capture, convert, encode, send);
        }
        std::printf("\n");
        return 0;
    }

private:
    const char* m_program = "";
    std::string m_path;
    FILE* m_file = nullptr;
    ivra_video_test::RecordingVideoSession m_session;
    ivra_video_test::RecordingVideoProgram m_videoProgram;
    std::mutex m_lock;
    std::vector<int64_t> m_latencies;
    std::atomic<uint64_t> m_frames{0};
    std::atomic<bool> m_counting{false};
    bool m_writeFailed = false;
    double m_cpu0 = 0, m_cpu1 = 0, m_wall = 0;
    std::chrono::steady_clock::time_point m_t0;
};

}  // namespace stream_bench
