// The audio player: options and the packet format table, the queue's drop rules and its wrap on the null
// back-end, and a tone through a real PulseAudio server (a private daemon with a null sink).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "Subsystems/sessions/audio/audioplayer.h"

extern char** environ;

using Platform::audio::NullBackend;
namespace fs = std::filesystem;

namespace {

class AudioPlayerTest : public ::testing::Test {
protected:
    void SetUp() override { NullBackend::Use(true); }
    void TearDown() override {
        NullBackend::FailNext(false, false);
        NullBackend::Use(false);
    }
};

std::vector<uint8_t> Frames(uint32_t count, uint32_t bpf, uint32_t first) {
    std::vector<uint8_t> b(static_cast<size_t>(count) * bpf);
    for (uint32_t f = 0; f < count; ++f) {
        for (uint32_t k = 0; k < bpf; ++k) b[f * bpf + k] = static_cast<uint8_t>((first + f) * 3 + k);
    }
    return b;
}

TEST_F(AudioPlayerTest, CaptureOptionsAreClampedToWhatThePacketsCanName) {
    struct Case { uint32_t channels, rate, bits; bool ok; uint32_t wantChannels, wantRate, wantBits; };
    const Case cases[] = {
        {6, 96000, 32, true, 2, 44100, 16},  // 32 is above the 24-bit limit, and 24 bits have no packet code
        {1, 22050, 16, true, 1, 22050, 16},
        {2, 48000, 8, true, 2, 44100, 8},
        {2, 44100, 24, true, 2, 44100, 16},
        {0, 44100, 16, false, 1, 22050, 16},  // refused: the previous options stay
        {2, 0, 16, false, 1, 22050, 16},
    };
    audioplayer p;
    ASSERT_TRUE(p.setAudioCaptureOptions(1, 22050, 16));
    for (const Case& c : cases) {
        EXPECT_EQ(p.setAudioCaptureOptions(c.channels, c.rate, c.bits), c.ok) << c.channels << "/" << c.rate << "/" << c.bits;
        uint32_t ch = 0, rate = 0, bits = 0;
        p.getAudioCaptureOptions(&ch, &rate, &bits);
        EXPECT_EQ(ch, c.wantChannels);
        EXPECT_EQ(rate, c.wantRate);
        EXPECT_EQ(bits, c.wantBits);
        if (c.ok) ASSERT_TRUE(p.setAudioCaptureOptions(1, 22050, 16));
    }
    // The packet table works both ways for every format it names; the others have no code.
    for (int32_t code = 0; code < 4; ++code) EXPECT_EQ(AudioWireCodeOf(AudioFormatOfWireCode(code)), code);
    EXPECT_EQ(AudioWireCodeOf(AudioSampleFormat::S24), -1);
    EXPECT_EQ(AudioFormatOfWireCode(4), AudioSampleFormat::Unknown);
    EXPECT_EQ(AudioFormatOfWireCode(-1), AudioSampleFormat::Unknown);
}

TEST_F(AudioPlayerTest, PlaybackOptionsFromThePeerAreChecked) {
    audioplayer p;
    EXPECT_TRUE(p.setAudioPlaybackOptions(AudioSampleFormat::F32, 2, 48000));
    EXPECT_FALSE(p.setAudioPlaybackOptions(AudioSampleFormat::S16, 0, 48000));
    EXPECT_FALSE(p.setAudioPlaybackOptions(AudioSampleFormat::S16, 2, 0));
    EXPECT_FALSE(p.setAudioPlaybackOptions(AudioSampleFormat::S16, 200, 48000));
    EXPECT_FALSE(p.setAudioPlaybackOptions(AudioSampleFormat::Unknown, 2, 48000));
    EXPECT_FALSE(p.setAudioPlaybackOptions(static_cast<AudioSampleFormat>(99), 2, 48000));
    AudioSampleFormat f;
    uint32_t ch = 0, rate = 0;
    p.getAudioPlaybackOptions(&f, &ch, &rate);
    EXPECT_EQ(f, AudioSampleFormat::F32);
    EXPECT_EQ(ch, 2u);
    EXPECT_EQ(rate, 48000u);
    ASSERT_EQ(p.startPlayback(), 0);
    EXPECT_FALSE(p.setAudioPlaybackOptions(AudioSampleFormat::S16, 2, 48000));  // not while playing
}

TEST_F(AudioPlayerTest, StartCodesAndStartThenStop) {
    audioplayer p;
    EXPECT_EQ(p.acceptAudioData("abcd", 4), -7);
    NullBackend::FailNext(true, false);
    EXPECT_EQ(p.startPlayback(), -1);
    NullBackend::FailNext(false, true);
    EXPECT_EQ(p.startPlayback(), -2);
    EXPECT_FALSE(p.isPlaying());
    ASSERT_EQ(p.startPlayback(), 0);
    EXPECT_EQ(p.startPlayback(), 0);
    p.stopPlayback();
    p.stopPlayback();
    EXPECT_EQ(p.acceptAudioData("abcd", 4), -7);
    EXPECT_FALSE(NullBackend::Pump(10, nullptr));  // the device is gone

    int calls = 0;
    auto callback = [](const void*, size_t, void* user) { ++*static_cast<int*>(user); };
    NullBackend::FailNext(true, false);
    EXPECT_EQ(p.startCapture(callback, &calls), -1);
    NullBackend::FailNext(false, true);
    EXPECT_EQ(p.startCapture(callback, &calls), -2);
    ASSERT_EQ(p.startCapture(callback, &calls), 0);
    EXPECT_EQ(p.startCapture(callback, &calls), 0);  // the second start leaves the device alone
    EXPECT_EQ(p.startPlayback(), -1);               // one device: no playback while capturing
    p.stopLoopback();
    EXPECT_EQ(calls, 0);
    // Started and stopped at once, repeatedly.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(p.startPlayback(), 0);
        p.stopPlayback();
        ASSERT_EQ(p.startCapture(callback, &calls), 0);
        p.stopLoopback();
    }
}

