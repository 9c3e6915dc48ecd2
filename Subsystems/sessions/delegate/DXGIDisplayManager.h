// Streams one monitor of the desktop to a remote-desktop session: takes the shared capturer of the
// monitor's output, makes its video pipeline or joins the one another session already streams through,
// sends the pointer apart or draws it into the frames, and starts the capture. Also finds the output of
// a monitor by its rectangle or its name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/gfx/duplication.h"
#include "Platform/gfx/gfx.h"

class IvraInstance;
class Ivra_VideoPipeline;
class Ivra_CursorPipeline;
class Ivra_DisplaySessionServices;
namespace Ivra::Video {
class Ivra_DuplicateDesktop;
class Ivra_VideoSession;
}  // namespace Ivra::Video

class DXGIDisplayManager {
public:
    DXGIDisplayManager(Ivra_DisplaySessionServices* delegate, const std::wstring& displayName, int32_t outputNum,
                       int32_t adapterNum, int32_t initialBitRate, int32_t initialFrameRate);
    DXGIDisplayManager(Ivra_DisplaySessionServices* delegate, const std::wstring& displayName);
    virtual ~DXGIDisplayManager();
    DXGIDisplayManager(const DXGIDisplayManager&) = delete;
    DXGIDisplayManager& operator=(const DXGIDisplayManager&) = delete;

    virtual bool Initialize();
    virtual void SetBitRate(int32_t bitRate);
    virtual IvraInstance* PauseStreaming();
    virtual void ResumeStreaming();

    int32_t GetStreamWidth() const { return m_streamWidth; }
    int32_t GetStreamHeight() const { return m_streamHeight; }
    Platform::gfx::HRESULT GetLastDuplicationError() const { return m_lastDuplicationError; }
    Ivra_VideoPipeline* GetVideoPipeline() const { return m_pipeline; }
    IvraInstance* GetInstance() const { return m_instance; }
    Ivra_CursorPipeline* GetCursorPipeline() const { return m_cursorPipeline.get(); }
    Ivra::Video::Ivra_DuplicateDesktop* GetCapturer() const { return m_capturer; }
    const std::wstring& GetDisplayName() const { return m_displayName; }
    // The capturer's pointer test: false while the pointer rests over a window the viewer's input cannot
    // reach (the viewer is then shown the not-allowed pointer). True without a capturer.
    bool IsPointerWindowAccessible() const;
    // The output's desktop rectangle.
    int32_t m_left = 0, m_top = 0, m_right = 0, m_bottom = 0;

    // The stream size of an output: width and height swapped for every rotation but identity and 180.
    static void StreamSizeOf(const Platform::gfx::OutputDesc& desc, int32_t* width, int32_t* height);

private:
    int32_t m_outputNum;
    int32_t m_adapterNum;
    std::wstring m_displayName;
    Ivra_VideoPipeline* m_pipeline = nullptr;
    int32_t m_initialBitRate;
    int32_t m_initialFrameRate;
    int32_t m_streamHeight = 0;
    int32_t m_streamWidth = 0;
    Platform::gfx::HRESULT m_lastDuplicationError = 0;
    Ivra_DisplaySessionServices* m_delegate;
    Ivra::Video::Ivra_VideoSession* m_session = nullptr;  // the instance's video port (the delegate's)
    IvraInstance* m_instance = nullptr;
    Ivra::Video::Ivra_DuplicateDesktop* m_capturer = nullptr;
    std::unique_ptr<Ivra_CursorPipeline> m_cursorPipeline;
    bool m_cursorRegistered = false;
};

// The encoder quality of the "IvraQuality" setting: 0, 1, 2 give 67, 33, 100 (anything else 67).
uint32_t DisplayQualityToEncoderQuality(int setting);

// Monitor lookup over the adapters of the machine: the output with that desktop rectangle, or of that
// display device; both indexes -1 when none is found. Adapters without dedicated video memory are skipped.
void checkIfMonitorCanBeFound(int32_t left, int32_t right, int32_t top, int32_t bottom, int32_t* outputIndex,
                              int32_t* adapterIndex);
void checkIfMonitorCanBeFound(const std::wstring& deviceName, int32_t* outputIndex, int32_t* adapterIndex);

// An output of an adapter as the lookups see it.
struct DisplayOutput {
    uint32_t index = 0;
    Platform::gfx::OutputDesc desc;
};
// flags bit 0x10: only outputs attached to the desktop.
std::vector<DisplayOutput> GetDXGIOutputs(const Platform::gfx::AdapterPtr& adapter, uint32_t flags);
// The index in GetDXGIOutputs (adapter, 0) of the first attached output that matches; -1 when none.
int32_t FindOutputByRect(const Platform::gfx::AdapterPtr& adapter, int32_t left, int32_t right, int32_t top,
                         int32_t bottom, DisplayOutput* found);
int32_t FindOutputByDeviceName(const Platform::gfx::AdapterPtr& adapter, const std::wstring& name,
                               DisplayOutput* found);
