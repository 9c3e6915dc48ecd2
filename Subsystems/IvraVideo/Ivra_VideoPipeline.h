// The encoder pipeline of one captured display: colour converter, NV12 target, one encoder chosen by the
// selection policy (with fail-over and a blacklist of failing types), forced key frames, statistics, the
// output ring for direct-mode packets and the fan-out to every session that shows the display.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/gfx/gfx.h"
#include "Subsystems/IvraVideo/Ivra_VideoEncoder.h"
#include "Subsystems/IvraVideo/Ivra_VideoPorts.h"
#include "Subsystems/IvraVideo/Ivra_VideoTypes.h"

class IvraInstance;

namespace Ivra::Video {

class Ivra_RGBToNV12;

class Ivra_EncoderPipeline {
public:
    virtual ~Ivra_EncoderPipeline() = default;
    virtual int32_t Configure(const Platform::gfx::DevicePtr& device, const Platform::gfx::DeviceContextPtr& context,
                              int32_t width, int32_t height, int32_t a, int32_t b) = 0;
    virtual int32_t GetState() = 0;
    virtual bool ConvertFrame(const Platform::gfx::Texture2DPtr& source, Platform::gfx::Texture2DPtr* target) = 0;
    // The same for a source of which only the area changed changed since the frame converted before
    // (an empty area: nothing did). A pipeline that keeps no converted frame converts it whole.
    virtual bool ConvertFrameChanged(const Platform::gfx::Texture2DPtr& source, const Platform::gfx::Rect& changed) {
        (void)changed;
        return ConvertFrame(source, nullptr);
    }
    virtual bool EncodeFrame(uint64_t captureTimeMs) = 0;
    virtual void RequestReconfigure() = 0;
    virtual void Reset() = 0;
    virtual void SetQuality(uint32_t quality) = 0;
    virtual void SetBitRate(int32_t bitRate) = 0;
    virtual void ForceKeyFrame() = 0;
    virtual void ReportEncoderEvent(const std::wstring& text) = 0;
    virtual bool GetEncodedSize(int32_t* width, int32_t* height) = 0;
    virtual std::wstring GetEncoderName() = 0;
    virtual int32_t GetAverageEncodeTime() = 0;
    virtual uint64_t GetMaxEncodeTime() = 0;
    virtual double GetEncodeTimeDeviation() = 0;
    virtual float GetCurrentMbps() = 0;
    virtual float GetAverageMbps() = 0;
    virtual void SetCursorHidden(int32_t hidden) = 0;

    virtual int32_t GetFrameRate() { return m_frameRate.load(); }
    virtual void SetFrameRate(int32_t rate) { m_frameRate.store(rate); }
    virtual bool GetFlag() { return m_flag.load(); }
    virtual void SetFlag(bool flag) { m_flag.store(flag); }

protected:
    std::atomic<int32_t> m_frameRate{60};
    std::atomic<bool> m_flag{false};
};

// States of GetState.
constexpr int32_t kPipelineNotReady = 0;
constexpr int32_t kPipelineReadyToProcess = 1;
constexpr int32_t kPipelineReadyToEncode = 2;

constexpr size_t kOutputRingBytes = 0x800000;
constexpr size_t kDirectPacketSpare = 200;  // room behind a packet for the link's envelope

// The clocks the pipeline reads (the system's while unset).
struct Ivra_PipelineClocks {
    std::function<int64_t()> performanceCounter;  // ticks
    int64_t performanceFrequency = 1000000000;    // ticks per second
    std::function<uint64_t()> timeMs;             // GetTimeMs
    std::function<int64_t()> monotonicMs;         // GetMonotonicTimeMs
};

}  // namespace Ivra::Video

struct Ivra_VideoPipelineTestAccess;  // tests/video_test_access.h

// The pipeline streams to the sessions registered with it (their ports outlive their registration);
// the program port outlives the pipeline.
class Ivra_VideoPipeline : public Ivra::Video::Ivra_EncoderPipeline {
public:
    // mainSession: the session the pipeline is made for; null for none yet.
    Ivra_VideoPipeline(Ivra::Video::Ivra_VideoProgram& program, Ivra::Video::Ivra_VideoSession* mainSession);
    ~Ivra_VideoPipeline() override;
    Ivra_VideoPipeline(const Ivra_VideoPipeline&) = delete;
    Ivra_VideoPipeline& operator=(const Ivra_VideoPipeline&) = delete;

