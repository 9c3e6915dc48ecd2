// The PulseAudio back-end: one threaded main loop, context and stream per device. Playback streams are
// pulled (the server asks for bytes, the callback fills them); loopback records the default output's monitor.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Platform/audio/audio.h"

namespace Platform::audio {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);

pa_sample_format_t PulseFormat(SampleFormat f) {
    switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::S16: return PA_SAMPLE_S16LE;
    case SampleFormat::S24: return PA_SAMPLE_S24LE;
    case SampleFormat::S32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    default: return PA_SAMPLE_INVALID;
    }
}

class PulseDevice : public Device {
public:
    explicit PulseDevice(DeviceConfig c)
        : m_config(std::move(c)), m_bytesPerFrame(m_config.channels * BytesPerSample(m_config.format)) {}
    ~PulseDevice() override { Uninit(); }

    int32_t Init() {
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop) return AUDIO_NO_BACKEND;
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Ivra Display");
        if (!m_context) return AUDIO_NO_BACKEND;
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return AUDIO_NO_BACKEND;
        if (pa_threaded_mainloop_start(m_loop) < 0) return AUDIO_NO_BACKEND;
        m_running = true;
        // A server that never answers must not hang the caller: the states are polled up to a deadline.
        if (!WaitFor([this] {
                const pa_context_state_t s = pa_context_get_state(m_context);
                return s == PA_CONTEXT_READY ? 1 : PA_CONTEXT_IS_GOOD(s) ? 0 : -1;
            })) {
            return AUDIO_NO_BACKEND;
        }
        pa_sample_spec spec;
        spec.format = PulseFormat(m_config.format);
        spec.channels = static_cast<uint8_t>(m_config.channels);
        spec.rate = m_config.sampleRate;
        if (!pa_sample_spec_valid(&spec)) return AUDIO_INVALID_ARGS;
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        pa_threaded_mainloop_lock(m_loop);
        m_stream = pa_stream_new(m_context, m_config.type == DeviceType::Playback ? "playback" : "loopback", &spec, &map);
        int rc = -1;
        if (m_stream) {
            pa_buffer_attr attr;
            std::memset(&attr, 0xFF, sizeof(attr));  // every field "server default"
            const uint32_t tenMs = static_cast<uint32_t>(pa_usec_to_bytes(10000, &spec));
            const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
            if (m_config.type == DeviceType::Playback) {
                pa_stream_set_write_callback(m_stream, &PulseDevice::OnWrite, this);
                // A short server-side queue: what the player hands over is heard about 20 ms later.
                attr.tlength = 2 * tenMs;
                attr.minreq = tenMs / 2;
                attr.prebuf = 0;
                rc = pa_stream_connect_playback(m_stream, nullptr, &attr, flags, nullptr, nullptr);
            } else {
                pa_stream_set_read_callback(m_stream, &PulseDevice::OnRead, this);
                attr.fragsize = tenMs;
                rc = pa_stream_connect_record(m_stream, "@DEFAULT_MONITOR@", &attr, flags);
            }
        }
        pa_threaded_mainloop_unlock(m_loop);
        if (rc < 0) return AUDIO_FAILED_TO_OPEN_DEVICE;
        if (!WaitFor([this] {
                const pa_stream_state_t s = pa_stream_get_state(m_stream);
                return s == PA_STREAM_READY ? 1 : PA_STREAM_IS_GOOD(s) ? 0 : -1;
            })) {
            return AUDIO_FAILED_TO_OPEN_DEVICE;
        }
        return AUDIO_SUCCESS;
    }

    int32_t Start() override {
        if (!m_stream) return AUDIO_FAILED_TO_START_DEVICE;
        pa_threaded_mainloop_lock(m_loop);
        pa_operation* op = pa_stream_cork(m_stream, 0, nullptr, nullptr);
        pa_threaded_mainloop_unlock(m_loop);
        if (!op) return AUDIO_FAILED_TO_START_DEVICE;
        pa_operation_unref(op);
        return AUDIO_SUCCESS;
    }

    void Uninit() override {
        if (!m_loop) return;
        if (m_running) {
            // Taking the loop's lock waits for a callback in progress; after the stop none runs again.
            pa_threaded_mainloop_lock(m_loop);
            if (m_stream) pa_stream_disconnect(m_stream);
            if (m_context) pa_context_disconnect(m_context);
            pa_threaded_mainloop_unlock(m_loop);
            pa_threaded_mainloop_stop(m_loop);
            m_running = false;
        }
        if (m_stream) pa_stream_unref(m_stream);
        m_stream = nullptr;
        if (m_context) pa_context_unref(m_context);
        m_context = nullptr;
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }

private:
    template <class State>
    bool WaitFor(State state) {
        const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pa_threaded_mainloop_lock(m_loop);
            const int s = state();
            pa_threaded_mainloop_unlock(m_loop);
            if (s != 0) return s > 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    static void OnWrite(pa_stream* stream, size_t bytes, void* user) {
        auto* self = static_cast<PulseDevice*>(user);
        const uint32_t frames = static_cast<uint32_t>(bytes / self->m_bytesPerFrame);
        if (frames == 0) return;
        self->m_buffer.assign(static_cast<size_t>(frames) * self->m_bytesPerFrame,
                              self->m_config.format == SampleFormat::U8 ? 0x80 : 0);
        if (self->m_config.callback) self->m_config.callback(self->m_buffer.data(), nullptr, frames);
        pa_stream_write(stream, self->m_buffer.data(), self->m_buffer.size(), nullptr, 0, PA_SEEK_RELATIVE);
    }

    static void OnRead(pa_stream* stream, size_t, void* user) {
        auto* self = static_cast<PulseDevice*>(user);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // A hole (no data) is silence of that length.
            if (!data) {
                self->m_buffer.assign(bytes, self->m_config.format == SampleFormat::U8 ? 0x80 : 0);
                data = self->m_buffer.data();
            }
            const uint32_t frames = static_cast<uint32_t>(bytes / self->m_bytesPerFrame);
            if (frames && self->m_config.callback) self->m_config.callback(nullptr, data, frames);
            pa_stream_drop(stream);
        }
    }

    DeviceConfig m_config;
    uint32_t m_bytesPerFrame;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    bool m_running = false;
    std::vector<uint8_t> m_buffer;
};

}  // namespace

std::unique_ptr<Device> CreatePulseDevice(const DeviceConfig& config, int32_t* result) {
    auto device = std::make_unique<PulseDevice>(config);
    *result = device->Init();
    if (*result != AUDIO_SUCCESS) return nullptr;
    return device;
}

}  // namespace Platform::audio
