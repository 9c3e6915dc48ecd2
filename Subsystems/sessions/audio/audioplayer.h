// Sound of a remote-desktop session: on the host a loopback recording of what this machine plays, handed
// to the session block by block; on the viewer a queue of received blocks played on the default output,
// dropping old audio once more than 200 ms is queued. One player holds one device: it captures or plays.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Platform/audio/audio.h"
#include "Platform/audio/ring.h"

using AudioSampleFormat = Platform::audio::SampleFormat;

// The sample-format codes that audio packets carry, one table for both sides: 0 unsigned 8-bit,
// 1 signed 16-bit, 2 signed 32-bit, 3 32-bit float. A format without a code gives -1; a code that is not
// in the table gives Unknown.
int32_t AudioWireCodeOf(AudioSampleFormat format);
AudioSampleFormat AudioFormatOfWireCode(int32_t code);

// Receives each captured block on the device's thread.
using AudioCaptureCallback = void (*)(const void* samples, size_t byteCount, void* user);

class audioplayer {
public:
    audioplayer();
    ~audioplayer();
    audioplayer(const audioplayer&) = delete;
    audioplayer& operator=(const audioplayer&) = delete;

    void getAudioPlaybackOptions(AudioSampleFormat* format, uint32_t* channels, uint32_t* sampleRate) const;
    // False while playing, or for a format, channel count or rate no device can play.
    bool setAudioPlaybackOptions(AudioSampleFormat format, uint32_t channels, uint32_t sampleRate);
    void getAudioCaptureOptions(uint32_t* channels, uint32_t* sampleRate, uint32_t* bitsPerSample) const;
    // Values above the limits are lowered to them; 0 is refused. Only formats that audio packets can name
    // are captured: 8 bits unsigned, otherwise signed 16-bit.
    bool setAudioCaptureOptions(uint32_t channels, uint32_t sampleRate, uint32_t bitsPerSample);

    // 0, -1 (device not opened) or -2 (not started).
    int startCapture(AudioCaptureCallback callback, void* user);
    void stopLoopback();
    // 0, -1 (device not opened), -2 (not started) or -3 (no ring).
    int startPlayback();
    void stopPlayback();
    // 0; -4 (ring refused), -5 (commit failed), -6 (full: the block is dropped whole), -7 (not playing).
    int acceptAudioData(const void* bytes, size_t count);

    bool isCapturing() const { return m_capturing.load(); }
    bool isPlaying() const { return m_playing.load(); }
    uint32_t bytesPerFrame() const { return m_bytesPerFrame.load(); }
    size_t queuedBytes() const { return m_ring.AvailableRead(); }

    static constexpr size_t kRingBytes = 1000000;

private:
    void OnCaptured(const void* input, uint32_t frames);
    void OnPlayback(void* output, uint32_t frames);

    AudioSampleFormat m_format = AudioSampleFormat::S16;
    uint32_t m_channels = 2;
    uint32_t m_sampleRate = 22050;
    const uint32_t m_maxChannels = 2;
    const uint32_t m_maxSampleRate = 44100;
    const uint32_t m_maxBitsPerSample = 24;
    std::atomic<bool> m_capturing{false};
    std::atomic<bool> m_playing{false};
    std::unique_ptr<Platform::audio::Device> m_device;
    std::atomic<AudioCaptureCallback> m_captureCallback{nullptr};
    std::atomic<void*> m_captureUser{nullptr};
    Platform::audio::SpscRing m_ring;
    std::atomic<uint32_t> m_bytesPerFrame{4};
    uint32_t m_playbackLatencyLimitMs = 200;
};
