// H.264 through a Media Foundation encoder transform: a hardware transform of the capture adapter
// (Ivra_MFHWEncoder) or a software one (Ivra_MFSWEncoder). Synchronous transforms are driven by the caller of
// Encode, one NV12 texture in and one output sample out; asynchronous ones through their event queue, with a
// timer that ends a wait after the caller's time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/gfx/gfx.h"
#include "Platform/mf/mf_encode.h"
#include "Subsystems/IvraVideo/Ivra_EncoderPolicy.h"
#include "Subsystems/IvraVideo/Ivra_VideoEncoder.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace Ivra::Video::Encoder {

// The extended event type that the time-out timer queues; its value is the number of the wait it ends.
inline constexpr const char* kEncodeTimeoutEventType = "{6A1C3E52-7B0D-4F4E-9C2A-51D8E0B3A7F4}";

class Ivra_MFEncoder : public Ivra_VideoEncoder {
public:
    ~Ivra_MFEncoder() override;

    bool Configure(int32_t width, int32_t height, int32_t bitRate, uint32_t quality) override;
    bool Encode(const Platform::gfx::Texture2DPtr& nv12, const EncodedDataCallback& output, uint32_t timeoutMs) override;
    void ForceKeyFrame() override;
    EncoderKind GetEncoderKind() override { return EncoderKind::MediaFoundation; }
    Platform::gfx::TextureFormat GetInputFormat() override { return Platform::gfx::TextureFormat::NV12; }
    bool IsInitialized() override { return m_width != 0 && m_height != 0; }
    // Finds and activates the transform.
    virtual bool FindEncoder() = 0;

    // The rate the transform is given: 2 x trunc(B x quality / 100), B = 10,000,000 for a bit rate of 0 or -1.
    static uint32_t CalculateTargetBitRate(int32_t bitRate, uint32_t quality);
    // A counter value in 100-ns units, without overflow for any counter value.
    static int64_t SampleTime(int64_t counter, int64_t frequency);
protected:
    explicit Ivra_MFEncoder(Platform::gfx::DxgiDevicePtr device);
    // Starts Media Foundation once per process.
    static bool StartMediaFoundation();
    static int64_t CounterFrequency();
    // Tries the activation objects in order; true on the first that activates.
    bool ActivateFirst(const std::vector<Platform::mf::EncoderActivatePtr>& activates);
    bool ActivateTransform(const Platform::mf::EncoderActivatePtr& activate);
    // A wide string attribute, or false when it cannot be read.
    static bool GetStringAttribute(const Platform::mf::Attributes& attributes, const std::string& key,
                                   std::wstring* value);

    int64_t m_counterFrequency = 0;
    Platform::gfx::DxgiDevicePtr m_device;
    Platform::mf::DXGIDeviceManagerPtr m_deviceManager;
    Platform::mf::EncoderTransformPtr m_transform;
    std::shared_ptr<Platform::mf::CodecAPI> m_codecApi;
    Platform::mf::AttributesPtr m_transformAttributes;
    std::shared_ptr<Platform::mf::MediaEventGenerator> m_eventGenerator;
    Platform::mf::SamplePtr m_outputSample;
    Platform::mf::SamplePtr m_inputSample;
    Platform::mf::MediaBufferPtr m_inputBuffer;
    bool m_async = false;
    uint32_t m_inputStreamId = 0;
    uint32_t m_outputStreamId = 0;
    uint32_t m_needInputCount = 0;
    uint32_t m_haveOutputCount = 0;
    bool m_interrupted = false;
    // Guards the codec API and the transform attributes against ForceKeyFrame and GetName on other threads.
    mutable std::mutex m_interfaceLock;

private:
    friend struct Ivra_MFEncoderTestAccess;
    // The performance counter (an empty function: the monotonic clock in ns).
    static void SetPerformanceCounter(std::function<int64_t()> counter, int64_t frequency);
    void ReleaseCandidate();
    bool UpdateRateAndQuality(int32_t bitRate, uint32_t quality, uint32_t target);
    bool SetBuiltOutputType(uint32_t width, uint32_t height, uint32_t target);
    bool OutputTypeFallBack(uint32_t width, uint32_t height, uint32_t target);
    bool SetBuiltInputType(uint32_t width, uint32_t height);
    bool InputTypeFallBack(uint32_t width, uint32_t height);
    void SetCodecValue(const char* api, uint16_t vt, uint32_t value, int line);
    bool ProcessFrame(const Platform::mf::SamplePtr& sample, const EncodedDataCallback& output, uint32_t timeoutMs);
    bool GetNextEvent(uint32_t timeoutMs);
    void StartStreaming();
    void StopStreaming();
    // Takes every queued event without waiting.
    void EmptyEventQueue();
    static void OnEventTimeout(const std::shared_ptr<Platform::mf::MediaEventGenerator>& generator, uint64_t wait);

    uint64_t m_waitNumber = 0;
};

class Ivra_MFHWEncoder : public Ivra_MFEncoder {
public:
    // device: the capture device's graphics-infrastructure side, null when it has none.
    explicit Ivra_MFHWEncoder(Platform::gfx::DxgiDevicePtr device) : Ivra_MFEncoder(std::move(device)) {}
    bool FindEncoder() override;
    std::string GetName() override;
    // The policy's factory: the encoder ready for Configure, or null when no transform was found.
    static std::unique_ptr<Ivra_VideoEncoder> CreateBackend(const EncoderBackendArgs& args);
};

class Ivra_MFSWEncoder : public Ivra_MFEncoder {
public:
    Ivra_MFSWEncoder() : Ivra_MFEncoder(nullptr) {}
    bool FindEncoder() override;
    std::string GetName() override { return "MFSoftware"; }
    static std::unique_ptr<Ivra_VideoEncoder> CreateBackend(const EncoderBackendArgs& args);
};

// Registers both with the selection policy. The unit does so when the program starts (this flag is the
// result); tests that replaced a registration call it again.
void RegisterMediaFoundationEncoders();
extern const bool kMediaFoundationEncodersRegistered;

}  // namespace Ivra::Video::Encoder
