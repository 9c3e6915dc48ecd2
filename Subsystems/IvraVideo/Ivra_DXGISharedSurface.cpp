#include "Subsystems/IvraVideo/Ivra_DXGISharedSurface.h"

#include <chrono>
#include <cstring>
#include <string>

#include "Platform/sharedtex/sharedtex.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Time.h"

using namespace Platform::gfx;

namespace Ivra::Video {

namespace {

const wchar_t* const kTag = L"Ivra_DXGISharedSurface";
const wchar_t* const kCreateFn = L"Ivra::Video::Ivra_DXGISharedSurface::CreateSharedSurface";
const wchar_t* const kFrameFn = L"Ivra::Video::Ivra_DXGISharedSurface::GetFrame";

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
std::atomic<int64_t (*)()> g_clock{&SteadyMs};

void Report(Ivra_EncoderPipeline* pipeline, const wchar_t* text) {
    pipeline->ReportEncoderEvent(text);
    log_m(kTag, text);
}

}  // namespace

bool IsValidSharedSurfaceName(const char (&name)[50]) {
    for (size_t i = 0; i < 50; ++i) {
        const char c = name[i];
        if (i < 30) {
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
        } else if (c != 0) {
            return false;
        }
    }
    return true;
}

void Ivra_DXGISharedSurface::SetClock(int64_t (*nowMs)()) { g_clock.store(nowMs ? nowMs : &SteadyMs); }

Ivra_DXGISharedSurface::Ivra_DXGISharedSurface(Ivra_EncoderPipeline* pipeline, uint32_t keyedMutexTimeoutMs,
                                               uint32_t retransmitCount)
    : m_pipeline(pipeline), m_keyedMutexTimeoutMs(keyedMutexTimeoutMs), m_retransmitCount(retransmitCount) {}

Ivra_DXGISharedSurface::~Ivra_DXGISharedSurface() { Release(); }

void Ivra_DXGISharedSurface::Release() {
    m_texture.reset();
    m_shared.reset();
    m_context.reset();
    m_device.reset();
}

bool Ivra_DXGISharedSurface::CreateSharedSurface(const IvraDisplay::IddSharedSurfaceInfo& info) {
    if (m_shared && memcmp(info.name, m_name, sizeof m_name) == 0) {
        debug_print(kCreateFn, __LINE__, L"Shared Surface already open!\n");
        return true;
    }
    if (!IsValidSharedSurfaceName(info.name)) {
        log_m(kTag, L"Refusing a shared surface whose name is not 30 letters and digits");
        return false;
    }
    log_m_format(kTag, "Opening shared surface %s", info.name);
    m_texture.reset();
    m_shared.reset();
    m_configured = false;
    m_timeoutCount = 0;
    m_haveLastFrame = false;

    const Luid wanted{info.luidLowPart, info.luidHighPart};
    if (m_device) {
        // A device on another adapter than the surface's is replaced.
        DxgiDevicePtr dxgi;
        AdapterPtr adapter;
        AdapterDesc desc;
        bool ok = true;
        if (Failed(m_device->QueryDxgiDevice(&dxgi)) || !dxgi) {
            log_m_format(kTag, "false at line %d", __LINE__);
            ok = false;
        } else if (const HRESULT hr = dxgi->GetAdapter(&adapter); Failed(hr) || !adapter) {
            log_m_format(kTag, "hr=0x%x at line %d", static_cast<unsigned>(hr), __LINE__);
            ok = false;
        } else if (const HRESULT hr2 = adapter->GetDesc1(&desc); Failed(hr2)) {
            log_m_format(kTag, "hr=0x%x at line %d", static_cast<unsigned>(hr2), __LINE__);
            ok = false;
        } else if (!(desc.AdapterLuid == wanted)) {
            log_m_format(kTag, "false at line %d", __LINE__);
            ok = false;
        }
        if (!ok) {
            m_context.reset();
            m_device.reset();
        }
    }
    if (!m_device) {
        FactoryPtr factory;
        HRESULT hr = CreateFactory(&factory);
        if (Failed(hr) || !factory) {
            log_m_format(kTag, "hr=0x%x at line %d", static_cast<unsigned>(hr), __LINE__);
            return false;
        }
        AdapterPtr found;
        AdapterPtr adapter;
        for (uint32_t i = 0; factory->EnumAdapters1(i, &adapter) != DXGI_ERROR_NOT_FOUND; ++i) {
            if (adapter && adapter->Desc().AdapterLuid == wanted) {
                found = adapter;
                break;
            }
        }
        if (!found) {
            log_m_format(kTag, "hr=0x%x at line %d", static_cast<unsigned>(DXGI_ERROR_NOT_FOUND), __LINE__);
            return false;
        }
        hr = CreateDevice(found, &m_device, &m_context);
        if (hr != S_OK || !m_device) {
            log_m_format(kTag, "D3D11CreateDevice failed with error code = [%d]", hr);
            debug_print(kCreateFn, __LINE__, L"D3D11CreateDevice failed with error code = [%d]", hr);
            m_pipeline->ReportEncoderEvent(L"D3D11CreateDevice failed with error code = " + std::to_wstring(hr));
            m_device.reset();
            m_context.reset();
            return false;
        }
        log_m_format(kTag, "Successfully initialized Shared Surface DirectX Device with Feature level %X", 0xb100);
        debug_print(kCreateFn, __LINE__, L"Successfully initialized Shared Surface DirectX Device with Feature level %X",
                    0xb100);
    }

    const std::string objectName = std::string(IvraDisplay::kSharedSurfacePrefix) + std::string(info.name, 30);
    int error = 0;
    std::unique_ptr<Platform::sharedtex::SharedTexture> opened =
        Platform::sharedtex::SharedTexture::Open(objectName, &error);
    if (!opened) {
        log_m_format(kTag, "hr=0x%x at line %d", static_cast<unsigned>(0x80070000u | static_cast<unsigned>(error)),
                     __LINE__);
        return false;
    }
    if (opened->Format() != static_cast<uint32_t>(TextureFormat::B8G8R8A8_UNORM) || opened->Width() == 0 ||
        opened->Height() == 0) {
        log_m_format(kTag, "hr=0x%x at line %d", static_cast<unsigned>(E_INVALIDARG), __LINE__);
        return false;
    }
    m_shared = std::move(opened);
    Texture2DDesc desc;
    desc.Width = m_shared->Width();
    desc.Height = m_shared->Height();
    desc.Format = TextureFormat::B8G8R8A8_UNORM;
    desc.BindFlags = BIND_SHADER_RESOURCE | BIND_RENDER_TARGET;
    m_texture = Texture2D::WrapExternal(desc, m_shared->Pitch(), static_cast<size_t>(m_shared->Pitch()) * desc.Height,
                                        m_shared->Bits(), m_shared);
    memcpy(m_name, info.name, sizeof m_name);
    debug_print(kCreateFn, __LINE__, L"Finished initializing Shared Surface\n");
    return true;
}

bool Ivra_DXGISharedSurface::GetFrame(uint8_t*, bool* output) {
    if (output) *output = false;
    const uint64_t now = static_cast<uint64_t>(GetSystemTimeMs());
    if (!m_shared || !m_pipeline) {
        log_m_format(kTag, "false at line %d", __LINE__);
        return false;
    }
    const int32_t r = m_shared->AcquireSync(1, m_keyedMutexTimeoutMs);
    if (r == Platform::sharedtex::kWaitFailed) return false;
    if (r == Platform::sharedtex::kWaitAbandoned) {
        debug_print(kFrameFn, __LINE__, L"Keyed Mutex Abandoned!\n");
        return false;
    }
    if (r == Platform::sharedtex::kWaitTimeout) {
        ++m_timeoutCount;
        if (m_configured && m_pipeline->GetState() == kPipelineReadyToEncode &&
            m_timeoutCount > static_cast<int32_t>(m_retransmitCount)) {
            m_timeoutCount = 0;
            return m_pipeline->EncodeFrame(now);
        }
        return true;
    }
    m_timeoutCount = 0;
    if (m_limiter.load() && m_pipeline->GetState() == kPipelineReadyToEncode) {
        const int64_t t = g_clock.load()();
        if (m_haveLastFrame && t - m_lastFrameTime < kLimiterIntervalMs) {
            m_shared->ReleaseSync(0);
            return true;
        }
        m_lastFrameTime = t;
        m_haveLastFrame = true;
    }
    if (!m_configured) {
        Texture2DDesc desc;
        m_texture->GetDesc(&desc);
        m_pipeline->Configure(m_device, m_context, static_cast<int32_t>(desc.Width), static_cast<int32_t>(desc.Height), 0,
                              0);
        m_configured = true;
    }
    const int32_t state = m_pipeline->GetState();
    bool ok = false;
    if (state == kPipelineNotReady) {
        Report(m_pipeline, L"Reports 'NotReady'");
        m_shared->ReleaseSync(0);
        Report(m_pipeline, L"ProcessFrame failure");
        return false;
    }
    if (state == kPipelineReadyToProcess || state == kPipelineReadyToEncode) {
        Texture2DPtr target;
        ok = m_pipeline->ConvertFrame(m_texture, &target);
    }
    m_shared->ReleaseSync(0);
    if (ok && state == kPipelineReadyToEncode) return m_pipeline->EncodeFrame(now);
    if (ok) {
        Report(m_pipeline, L"ProcessFrame success but not 'ReadyToEncode'");
        return false;
    }
    Report(m_pipeline, L"ProcessFrame failure");
    return false;
}

void Ivra_DXGISharedSurface::DiscardPendingFrame() {
    if (!m_shared) return;
    if (m_shared->AcquireSync(1, 0) == Platform::sharedtex::kWaitObject0) m_shared->ReleaseSync(0);
}

}  // namespace Ivra::Video
