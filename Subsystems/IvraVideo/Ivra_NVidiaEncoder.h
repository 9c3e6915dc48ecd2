// H.264 and HEVC on NVIDIA GPUs through the NVENC runtime, with the pictures in CUDA device memory.
//
// Each Encode copies the NV12 texture into the next slot's device buffer (registered with the session once)
// and submits it; a finished-frame thread of the encoder's own takes the outputs in submission order and
// hands each access unit (Annex B) to the callback stored with its picture.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Platform/gpu/nvidia.h"
#include "Subsystems/IvraVideo/Ivra_VendorEncoderLog.h"
#include "Subsystems/IvraVideo/Ivra_VideoEncoder.h"
#include "Subsystems/utility/Ivra_Thread.h"

namespace Ivra::Video::Encoder {

class Ivra_NVidiaEncoder : public Ivra_VideoEncoder {
public:
    Ivra_NVidiaEncoder(Platform::gfx::DevicePtr device, Platform::gfx::DeviceContextPtr context);
    ~Ivra_NVidiaEncoder() override;
    // Deleting an encoder whose finished-frame thread does not end within the shut-down bound keeps it
    // alive, with a log line, rather than free the slots and the session under the thread.
    static void operator delete(Ivra_NVidiaEncoder* encoder, std::destroying_delete_t);

    bool Configure(int32_t width, int32_t height, int32_t bitRate, uint32_t quality) override;
    // True when the picture was submitted; its bytes reach the callback later, on the finished-frame thread.
    bool Encode(const Platform::gfx::Texture2DPtr& nv12, const EncodedDataCallback& output, uint32_t timeoutMs) override;
    void ForceKeyFrame() override { m_keyFrameRequest.store(true); }
    std::string GetName() override;
    EncoderKind GetEncoderKind() override { return EncoderKind::NVencH264; }
    Platform::gfx::TextureFormat GetInputFormat() override { return Platform::gfx::TextureFormat::NV12; }
    bool IsInitialized() override { return m_session != nullptr && m_initialised; }
    bool IsGPUDriverUpToDateForEncoder(std::string& message) override;
    // Every slot can hold a submitted picture; one more may be in its callback after leaving its slot.
    uint32_t GetMaxFramesInFlight() override { return m_slotCount + 1; }

    virtual GUID GetCodecGUID() const;
    virtual uint32_t GetDefaultBitRate() const { return 10000000; }

    // The rules, exposed for tests.
    static GUID PresetForQuality(uint32_t quality);
    static uint32_t AdjustedBitRate(int32_t bitRate, uint32_t quality, uint32_t defaultBitRate);
    // The driver check's answer for a version of major * 100 + minor.
    static bool DriverCheckMessage(uint32_t version, std::string& message);
    uint32_t SlotCount() const { return m_slotCount; }

protected:
    virtual const char* CodecName() const { return "NVENC_AVC"; }
    virtual bool IsHEVC() const { return false; }

private:
    struct EncodeBufferSlot {
        Platform::gpu::CudaDevice::Buffer input;
        uint32_t inputWidth = 0, inputHeight = 0;
        NV_ENC_REGISTERED_PTR registered = nullptr;
        NV_ENC_INPUT_PTR mapped = nullptr;
        NV_ENC_OUTPUT_PTR bitstream = nullptr;
        EncodedDataCallback callback;
        std::atomic<bool> inFlight{false};
    };

    bool LoadEncoderAPI();
    void SetupNVidiaReflex();
    bool CreateEncoderParams(NV_ENC_INITIALIZE_PARAMS* params, NV_ENC_CONFIG* config, const GUID& codec,
                             const GUID& preset, NV_ENC_TUNING_INFO tuning);
    bool CreateEncoder(NV_ENC_INITIALIZE_PARAMS* params);
    bool InitializeBitstreamBuffer();
    bool AllocateInputBuffers(uint32_t count);
    bool RegisterResource(EncodeBufferSlot& slot);
    bool EncodeFrame(EncodeBufferSlot& slot);
    bool MapResources(EncodeBufferSlot& slot);
    // Takes the next output in order into packet (and its callback); the slot index or -1.
    int32_t GetEncodedPacket(std::vector<uint8_t>& packet, uint64_t deadlineMs, bool onThread,
                             EncodedDataCallback* callback);
    void EndEncode();
    void SendEOS();
    bool Reconfigure();
    bool Recreate();
    void StartFinishedFrameThread();
    void StopFinishedFrameThread();
    void FinishedFrameThreadLoop();
    void ReleaseEncoderResources();
    void CloseEncodeSession();
    uint64_t Now() const { return m_clock(); }
    // Waits up to ms for a submission or a stop; false when the thread should end.
    void WaitForWork(uint32_t ms);

    Platform::gfx::DevicePtr m_device;
    Platform::gfx::DeviceContextPtr m_context;
    std::unique_ptr<Platform::gpu::NvencRuntime> m_runtime;
    std::unique_ptr<Platform::gpu::CudaDevice> m_cuda;
    void* m_session = nullptr;
    NV_ENCODE_API_FUNCTION_LIST m_api{};
    std::vector<std::unique_ptr<EncodeBufferSlot>> m_slots;
    std::atomic<int32_t> m_submitCounter{0};
    std::atomic<int32_t> m_fetchCounter{0};
    uint32_t m_slotCount = 0;
    uint32_t m_maxWidth = 0, m_maxHeight = 0;
    NV_ENC_INITIALIZE_PARAMS m_initParams{};
    NV_ENC_CONFIG m_initConfig{};
    bool m_initialised = false;
    GUID m_preset;
    std::atomic<bool> m_keyFrameRequest{false};
    VendorKeyFrameRule m_keyFrames;  // frames since the last forced IDR and its time
    std::atomic<uint32_t> m_completionTimeoutMs{20000};
    bool m_reflexOn = false;
    // Stops the finished-frame thread and waits for it, bounded: false when it is left behind.
    bool FinishedFrameThreadEnded();
    Ivra::Utility::Ivra_Thread m_thread{L"Ivra NVidia Encoder Finished Frame Thread", 0};
    std::atomic<bool> m_run{false};
    std::atomic<bool> m_started{false};
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    friend struct Ivra_NVidiaEncoderTestAccess;
    // Milliseconds of the clock the key-frame rule reads; tests replace it.
    std::function<uint64_t()> m_clock;
};

class Ivra_NVidiaHEVCEncoder : public Ivra_NVidiaEncoder {
public:
    using Ivra_NVidiaEncoder::Ivra_NVidiaEncoder;
    EncoderKind GetEncoderKind() override { return EncoderKind::NVencHEVC; }
    GUID GetCodecGUID() const override;

protected:
    const char* CodecName() const override { return "NVENC_HEVC"; }
    bool IsHEVC() const override { return true; }
};

// The adapter description of the device as UTF-8, empty when it cannot be read.
std::string AdapterDescriptionOf(const Platform::gfx::DevicePtr& device);
// The PCI address of the device's adapter, empty when it has none.
std::string AdapterPciBusIdOf(const Platform::gfx::DevicePtr& device);

}  // namespace Ivra::Video::Encoder
