#include "Subsystems/sessions/audio/audioplayer.h"

#include <algorithm>
#include <cstring>

#include "Subsystems/utility/Ivra_Log.h"

using namespace Platform::audio;

namespace {
const Ivra::Logger::UnitLog s_log{L"audioplayer"};
constexpr uint32_t kMaxPlaybackChannels = 8;
constexpr uint32_t kMinSampleRate = 8000;
constexpr uint32_t kMaxSampleRate = 192000;
}  // namespace

int32_t AudioWireCodeOf(AudioSampleFormat format) {
    switch (format) {
    case AudioSampleFormat::U8: return 0;
    case AudioSampleFormat::S16: return 1;
    case AudioSampleFormat::S32: return 2;
    case AudioSampleFormat::F32: return 3;
    default: return -1;
    }
}

AudioSampleFormat AudioFormatOfWireCode(int32_t code) {
    switch (code) {
    case 0: return AudioSampleFormat::U8;
    case 1: return AudioSampleFormat::S16;
    case 2: return AudioSampleFormat::S32;
    case 3: return AudioSampleFormat::F32;
    default: return AudioSampleFormat::Unknown;
    }
}

audioplayer::audioplayer() = default;

audioplayer::~audioplayer() {
    // The device goes before the ring and the callback's target.
    stopLoopback();
    stopPlayback();
}

void audioplayer::getAudioPlaybackOptions(AudioSampleFormat* format, uint32_t* channels, uint32_t* sampleRate) const {
    s_log.Normal("getAudioPlaybackOptions");
    if (format) *format = m_format;
    if (channels) *channels = m_channels;
    if (sampleRate) *sampleRate = m_sampleRate;
}

bool audioplayer::setAudioPlaybackOptions(AudioSampleFormat format, uint32_t channels, uint32_t sampleRate) {
    if (m_playing.load()) {
        s_log.Normal("Already playing, not changing options");
        return false;
    }
    // The options come from the peer: only what a device can play.
    if (BytesPerSample(format) == 0 || channels == 0 || channels > kMaxPlaybackChannels || sampleRate < kMinSampleRate ||
        sampleRate > kMaxSampleRate) {
        s_log.Normal("Invalid audio playback options: format %d, channels %u, sample rate %u", static_cast<int>(format),
                     channels, sampleRate);
        return false;
    }
    m_format = format;
    m_channels = channels;
    m_sampleRate = sampleRate;
    return true;
}

void audioplayer::getAudioCaptureOptions(uint32_t* channels, uint32_t* sampleRate, uint32_t* bitsPerSample) const {
    s_log.Normal("getAudioCaptureOptions");
    s_log.Normal("Getting stored miniaudio options");
    if (channels) *channels = m_channels;
    if (sampleRate) *sampleRate = m_sampleRate;
    if (bitsPerSample) {
        switch (m_format) {
        case AudioSampleFormat::U8: *bitsPerSample = 8; break;
        case AudioSampleFormat::S24: *bitsPerSample = 24; break;
        case AudioSampleFormat::S32:
        case AudioSampleFormat::F32: *bitsPerSample = 32; break;
        default: *bitsPerSample = 16; break;
        }
    }
}

bool audioplayer::setAudioCaptureOptions(uint32_t channels, uint32_t sampleRate, uint32_t bitsPerSample) {
    if (m_capturing.load()) {
        s_log.Normal("Already capturing, not changing options");
        return false;
    }
    s_log.Normal("Channels: %u", channels);
    s_log.Normal("Sample rate: %u", sampleRate);
    s_log.Normal("Bits per sample: %u", bitsPerSample);
    if (channels == 0 || sampleRate < kMinSampleRate || bitsPerSample == 0) {
        s_log.Normal("Invalid audio capture options, not changing options");
        return false;
    }
    if (channels > m_maxChannels) {
        s_log.Normal("Invalid number of channels, setting to %d", static_cast<int>(m_maxChannels));
        channels = m_maxChannels;
    }
    if (sampleRate > m_maxSampleRate) {
        s_log.Normal("Invalid sample rate, setting to %d", static_cast<int>(m_maxSampleRate));
        sampleRate = m_maxSampleRate;
    }
    if (bitsPerSample > m_maxBitsPerSample) {
        s_log.Normal("Invalid bits per sample, setting to %d", static_cast<int>(m_maxBitsPerSample));
        bitsPerSample = m_maxBitsPerSample;
    }
    // What is captured is what the session announces, so only formats with a packet code: 24 bits has
    // none (and 32 is above the limit), so those capture 16.
    const AudioSampleFormat format = bitsPerSample == 8 ? AudioSampleFormat::U8 : AudioSampleFormat::S16;
    s_log.Normal("Storing miniaudio options");
    m_format = format;
    m_channels = channels;
    m_sampleRate = sampleRate;
    return true;
}