    int32_t Configure(const Platform::gfx::DevicePtr& device, const Platform::gfx::DeviceContextPtr& context,
                      int32_t width, int32_t height, int32_t a, int32_t b) override;
    int32_t GetState() override;
    bool ConvertFrame(const Platform::gfx::Texture2DPtr& source, Platform::gfx::Texture2DPtr* target) override;
    // Converts only the changed area (widened to whole row pairs and 32-pixel columns) into the kept
    // NV12 frame when it holds the conversion of this same source at the same colour range; otherwise
    // the whole frame. No change costs nothing.
    bool ConvertFrameChanged(const Platform::gfx::Texture2DPtr& source, const Platform::gfx::Rect& changed) override;
    // False when nothing could be encoded, also when the encoder failed on this frame (the failure is
    // counted and the pipeline rebuilds itself at the next frame).
    bool EncodeFrame(uint64_t captureTimeMs) override;
    void RequestReconfigure() override { m_reconfigureRequested.store(true); }
    void Reset() override;
    void SetQuality(uint32_t quality) override;
    void SetBitRate(int32_t bitRate) override { m_bitRate.store(bitRate); }
    void ForceKeyFrame() override;
    void ReportEncoderEvent(const std::wstring& text) override;
    bool GetEncodedSize(int32_t* width, int32_t* height) override;
    std::wstring GetEncoderName() override;
    int32_t GetAverageEncodeTime() override;
    uint64_t GetMaxEncodeTime() override { return m_encodeMax.load(); }
    double GetEncodeTimeDeviation() override;
    float GetCurrentMbps() override { return m_currentMbps.load(); }
    float GetAverageMbps() override { return m_averageMbps.load(); }
    void SetCursorHidden(int32_t hidden) override;

    // Another session that shows this display; its frames go to its port from the next frame on.
    void AddSession(Ivra::Video::Ivra_VideoSession& session);
    // After this returns the session's port is never called again by this pipeline.
    void RemoveSession(Ivra::Video::Ivra_VideoSession& session);

    // The encoder's output callback (one access unit per call).
    bool OnEncodedData(const uint8_t* data, uint64_t length, uint64_t captureTimeMs, uint64_t startMs, EncoderKind kind);
    bool SendEncodedFrame(const uint8_t* data, uint64_t length, uint64_t captureTimeMs);
    bool SendToSession(Ivra::Video::Ivra_VideoSession* session, const uint8_t* data, uint64_t length, uint64_t captureTimeMs);
    uint8_t* AllocateOutputPacket(size_t size);
    void ReportEncoderUse(const std::string& shortName, bool reportToService);

    // Read access for owners, statistics and tests.
    EncoderType GetCurrentEncoderType() const { return m_currentType.load(); }
    uint32_t GetFrameNumber() const { return m_frameNumber.load(); }
    uint64_t GetFailedEncodeCount() const { return m_failedEncodes.load(); }
    uint32_t GetFailureCount(EncoderType type);
    int32_t GetKeyFramesDue() const { return m_keyFramesDue.load(); }
    IvraInstance* GetMainInstance();  // the main session's device session
    Ivra::Video::Ivra_VideoSession* GetMainSession();
    bool HasExtraSessions() const { return m_hasExtraSessions.load(); }
    Platform::gfx::Texture2DPtr GetTargetTexture() const { return m_target; }
    Ivra::Video::Ivra_RGBToNV12* GetConverter() const { return m_converter.get(); }

    // Finds where the Media Foundation output starts after the normalisation (parameter-set header bytes
    // rewritten, delimiters skipped); -1 when nothing is to be sent.
    static int64_t NormaliseAnnexB(uint8_t* data, uint64_t length);

    // CPU time of the pipeline's stages so far, each on the thread that ran it: the conversion, and the
    // hand-over of encoded frames to the sessions (packetising and sending); and the frames handed over.
    struct StageTimes {
        uint64_t convertNs = 0;
        uint64_t sendNs = 0;
        uint64_t framesSent = 0;
    };
    StageTimes GetStageTimes() const {
        return {m_convertCpuNs.load(), m_sendCpuNs.load(), m_framesSent.load()};
    }

    // The statistics last published by a reset or destroyed pipeline.
    static void GetLastPublishedStatistics(int32_t* average, uint64_t* maximum, double* deviation);

private:
    friend struct Ivra_VideoPipelineTestAccess;
    // The clocks of every pipeline of the process, and the process-wide failure line and dialog state.
    static void SetClocks(Ivra::Video::Ivra_PipelineClocks clocks);
    static void ResetProcessState();

    bool EncodeWithCurrent(uint64_t captureTimeMs);
    void ReleaseEncoder();
    void PublishStatistics();
    void ForEachActiveSession(const std::function<void(Ivra::Video::Ivra_VideoSession&)>& f);

