// The capturer of one output of one adapter: its own capture thread takes each new desktop image (from
// the graphics layer's duplication), paces the frames and hands them to the video pipeline; the pointer
// travels as cursor records to cursor pipelines or is drawn into the frame. Capturers are shared through
// a process-wide registry keyed by (output, adapter) and counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "Platform/gfx/duplication.h"
#include "Platform/gfx/gfx.h"
#include "Subsystems/IvraVideo/Ivra_CursorTypes.h"
#include "Subsystems/utility/Ivra_Thread.h"

class Ivra_VideoPipeline;

namespace Ivra::Video {

class Ivra_EncoderPipeline;
struct Ivra_DuplicateDesktopTestAccess;  // tests/video_test_access.h

// A pointer or icon as the system keeps it: a colour image with an AND mask, or (no colour) an AND mask
// followed by an XOR mask of the same size. Mask rows are ((width + 31) / 32) x 4 bytes, MSB first.
struct IconRecord {
    int32_t width = 0;
    int32_t height = 0;  // of the pointer (the mask bitmap of a monochrome icon holds twice as many rows)
    int32_t hotSpotX = 0;
    int32_t hotSpotY = 0;
    std::vector<uint8_t> colorBgra;  // empty for a monochrome icon
    std::vector<uint8_t> maskBits;
};

struct CursorImagePixels {
    int32_t width = 0, height = 0, hotSpotX = 0, hotSpotY = 0;
    std::vector<uint8_t> bgra;  // empty on failure
};

// The pixels of an icon (step through its masks, every index bounded by the bytes the masks hold).
CursorImagePixels CursorImageFromIcon(const IconRecord* icon);
// The system's not-allowed pointer.
const IconRecord& NotAllowedIcon();

class Ivra_DuplicateDesktop {
public:
    // Under the registry lock: the registry's capturer of that output, made when absent; one user more.
    static Ivra_DuplicateDesktop* Acquire(int32_t outputIndex, int32_t adapterIndex);
    // Under the registry lock: one user less; the last one deletes the capturer (and its pipeline).
    void ReleaseShared();
    // The registry lock, which owners also hold while they initialise a capturer and attach its pipeline.
    static std::recursive_mutex& RegistryLock();

    virtual ~Ivra_DuplicateDesktop();
    virtual bool Initialize();
    virtual void StartDXGICapture();
    virtual void StopDXGICapture();
    virtual bool UpdateToneMapConstants();
    virtual bool LoadToneMapShaders();
    virtual void ReleaseResources(bool deletePipeline);
    virtual void DXGIUpdateLoop();
    virtual bool GetPresentData();
    virtual bool GetFrame(bool* timedOut, uint32_t timeoutMs);
    virtual bool DoneWithFrame();
    virtual void DrawCursorOnFrame();
    virtual void HandleCursorUpdates(bool drawCursor, bool mouseUpdated, bool shapeChanged);
    virtual void Reinitialize();
    virtual int32_t AddRef();
    virtual int32_t Release();

    bool IsInitialized();
    Platform::gfx::OutputDesc GetOutputDesc();
    Platform::gfx::DevicePtr GetDevice() const { return m_device; }
    Platform::gfx::DeviceContextPtr GetDeviceContext() const { return m_context; }
    Platform::gfx::HRESULT GetLastCaptureError() const { return m_lastError.load(); }
    // CPU time the capture thread spent acquiring images (waiting for one costs none), nanoseconds.
    uint64_t GetCaptureCpuNs() const { return m_captureCpuNs.load(); }
    Ivra_VideoPipeline* GetVideoPipeline() const { return m_ownedPipeline; }
    // The capturer owns this pipeline and deletes it with its resources.
    void SetVideoPipeline(Ivra_VideoPipeline* pipeline);
    // A pipeline its owner keeps: fed, never deleted (for a capturer driven outside the registry).
    void SetEncoderPipeline(Ivra_EncoderPipeline* pipeline);
    void SetDrawCursorOnFrame(bool draw) { m_drawCursorOnFrame.store(draw); }
    void AddCursorPipeline(Ivra_ICursorPipeline* pipeline);
    void RemoveCursorPipeline(Ivra_ICursorPipeline* pipeline);
    bool IsRunning() const { return m_running.load(); }
    // The latest frame masked protected content out; the pointer's window can be reached by the viewer's
    // input (false while the not-allowed pointer is shown). Written by the capture thread.
    bool HasProtectedContent() const { return m_protectedContent.load() || s_protectedContentEverywhere.load(); }
    bool IsWindowAccessible() const { return m_windowAccessible.load(); }
    int32_t GetReferenceCount() const { return m_refCount.load(); }

