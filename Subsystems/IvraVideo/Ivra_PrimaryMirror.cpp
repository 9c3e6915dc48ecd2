#include "Subsystems/IvraVideo/Ivra_PrimaryMirror.h"

#include "Platform/display/display.h"
#include "Subsystems/IvraVideo/Ivra_DuplicateDesktop.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace Ivra::Video {

using namespace Platform::gfx;
namespace disp = Platform::display;

namespace {
const wchar_t* const kTag = L"ivradisplay";
}

int32_t PrimaryOutputIndex(OutputDesc* out) {
    // The primary real monitor's name, as the display configuration knows it.
    std::wstring primary;
    disp::DeviceRecord device;
    for (uint32_t i = 0; disp::GetDevice(i, device); ++i) {
        if (!(device.stateFlags & disp::kAttachedToDesktop) || device.description == disp::kVirtualTargetName) continue;
        if (device.monitors.empty()) continue;
        if (primary.empty() || (device.stateFlags & disp::kPrimaryDevice)) primary = device.monitors[0].description;
        if (device.stateFlags & disp::kPrimaryDevice) break;
    }
    OutputDesc desc;
    int32_t first = -1;
    OutputDesc firstDesc;
    for (uint32_t i = 0; EnumOutputs(i, &desc) == S_OK; ++i) {
        if (desc.DeviceName == primary) {
            if (out) *out = desc;
            return static_cast<int32_t>(i);
        }
        if (first < 0) {
            first = static_cast<int32_t>(i);
            firstDesc = desc;
        }
    }
    if (first >= 0 && out) *out = firstDesc;
    return first;
}

namespace {

// A capturer of one output outside the shared registry, driven step by step from the image loop.
class MirrorCapture final : public Ivra_DuplicateDesktop {
public:
    explicit MirrorCapture(int32_t outputIndex) : Ivra_DuplicateDesktop(outputIndex, 0) {}
};

}  // namespace

Ivra_PrimaryMirror::Ivra_PrimaryMirror(Ivra_EncoderPipeline* pipeline, Ivra_ICursorPipeline* cursorPipeline)
    : m_pipeline(pipeline), m_cursorPipeline(cursorPipeline) {}

Ivra_PrimaryMirror::~Ivra_PrimaryMirror() = default;

bool Ivra_PrimaryMirror::Open() {
    m_capture.reset();
    OutputDesc desc;
    const int32_t index = PrimaryOutputIndex(&desc);
    if (index < 0) return false;
    auto capture = std::make_unique<MirrorCapture>(index);
    if (!capture->Initialize()) {
        log_m_format(kTag, "Unable to duplicate the primary monitor for mirroring: 0x%08X",
                     static_cast<unsigned>(capture->GetLastCaptureError()));
        return false;
    }
    const OutputDesc d = capture->GetOutputDesc();
    int32_t w = d.DesktopCoordinates.right - d.DesktopCoordinates.left;
    int32_t h = d.DesktopCoordinates.bottom - d.DesktopCoordinates.top;
    log_m_format(kTag, "Mirroring the primary monitor %ls at (%d, %d) [%d x %d]", d.DeviceName.c_str(),
                 d.DesktopCoordinates.left, d.DesktopCoordinates.top, w, h);
    if (d.Rotation != ModeRotation::Identity && d.Rotation != ModeRotation::Rotate180) std::swap(w, h);
    m_pipeline->Configure(capture->GetDevice(), capture->GetDeviceContext(), w, h, 0, 0);
    capture->SetEncoderPipeline(m_pipeline);
    capture->AddCursorPipeline(m_cursorPipeline);
    m_rect = d.DesktopCoordinates;
    m_capture = std::move(capture);
    return true;
}

bool Ivra_PrimaryMirror::Step(bool drawPointer) {
    if (!m_pipeline) return false;
    // The capturer draws the pointer from its next image on: a switch starts it afresh, so that the frame
    // with (or without) the pointer goes out at once, also on a still desktop.
    if (m_capture && drawPointer != m_drawPointer) m_capture.reset();
    m_drawPointer = drawPointer;
    if (!m_capture && !Open()) return false;
    m_capture->SetDrawCursorOnFrame(drawPointer);
    if (m_capture->GetPresentData()) return true;
    const HRESULT hr = m_capture->GetLastCaptureError();
    if (!Failed(hr)) return true;  // nothing to send this time (the pipeline not ready, no image yet)
    // The primary monitor changed size, moved or went away: duplicate whichever is primary now.
    m_capture.reset();
    return hr == DXGI_ERROR_ACCESS_LOST;
}

}  // namespace Ivra::Video