TEST_F(AudioPlayerTest, CapturedBlocksCountWholeFrames) {
    audioplayer p;
    ASSERT_TRUE(p.setAudioCaptureOptions(1, 44100, 16));
    struct Seen { std::vector<size_t> sizes; } seen;
    ASSERT_EQ(p.startCapture([](const void*, size_t n, void* user) { static_cast<Seen*>(user)->sizes.push_back(n); }, &seen), 0);
    ASSERT_TRUE(NullBackend::Pump(441, nullptr, std::string(882, 'x')));
    ASSERT_TRUE(NullBackend::Pump(7, nullptr));
    EXPECT_EQ(seen.sizes, (std::vector<size_t>{882, 14}));
    p.stopLoopback();
}

TEST_F(AudioPlayerTest, QueueKeepsOrderAcrossTheRingsEndAndDropsOldAudioPast200Ms) {
    audioplayer p;
    ASSERT_TRUE(p.setAudioPlaybackOptions(AudioSampleFormat::S16, 2, 22050));
    ASSERT_EQ(p.startPlayback(), 0);
    const uint32_t bpf = 4;
    // Blocks of 1001 frames, played in 1000-frame callbacks, for longer than the ring holds: every frame
    // comes out in order and whole, across every wrap.
    uint32_t written = 0, played = 0;
    bool intact = true;
    for (int round = 0; round < 400; ++round) {
        const std::vector<uint8_t> block = Frames(1001, bpf, written);
        ASSERT_EQ(p.acceptAudioData(block.data(), block.size()), 0);
        written += 1001;
        std::string out;
        ASSERT_TRUE(NullBackend::Pump(1000, &out));
        const std::vector<uint8_t> expect = Frames(1000, bpf, played);
        intact = intact && std::memcmp(out.data(), expect.data(), expect.size()) == 0;
        played += 1000;
    }
    EXPECT_TRUE(intact);
    EXPECT_GT(written * bpf, audioplayer::kRingBytes);

    // A partial frame is not queued; a block that does not fit is dropped whole.
    const size_t before = p.queuedBytes();
    ASSERT_EQ(p.acceptAudioData("abcdefg", 7), 0);
    EXPECT_EQ(p.queuedBytes(), before + 4);
    std::vector<uint8_t> huge(audioplayer::kRingBytes, 1);
    EXPECT_EQ(p.acceptAudioData(huge.data(), huge.size()), -6);
    EXPECT_EQ(p.queuedBytes(), before + 4);

    // More than 200 ms queued (22050 Hz: 4410 frames): the next callback keeps three callbacks' worth.
    std::vector<uint8_t> lots(22050 * bpf, 2);
    ASSERT_EQ(p.acceptAudioData(lots.data(), lots.size()), 0);
    std::string out;
    ASSERT_TRUE(NullBackend::Pump(256, &out));
    EXPECT_EQ(p.queuedBytes(), 2u * 256 * bpf);
    p.stopPlayback();
}

TEST_F(AudioPlayerTest, StopWaitsForTheDeviceThreadBeforeTheRingGoes) {
    for (int i = 0; i < 20; ++i) {
        auto p = std::make_unique<audioplayer>();
        ASSERT_EQ(p->startPlayback(), 0);
        std::atomic<bool> stop{false};
        std::thread device([&] {
            std::string out;
            while (!stop.load()) NullBackend::Pump(64, &out);
        });
        std::vector<uint8_t> block(4096, 3);
        for (int k = 0; k < 50; ++k) p->acceptAudioData(block.data(), block.size());
        p.reset();  // destroyed while the device thread pumps
        stop = true;
        device.join();
    }
}