int audioplayer::startCapture(AudioCaptureCallback callback, void* user) {
    s_log.Normal("startCapture");
    if (m_capturing.load()) {
        s_log.Normal("Already capturing, doing nothing");
        return 0;
    }
    if (m_playing.load()) {
        // One device per player: a playing player does not also capture.
        s_log.Normal("ma_device_init_ex failed to initialize loopback device, err %i", AUDIO_INVALID_ARGS);
        return -1;
    }
    m_captureCallback = callback;
    m_captureUser = user;
    m_bytesPerFrame = m_channels * BytesPerSample(m_format);
    DeviceConfig config;
    config.type = DeviceType::Loopback;
    config.format = m_format;
    config.channels = m_channels;
    config.sampleRate = m_sampleRate;
    config.callback = [this](void*, const void* input, uint32_t frames) { OnCaptured(input, frames); };
    s_log.Normal("Calling ma_device_init_ex");
    int32_t result = 0;
    m_device = CreateDevice(config, &result);
    if (!m_device) {
        s_log.Normal("ma_device_init_ex failed to initialize loopback device, err %i", result);
        return -1;
    }
    s_log.Normal("Calling ma_device_start");
    result = m_device->Start();
    if (result != AUDIO_SUCCESS) {
        s_log.Normal("ma_device_start failed to start audio device, err %i", result);
        m_device->Uninit();
        m_device.reset();
        return -2;
    }
    s_log.Normal("Loopback started");
    m_capturing = true;
    return 0;
}

void audioplayer::OnCaptured(const void* input, uint32_t frames) {
    const AudioCaptureCallback callback = m_captureCallback.load();
    void* user = m_captureUser.load();
    if (!callback) {
        s_log.Normal("loopback_data_callback, m_dataCallback is nullptr");
        return;
    }
    if (!user) {
        s_log.Normal("loopback_data_callback, m_callback_this_pointer is nullptr");
        return;
    }
    s_log.Extreme("loopback_data_callback, frameCount: %u", frames);
    callback(input, static_cast<size_t>(frames) * m_bytesPerFrame.load(), user);
}

void audioplayer::stopLoopback() {
    s_log.Normal("stopLoopback");
    if (!m_capturing.load()) {
        s_log.Normal("Not capturing audio, ignoring");
        return;
    }
    m_capturing = false;
    s_log.Normal("Calling ma_device_uninit");
    m_device->Uninit();
    m_device.reset();
    m_captureUser = nullptr;
}

int audioplayer::startPlayback() {
    s_log.Normal("startPlayback");
    if (m_playing.load()) {
        s_log.Normal("  Already playing audio, ignoring");
        s_log.Normal("  End of startPlayback");
        return 0;
    }
    if (m_capturing.load()) {
        s_log.Normal("      Failed to open playback device, error %i", AUDIO_INVALID_ARGS);
        return -1;
    }
    const uint32_t bpf = m_channels * BytesPerSample(m_format);
    m_bytesPerFrame = bpf;
    s_log.Normal("\tCalculated bytes per frame = %u", bpf);
    s_log.Normal("  Calling ma_rb_init");
    const int32_t ring = m_ring.Init(kRingBytes - kRingBytes % (bpf ? bpf : 1));
    if (ring != RING_SUCCESS) {
        s_log.Normal("      Failed to initialize ring buffer, error %i", ring);
        return -3;
    }
    s_log.Normal("  Calling ma_device_config_init");
    DeviceConfig config;
    config.type = DeviceType::Playback;
    config.format = m_format;
    config.channels = m_channels;
    config.sampleRate = m_sampleRate;
    config.callback = [this](void* output, const void*, uint32_t frames) { OnPlayback(output, frames); };
    s_log.Normal("  Calling ma_device_init");
    int32_t result = 0;
    m_device = CreateDevice(config, &result);
    if (!m_device) {
        s_log.Normal("      Failed to open playback device, error %i", result);
        m_ring.Uninit();
        return -1;
    }
    s_log.Normal("  Calling ma_device_start");
    // Playing before the device starts: its first callback may come at once.
    m_playing = true;
    result = m_device->Start();
    if (result != AUDIO_SUCCESS) {
        s_log.Normal("      Failed to start playback device, error %i", result);
        m_playing = false;
        m_device->Uninit();
        m_device.reset();
        m_ring.Uninit();
        return -2;
    }
    s_log.Normal("  Done starting audio playback");
    s_log.Normal("  End of startPlayback");
    return 0;
}