    // The window test of the pointer (desktop coordinates of its hot spot): false over a window that input
    // from the viewer cannot reach. On X every window of the session can be reached; tests replace it.
    static void SetWindowAccessibleTest(std::function<bool(int32_t x, int32_t y)> test);

    // The pacing rule: frames closer than this to the previous encode are skipped.
    static int64_t MinimumFrameIntervalMs(int32_t frameRate);

protected:
    Ivra_DuplicateDesktop(int32_t outputIndex, int32_t adapterIndex);

private:
    friend struct Ivra_DuplicateDesktopTestAccess;
    static size_t RegistrySize();
    // Makes every capturer report protected content (the X server never masks any).
    static void SetProtectedContentEverywhere(bool on) { s_protectedContentEverywhere = on; }

    bool EncodeAgain(uint64_t captureTime);
    // Notes the area of the latest image that changed (its dirty rectangles; all of it when it names
    // none), and converts what changed since the last conversion.
    void NoteChangedRows();
    bool ConvertChanged(const Platform::gfx::Texture2DPtr& source);
    void ReportStateOnce(int32_t state);
    void BackOff(int milliseconds);

    Platform::gfx::OutputDesc m_outputDesc;
    Platform::gfx::DevicePtr m_device;
    Platform::gfx::DeviceContextPtr m_context;
    std::unique_ptr<Platform::gfx::OutputDuplication> m_duplication;
    std::mutex m_duplicationLock;  // guards the pointer above for IsInitialized on other threads
    Platform::gfx::Texture2DPtr m_acquiredTexture;
    Platform::gfx::Texture2DPtr m_lastImage;  // the latest desktop image (kept by the duplication)
    // The area of m_lastImage changed since its last conversion (the bounds of its dirty rectangles), or
    // all of it.
    Platform::gfx::Rect m_changed{};
    bool m_changedAll = true;
    std::vector<Platform::gfx::Rect> m_dirtyRects;
    int32_t m_outputIndex;
    int32_t m_adapterIndex;
    Platform::gfx::FrameInfo m_frameInfo;
    bool m_hdrMonitor = false;
    bool m_toneMapActive = false;
    std::mutex m_toneMapLock;
    float m_toneMapConstants[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    Platform::gfx::Texture2DPtr m_outputTexture;  // a copy, only when the frame is drawn on or tone-mapped
    std::atomic<int32_t> m_refCount{0};
    Ivra::Utility::Ivra_Thread m_thread{L"DXGI Update Thread", 1};
    std::atomic<bool> m_running{false};
    std::atomic<uint64_t> m_captureCpuNs{0};
    Ivra_EncoderPipeline* m_pipeline = nullptr;
    Ivra_VideoPipeline* m_ownedPipeline = nullptr;  // the same pipeline when the capturer owns it
    std::atomic<bool> m_protectedContent{false};
    static inline std::atomic<bool> s_protectedContentEverywhere{false};
    bool m_frameAcquired = false;
    Platform::gfx::PointerShapeInfo m_pointerShapeInfo;
    std::atomic<Platform::gfx::HRESULT> m_lastError{0};
    std::atomic<bool> m_drawCursorOnFrame{false};
    int32_t m_pointerX = 0, m_pointerY = 0;
    uint32_t m_pointerVisible = 0;
    std::unique_ptr<IddCursorInfo> m_cursorRecord;
    std::mutex m_cursorLock;
    std::set<Ivra_ICursorPipeline*> m_cursorPipelines;
    int64_t m_lastCursorSend = 0;
    const int64_t m_cursorResendIntervalMs = 100;
    int64_t m_lastEncode = 0;
    std::atomic<bool> m_windowAccessible{true};
    CursorImagePixels m_notAllowedImage;
    std::unique_ptr<IddCursorInfo> m_notAllowedRecord;

    bool m_convertPending = false;  // a newer image than the converted one was skipped by pacing
    int32_t m_reportedState = -1;   // the pipeline state last reported
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
};

}  // namespace Ivra::Video