    Ivra::Video::Ivra_VideoProgram& m_program;

    // The values of a frame handed to the encoder, found again by its sequence number when its output
    // arrives (later, on the encoder's own thread, for an encoder that keeps frames in flight).
    struct EncodeContext {
        uint64_t sequence = UINT64_MAX;
        uint64_t captureTimeMs = 0;
        uint64_t startMs = 0;
        EncoderKind kind = EncoderKind::X264;
    };
    // Holds the encoder's frames in flight; grows when an encoder keeps more of them.
    void ReserveEncodeContexts(size_t frames);
    bool TakeEncodeContext(uint64_t sequence, EncodeContext* context);
    std::mutex m_encodeContextLock;
    std::vector<EncodeContext> m_encodeContexts;
    uint64_t m_encodeSequence = 0;  // of the next frame; moves on only when a frame was taken
    std::atomic<EncoderKind> m_encodingKind{EncoderKind::X264};

    Platform::gfx::DevicePtr m_device;
    Platform::gfx::DeviceContextPtr m_context;
    std::unique_ptr<Ivra::Video::Ivra_RGBToNV12> m_converter;
    Platform::gfx::Texture2DPtr m_target;
    std::unique_ptr<Ivra::Video::Encoder::Ivra_VideoEncoder> m_encoder;
    std::mutex m_encoderLock;  // guards replacing the encoder against readers on other threads
    std::atomic<int32_t> m_encodedWidth{0};
    std::atomic<int32_t> m_encodedHeight{0};
    std::atomic<int32_t> m_bitRate{-1};
    std::atomic<uint32_t> m_quality{100};
    int64_t m_perfFrequency = 0;
    int64_t m_lastKeyFrameCounter = 0;
    std::atomic<int32_t> m_keyFramesDue{0};

    // Output path: ring, frame number and statistics, serialised against the next encode's output.
    std::mutex m_outputLock;
    std::unique_ptr<uint8_t[]> m_ring;
    size_t m_ringOffset = 0;
    EncoderKind m_outputKind = EncoderKind::X264;  // of the output being sent
    std::atomic<uint32_t> m_frameNumber{0};

    bool m_frameConverted = false;
    // What the kept NV12 frame holds: the conversion of this source at this range (none after the
    // frame was made anew).
    std::weak_ptr<Platform::gfx::Texture2D> m_convertedSource;
    std::weak_ptr<Platform::gfx::Texture2D> m_convertedTarget;
    int32_t m_convertedRange = -1;
    bool ConvertInto(const Platform::gfx::Texture2DPtr& source, const Platform::gfx::Rect* rows);
    std::atomic<bool> m_reconfigureRequested{false};
    int32_t m_lastWidth = 0, m_lastHeight = 0, m_lastA = 0, m_lastB = 0;

    std::atomic<int64_t> m_encodeSum{0};
    std::atomic<uint64_t> m_encodeSumSquares{0};
    std::atomic<uint64_t> m_encodeCount{0};
    std::atomic<uint64_t> m_encodeMax{0};
    std::atomic<uint64_t> m_failedEncodes{0};

    uint64_t m_windowStart1s = 0, m_windowStart60s = 0;
    uint64_t m_windowBytes1s = 0, m_windowBytes60s = 0;
    std::atomic<float> m_currentMbps{0.0f};
    std::atomic<float> m_averageMbps{0.0f};

    std::mutex m_failureLock;
    std::map<EncoderType, uint32_t> m_failures;  // saturating counts
    bool m_mirrored = false;
    std::atomic<uint64_t> m_framesSentSinceRestart{0};
    std::atomic<bool> m_hevc{false};
    std::atomic<EncoderType> m_currentType{EncoderType::Undefined};

    std::mutex m_sessionLock;  // guards the main session and the extra set
    Ivra::Video::Ivra_VideoSession* m_mainSession = nullptr;
    std::set<Ivra::Video::Ivra_VideoSession*> m_extraSessions;
    std::atomic<bool> m_hasExtraSessions{false};

    bool m_encodeFailureReported = false;
    bool m_driverDialogShown = false;

    std::atomic<uint64_t> m_convertCpuNs{0};
    std::atomic<uint64_t> m_sendCpuNs{0};
    std::atomic<uint64_t> m_framesSent{0};
};

// The largest width or height the session code lets a captured display have (the program is the policy port).
int32_t GetMaxEncodeDimension(Ivra::Video::Ivra_EncoderPolicyPort& policy);