int audioplayer::acceptAudioData(const void* bytes, size_t count) {
    if (!m_playing.load()) {
        s_log.Normal("acceptAudioData received data, but we are not playing");
        return -7;
    }
    s_log.Extreme("acceptAudioData, num bytes= %zu", count);
    // Whole frames only, so the channels never swap.
    const uint32_t bpf = m_bytesPerFrame.load();
    count -= bpf ? count % bpf : 0;
    if (!bytes && count) {
        s_log.Normal("acceptAudioData error acquiring ring buffer pointer, result %i", RING_INVALID_ARGS);
        return -4;
    }
    const size_t free = m_ring.AvailableWrite();
    s_log.Extreme("acceptAudioData ring buffer bytes available to write: %u", static_cast<unsigned>(free));
    if (free < count) {
        s_log.Normal("acceptAudio ring buffer is full, not adding new audio data");
        return -6;
    }
    // In two parts where the block crosses the end of the ring: nothing of it is lost.
    const auto* src = static_cast<const uint8_t*>(bytes);
    size_t done = 0;
    while (done < count) {
        size_t n = count - done;
        void* region = nullptr;
        const int32_t acquired = m_ring.AcquireWrite(&n, &region);
        if (acquired != RING_SUCCESS || n == 0) {
            s_log.Normal("acceptAudioData error acquiring ring buffer pointer, result %i", acquired);
            return -4;
        }
        std::memcpy(region, src + done, n);
        const int32_t committed = m_ring.CommitWrite(n);
        if (committed != RING_SUCCESS && committed != RING_AT_END) {
            s_log.Normal("acceptAudioData error commiting ring buffer write operation, result %i", committed);
            return -5;
        }
        done += n;
    }
    return 0;
}

void audioplayer::OnPlayback(void* output, uint32_t frames) {
    size_t available = m_ring.AvailableRead();
    if (available == 0) {
        s_log.Extreme("play_stream_data_callback, no bytes available in ring buffer");
        return;
    }
    const uint32_t bpf = m_bytesPerFrame.load();
    const size_t wanted = static_cast<size_t>(frames) * bpf;
    const size_t limit = static_cast<size_t>(static_cast<uint32_t>(
                             static_cast<float>(m_playbackLatencyLimitMs) * static_cast<float>(m_sampleRate) * 0.001f)) *
                         bpf;
    if (available > limit && available > 3 * wanted) {
        const size_t discard = available - 3 * wanted;
        s_log.Normal("play_stream_data_callback, discarding bytes from ring buffer: %zu", discard);
        m_ring.Skip(discard);
        available = m_ring.AvailableRead();
    }
    s_log.Extreme("play_stream_data_callback, %u bytesAvailable", static_cast<unsigned>(available));
    // Both parts where the queued audio crosses the end of the ring; what is missing stays silent.
    const size_t got = m_ring.Read(output, std::min(available, wanted));
    (void)got;
}

void audioplayer::stopPlayback() {
    s_log.Normal("stopPlayback");
    if (!m_playing.load()) {
        s_log.Normal("  Not playing audio");
        return;
    }
    m_playing = false;
    s_log.Normal("  Calling ma_device_uninit");
    m_device->Uninit();
    m_device.reset();
    s_log.Normal("  Calling ma_rb_uninit");
    m_ring.Uninit();
}
