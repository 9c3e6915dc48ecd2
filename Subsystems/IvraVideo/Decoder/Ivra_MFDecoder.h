// The Media Foundation decoder: a decoder transform found by enumeration (hardware for the device's adapter
// first, else software), configured for H.264 or HEVC in and NV12 out, fed one frame per call. Pictures go
// to the callback as the bytes of the output sample's buffers (NV12). Asynchronous transforms are driven
// by their need-input and have-output events; a transform that stays silent for a call's time-out marks
// the decoder stalled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/mf/mf.h"
#include "Subsystems/IvraVideo/Decoder/Ivra_VideoDecoder.h"

namespace Ivra::Video::Decoder {

class Ivra_MFDecoder : public Ivra_VideoDecoder {
public:
    // The stall event a silent transform's wait ends with.
    static constexpr char kStallEventType[] = "{6A60E1EA-C7CE-4CA3-89E7-238221EE8A85}";
    static constexpr size_t kMinInputBuffer = 10485760;
    static constexpr size_t kMaxInputBuffer = 64u * 1024 * 1024;

    Ivra_MFDecoder();
    ~Ivra_MFDecoder() override;

    bool InitDecoder() override;
    bool Configure(int32_t width, int32_t height, int32_t hevc) override;
    void ConvertToImage(void*, int32_t, uint8_t*, int32_t, int32_t) override {}
    bool DecodeFrame(const uint8_t* bytes, uint64_t length, const DecodeCallback& callback, uint32_t timeoutMs) override;
    bool IsInitialized() override { return m_width != 0 && m_height != 0; }

    bool IsStalled() const { return m_stalled; }
    bool IsAsync() const { return m_async; }
    const std::wstring& GetName() const { return m_name; }
    uint32_t GetOutputWidth() const { return m_outputWidth; }
    uint32_t GetOutputHeight() const { return m_outputHeight; }
    // The output type last set after a format change (for tests).
    const Platform::mf::MediaType& GetLastOutputType() const { return m_lastOutputType; }

    // Collects activation objects (the references stay with the vector).
    static std::vector<Platform::mf::Activate> MFActivateArrayToVector(const Platform::mf::Activate* array,
                                                                       uint32_t count);

private:
    bool ActivateTransform(const Platform::mf::Activate& activate);
    void StartStreaming();
    void EndStreaming();
    bool WaitForTransformEvent(uint32_t timeoutMs);
    bool HandleFormatChange();
    void TimerThread();

    std::shared_ptr<Platform::mf::Transform> m_transform;
    bool m_async = false;
    uint32_t m_inputStream = 0, m_outputStream = 0;
    std::vector<uint8_t> m_inputBuffer;
    size_t m_inputLength = 0;
    uint32_t m_needInput = 0, m_haveOutput = 0;
    std::atomic<bool> m_stalled{false};
    uint32_t m_outputWidth = 0, m_outputHeight = 0;
    std::wstring m_name;
    Platform::mf::MediaType m_lastOutputType;
    std::vector<uint8_t> m_converted;

    // The one-shot timer that releases a wait on a silent transform; each wait has its own generation, so a
    // stall event queued by a timer that fired late is recognised and ignored.
    std::mutex m_timerMutex;
    std::condition_variable m_timerCv;
    bool m_timerArmed = false;
    bool m_timerQuit = false;
    uint64_t m_timerGeneration = 0;
    std::chrono::steady_clock::time_point m_timerDeadline;
    std::thread m_timer;
};

}  // namespace Ivra::Video::Decoder
