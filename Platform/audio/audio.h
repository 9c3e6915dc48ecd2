// Audio devices: a playback device pulled by a callback, and a loopback device that records what the
// default output plays. The sound server is PulseAudio (PipeWire serves the same protocol); tests choose
// the null back-end, whose callbacks run only when the test pumps them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Platform::audio {

// Sample formats, numbered as the player stores them.
enum class SampleFormat : int32_t { Unknown = 0, U8 = 1, S16 = 2, S24 = 3, S32 = 4, F32 = 5 };
uint32_t BytesPerSample(SampleFormat format);

enum class DeviceType { Playback, Loopback };

constexpr int32_t AUDIO_SUCCESS = 0;
constexpr int32_t AUDIO_ERROR = -1;
constexpr int32_t AUDIO_INVALID_ARGS = -2;
constexpr int32_t AUDIO_NO_BACKEND = -103;
constexpr int32_t AUDIO_FAILED_TO_OPEN_DEVICE = -201;
constexpr int32_t AUDIO_FAILED_TO_START_DEVICE = -302;

// Runs on the device's own thread. Playback: fill output (frames frames, silence already there).
// Loopback: input holds frames recorded frames.
using DataCallback = std::function<void(void* output, const void* input, uint32_t frames)>;

struct DeviceConfig {
    DeviceType type = DeviceType::Playback;
    SampleFormat format = SampleFormat::S16;
    uint32_t channels = 2;
    uint32_t sampleRate = 22050;
    DataCallback callback;
};

class Device {
public:
    virtual ~Device() = default;
    virtual int32_t Start() = 0;
    // Stops the device; when it returns, the callback has returned for good and will not run again.
    virtual void Uninit() = 0;
};

// A device of the current back-end; null with the error in *result.
std::unique_ptr<Device> CreateDevice(const DeviceConfig& config, int32_t* result);

// The null back-end (for tests): devices that do nothing until pumped.
class NullBackend {
public:
    // Makes CreateDevice use the null back-end (true) or the sound server (false).
    static void Use(bool on);
    static bool InUse();
    // Runs the callback of the newest started null device for frames frames; for a playback device the
    // output is copied to *played, for a loopback device input is handed in. False without a started device.
    static bool Pump(uint32_t frames, std::string* played, const std::string& input = std::string());
    // Makes the next CreateDevice or Start fail (for tests of the error paths).
    static void FailNext(bool init, bool start);
};

}  // namespace Platform::audio
