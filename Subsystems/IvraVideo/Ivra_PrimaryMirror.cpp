#include "Subsystems/IvraVideo/Ivra_PrimaryMirror.h"

#include "Platform/display/display.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Time.h"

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

Ivra_PrimaryMirror::Ivra_PrimaryMirror(Ivra_EncoderPipeline* pipeline, uint32_t retransmitCount)
    : m_pipeline(pipeline), m_retransmitCount(retransmitCount) {}

Ivra_PrimaryMirror::~Ivra_PrimaryMirror() {
    if (m_duplication) m_duplication->ReleaseFrame();
}

bool Ivra_PrimaryMirror::Open() {
    m_duplication.reset();
    if (!m_device) {
        FactoryPtr factory;
        AdapterPtr adapter;
        if (Failed(CreateFactory(&factory)) || !factory || factory->EnumAdapters1(0, &adapter) == DXGI_ERROR_NOT_FOUND ||
            Failed(CreateDevice(adapter, &m_device, &m_context)) || !m_device) {
            m_device.reset();
            m_context.reset();
            return false;
        }
    }
    OutputDesc desc;
    const int32_t index = PrimaryOutputIndex(&desc);
    if (index < 0) return false;
    std::unique_ptr<OutputDuplication> duplication;
    const HRESULT hr = DuplicateOutput(static_cast<uint32_t>(index), {TextureFormat::B8G8R8A8_UNORM}, &duplication);
    if (Failed(hr) || !duplication) {
        log_m_format(kTag, "Unable to duplicate the primary monitor for mirroring: 0x%08X", static_cast<unsigned>(hr));
        return false;
    }
    duplication->GetDesc(&m_desc);
    log_m_format(kTag, "Mirroring the primary monitor %ls at (%d, %d) [%d x %d]", m_desc.DeviceName.c_str(),
                 m_desc.DesktopCoordinates.left, m_desc.DesktopCoordinates.top,
                 m_desc.DesktopCoordinates.right - m_desc.DesktopCoordinates.left,
                 m_desc.DesktopCoordinates.bottom - m_desc.DesktopCoordinates.top);
    m_duplication = std::move(duplication);
    m_timeouts = 0;
    return true;
}

bool Ivra_PrimaryMirror::Step(uint32_t waitMs) {
    if (!m_pipeline) return false;
    if (!m_duplication && !Open()) return false;
    FrameInfo info;
    Texture2DPtr image;
    const HRESULT hr = m_duplication->AcquireNextFrame(waitMs, &info, &image);
    const uint64_t now = static_cast<uint64_t>(GetSystemTimeMs());
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) {
        // A still desktop still reaches the device now and then.
        if (m_configured && ++m_timeouts > m_retransmitCount && m_pipeline->GetState() == kPipelineReadyToEncode) {
            m_timeouts = 0;
            m_pipeline->EncodeFrame(now);
        }
        return true;
    }
    if (Failed(hr)) {
        // The primary monitor changed size, moved or went away: duplicate whichever is primary now.
        m_duplication.reset();
        return hr == DXGI_ERROR_ACCESS_LOST;
    }
    m_timeouts = 0;
    if (!image || info.LastPresentTime == 0) {
        m_duplication->ReleaseFrame();
        return true;
    }
    const uint32_t w = image->Desc().Width, h = image->Desc().Height;
    if (!m_configured || w != m_width || h != m_height) {
        m_pipeline->Configure(m_device, m_context, static_cast<int32_t>(w), static_cast<int32_t>(h), 0, 0);
        m_configured = true;
        m_width = w;
        m_height = h;
    }
    const int32_t state = m_pipeline->GetState();
    bool ok = false;
    if (state == kPipelineReadyToProcess || state == kPipelineReadyToEncode) {
        Texture2DPtr target;
        ok = m_pipeline->ConvertFrame(image, &target);
    }
    m_duplication->ReleaseFrame();
    if (ok && state == kPipelineReadyToEncode) m_pipeline->EncodeFrame(now);
    return true;
}

}  // namespace Ivra::Video
