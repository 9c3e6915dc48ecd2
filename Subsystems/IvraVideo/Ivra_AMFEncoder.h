// H.264 on AMD GPUs through the AMD media runtime, loaded by name; outputs reach the callback inside Encode.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/gpu/amd.h"
#include "Subsystems/IvraVideo/Ivra_VendorEncoderLog.h"
#include "Subsystems/IvraVideo/Ivra_VideoEncoder.h"

namespace Ivra::Video::Encoder {

class Ivra_AMFEncoder : public Ivra_VideoEncoder {
public:
    explicit Ivra_AMFEncoder(Platform::gfx::DevicePtr device);
    ~Ivra_AMFEncoder() override;

    // A new size builds the encoder anew; a new rate or quality on a running encoder sets the live rate.
    bool Configure(int32_t width, int32_t height, int32_t bitRate, uint32_t quality) override;
    // Submits one picture and delivers the outputs that are ready. A runtime without room first gives what
    // is ready and is offered the picture once more; still full, the picture and its key-frame marking are
    // kept (true: back-pressure is no failure) and offered first on the next call. While the runtime stays
    // full, the newest picture waits in the older one's place and inherits its key-frame marking.
    bool Encode(const Platform::gfx::Texture2DPtr& nv12, const EncodedDataCallback& output, uint32_t timeoutMs) override;
    void ForceKeyFrame() override { m_keyFrameRequest.store(true); }
    std::string GetName() override;
    EncoderKind GetEncoderKind() override { return EncoderKind::AMFH264; }
    Platform::gfx::TextureFormat GetInputFormat() override { return Platform::gfx::TextureFormat::NV12; }
    bool IsInitialized() override { return m_component != nullptr && m_initialised; }
    bool IsGPUDriverUpToDateForEncoder(std::string& message) override;

    virtual void SetEncoderProperties();
    virtual void WarnIfPropertyFailed(Platform::gpu::amf::AMF_RESULT status, const wchar_t* name);

    // The rules, exposed for tests.
    static int64_t TargetBitRate(int32_t bitRate, uint32_t quality);
    // The check of a Radeon Software version text ("22.12.1").
    static bool RadeonVersionCheck(const std::string& version, std::string& message);

private:
    bool InitAMFFactory();
    void InitEncoder();
    void TerminateEncoder();
    void SetRateProperties();
    // Hands on the outputs that are ready: until the pictures taken are all out, or (whatIsReadyOnly) until
    // the runtime has none ready. False on a query failure.
    bool DeliverReadyOutputs(const EncodedDataCallback& output, bool whatIsReadyOnly);

    // A picture offered to the runtime: its surface (owned), the texture it wraps (kept alive while the
    // picture waits), whether it goes as an IDR and whether a key-frame request made it one.
    struct Picture {
        Platform::gpu::amf::AMFSurface* surface = nullptr;
        Platform::gfx::Texture2DPtr texture;
        bool forced = false;
        bool request = false;
    };
    enum class SubmitResult { Taken, Full, Failed };
    // Offers the picture, and once more after handing on what is ready when the runtime is full. *ok false:
    // handing on failed.
    SubmitResult Submit(const Picture& picture, const EncodedDataCallback& output, bool* ok);
    void Hold(Platform::gpu::amf::AMFSurface* surface, const Platform::gfx::Texture2DPtr& texture, bool forced, bool request);
    void DropHeldPicture();

    Platform::gfx::DevicePtr m_device;
    bool m_initialised = false;
    std::unique_ptr<Platform::gfx::RuntimeLibrary> m_library;
    Platform::gpu::amf::AMFFactory* m_factory = nullptr;
    uint64_t m_runtimeVersion = 0;
    Platform::gpu::amf::AMFContext* m_amfContext = nullptr;
    Platform::gpu::amf::AMFComponent* m_component = nullptr;
    std::atomic<bool> m_keyFrameRequest{false};
    VendorKeyFrameRule m_keyFrames;  // frames since the last forced IDR and its time
    bool m_highMotionBoost = false;
    int32_t m_componentWidth = 0, m_componentHeight = 0;
    bool m_componentFullRange = false;
    uint64_t m_pending = 0;  // pictures taken by the runtime whose output has not come yet
    Picture m_held;          // the picture the runtime had no room for, offered first on the next call
    std::mutex m_lock;
    friend struct Ivra_AMFEncoderTestAccess;
    // Milliseconds of the clock the key-frame rule reads; tests replace it.
    std::function<uint64_t()> m_clock;
};

}  // namespace Ivra::Video::Encoder
