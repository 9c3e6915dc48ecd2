#include "Platform/audio/audio.h"

#include <atomic>
#include <mutex>

namespace Platform::audio {

std::unique_ptr<Device> CreatePulseDevice(const DeviceConfig& config, int32_t* result);

uint32_t BytesPerSample(SampleFormat format) {
    switch (format) {
    case SampleFormat::U8: return 1;
    case SampleFormat::S16: return 2;
    case SampleFormat::S24: return 3;
    case SampleFormat::S32:
    case SampleFormat::F32: return 4;
    default: return 0;
    }
}

namespace {

std::atomic<bool> g_null{false};
std::atomic<bool> g_failInit{false};
std::atomic<bool> g_failStart{false};

class NullDevice;
std::mutex g_nullLock;
NullDevice* g_current = nullptr;  // under g_nullLock

class NullDevice : public Device {
public:
    explicit NullDevice(DeviceConfig c) : config(std::move(c)) {}
    ~NullDevice() override { Uninit(); }
    int32_t Start() override {
        if (g_failStart.exchange(false)) return AUDIO_FAILED_TO_START_DEVICE;
        std::lock_guard<std::mutex> guard(g_nullLock);
        g_current = this;
        return AUDIO_SUCCESS;
    }
    void Uninit() override {
        // The pump runs callbacks under the lock, so after this no callback is running or will run.
        std::lock_guard<std::mutex> guard(g_nullLock);
        if (g_current == this) g_current = nullptr;
    }
    DeviceConfig config;
};

}  // namespace

void NullBackend::Use(bool on) { g_null = on; }
bool NullBackend::InUse() { return g_null.load(); }
void NullBackend::FailNext(bool init, bool start) {
    g_failInit = init;
    g_failStart = start;
}

bool NullBackend::Pump(uint32_t frames, std::string* played, const std::string& input) {
    std::lock_guard<std::mutex> guard(g_nullLock);
    if (!g_current) return false;
    const DeviceConfig& c = g_current->config;
    const size_t bytes = static_cast<size_t>(frames) * c.channels * BytesPerSample(c.format);
    if (c.type == DeviceType::Playback) {
        std::string out(bytes, '\0');
        if (c.callback) c.callback(out.data(), nullptr, frames);
        if (played) *played = out;
    } else {
        std::string in = input;
        in.resize(bytes, '\0');
        if (c.callback) c.callback(nullptr, in.data(), frames);
    }
    return true;
}

std::unique_ptr<Device> CreateDevice(const DeviceConfig& config, int32_t* result) {
    int32_t ignored = 0;
    if (!result) result = &ignored;
    if (config.channels == 0 || config.sampleRate == 0 || BytesPerSample(config.format) == 0) {
        *result = AUDIO_INVALID_ARGS;
        return nullptr;
    }
    if (g_null.load()) {
        if (g_failInit.exchange(false)) {
            *result = AUDIO_FAILED_TO_OPEN_DEVICE;
            return nullptr;
        }
        *result = AUDIO_SUCCESS;
        return std::make_unique<NullDevice>(config);
    }
    return CreatePulseDevice(config, result);
}

}  // namespace Platform::audio