// A private PulseAudio daemon with a null sink; its monitor is the loopback source.
class PulseDaemon {
public:
    PulseDaemon() {
        m_dir = fs::temp_directory_path() / ("ivra-pulse-" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
        const std::string socket = (m_dir / "native").string();
        const std::string home = "HOME=" + m_dir.string();
        const std::string runtime = "XDG_RUNTIME_DIR=" + m_dir.string();
        std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                         "--use-pid-file=no", "--log-target=file:" + (m_dir / "log").string(),
                                         "-L", "module-null-sink sink_name=ivra_test rate=44100 channels=1",
                                         "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = {home, runtime, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawnp(&m_pid, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
            m_pid = -1;
            return;
        }
        // A loaded machine may take a while to start it: up to 30 s for its socket.
        for (int i = 0; i < 1200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!fs::exists(socket)) return;
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        m_ready = true;
    }
    ~PulseDaemon() {
        Kill();
        ::unsetenv("PULSE_SERVER");
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    void Kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    bool Ready() const { return m_ready; }

private:
    fs::path m_dir;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// Frequency of the loud part of a mono 16-bit signal by the median period between its rising zero crossings,
// interpolated. The median, not the mean: on a loaded machine the sink may run dry for a moment (silence
// in the monitor) or a few captured blocks may be lost; each such hole spoils one or two periods only.
double DominantFrequency(const std::vector<int16_t>& s, uint32_t rate) {
    size_t first = 0;
    while (first < s.size() && std::abs(s[first]) < 3000) ++first;
    size_t last = s.size();
    while (last > first && std::abs(s[last - 1]) < 3000) --last;
    // Skip the edges, where the tone starts and ends.
    first += rate / 20;
    if (last < first + rate / 4) return 0;
    last -= rate / 20;
    std::vector<double> periods;
    double previous = -1;
    for (size_t i = first + 1; i < last; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            const double t = static_cast<double>(i - 1) + static_cast<double>(-s[i - 1]) / (s[i] - s[i - 1]);
            if (previous >= 0) periods.push_back(t - previous);
            previous = t;
        }
    }
    if (periods.size() < 10) return 0;
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    return rate / periods[periods.size() / 2];
}

TEST(AudioPulseTest, ToneThroughTheNullSinkComesBackAtItsFrequencyAndADeadServerDoesNotHang) {
    NullBackend::Use(false);
    PulseDaemon daemon;
    if (!daemon.Ready()) GTEST_SKIP() << "pulseaudio could not be started here";
    constexpr uint32_t kRate = 44100;
    audioplayer viewer, host;
    ASSERT_TRUE(viewer.setAudioPlaybackOptions(AudioSampleFormat::S16, 1, kRate));
    ASSERT_EQ(viewer.startPlayback(), 0);
    struct Captured { std::mutex lock; std::vector<int16_t> samples; } captured;
    ASSERT_TRUE(host.setAudioCaptureOptions(1, kRate, 16));
    ASSERT_EQ(host.startCapture(
                  [](const void* d, size_t n, void* user) {
                      auto* c = static_cast<Captured*>(user);
                      std::lock_guard<std::mutex> guard(c->lock);
                      const auto* s = static_cast<const int16_t*>(d);
                      c->samples.insert(c->samples.end(), s, s + n / 2);
                  },
                  &captured),
              0);
    // A 1 kHz tone, fed as the sink takes it (the queue kept under 100 ms), until a second of it is back.
    const uint32_t block = kRate / 50;
    uint64_t n = 0;
    auto loud = [&] {
        std::lock_guard<std::mutex> guard(captured.lock);
        size_t count = 0;
        for (int16_t v : captured.samples) count += std::abs(v) > 3000;
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (loud() < kRate * 3 / 4 && std::chrono::steady_clock::now() < deadline) {
        if (viewer.queuedBytes() < kRate / 10 * 2) {
            std::vector<int16_t> tone(block);
            for (auto& v : tone) v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(n++) / kRate));
            EXPECT_EQ(viewer.acceptAudioData(tone.data(), tone.size() * 2), 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Silence after the tone, so its end is found.
    std::vector<int16_t> quiet(kRate / 5, 0);
    viewer.acceptAudioData(quiet.data(), quiet.size() * 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    host.stopLoopback();
    std::vector<int16_t> samples;
    {
        std::lock_guard<std::mutex> guard(captured.lock);
        samples = captured.samples;
    }
    const double f = DominantFrequency(samples, kRate);
    EXPECT_NEAR(f, 1000.0, 10.0) << samples.size() << " samples captured";

    // The server dies mid-stream: stopping still returns, and a new start fails instead of waiting.
    daemon.Kill();
    const auto before = std::chrono::steady_clock::now();
    viewer.stopPlayback();
    EXPECT_EQ(host.startCapture([](const void*, size_t, void*) {}, &captured), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(15));
}

}  // namespace
