#include "Subsystems/sessions/delegate/DXGIDisplayManager.h"

#include <functional>
#include <mutex>

#include "Subsystems/IvraVideo/Ivra_CursorPipeline.h"
#include "Subsystems/IvraVideo/Ivra_DuplicateDesktop.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/sessions/delegate/Ivra_DisplaySessionServices.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_PrivacyMode.h"

using Ivra::Video::Ivra_DuplicateDesktop;
namespace gfx = Platform::gfx;

namespace {
const Ivra::Logger::UnitLog s_log(L"dxgi");

std::string Narrow(const std::wstring& w) {
    std::string out;
    for (wchar_t c : w) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}
}  // namespace

bool Ivra_DisplaySessionServices::enablePrivacyMode() { return Ivra::Utility::enablePrivacyMode(); }
void Ivra_DisplaySessionServices::disablePrivacyMode() { Ivra::Utility::disablePrivacyMode(); }

uint32_t DisplayQualityToEncoderQuality(int setting) {
    switch (setting) {
        case 1: return 33;
        case 2: return 100;
        default: return 67;
    }
}

DXGIDisplayManager::DXGIDisplayManager(Ivra_DisplaySessionServices* delegate, const std::wstring& displayName,
                                       int32_t outputNum, int32_t adapterNum, int32_t initialBitRate,
                                       int32_t initialFrameRate)
    : m_outputNum(outputNum),
      m_adapterNum(adapterNum),
      m_displayName(displayName),
      m_initialBitRate(initialBitRate),
      m_initialFrameRate(initialFrameRate),
      m_delegate(delegate) {
    s_log.Normal("DXGIDisplayManager[2] constructing.");
    s_log.Normal("  vDisplayName=%s, outputNum=%d initialBitRate=%d initialFrameRate=%d", Narrow(displayName).c_str(),
                 outputNum, initialBitRate, initialFrameRate);
    if (m_delegate) m_session = m_delegate->createNetworkSession();
    if (m_session) m_instance = m_session->instance();
}

DXGIDisplayManager::DXGIDisplayManager(Ivra_DisplaySessionServices* delegate, const std::wstring& displayName)
    : DXGIDisplayManager(delegate, displayName, 0, 0, -1, 60) {
    s_log.Normal("DXGIDisplayManager[1] constructing.");
    s_log.Normal("  vDisplayName=%s", Narrow(displayName).c_str());
}

void DXGIDisplayManager::StreamSizeOf(const gfx::OutputDesc& desc, int32_t* width, int32_t* height) {
    const int32_t w = desc.DesktopCoordinates.right - desc.DesktopCoordinates.left;
    const int32_t h = desc.DesktopCoordinates.bottom - desc.DesktopCoordinates.top;
    const bool upright = desc.Rotation == gfx::ModeRotation::Identity || desc.Rotation == gfx::ModeRotation::Rotate180;
    *width = upright ? w : h;
    *height = upright ? h : w;
}

bool DXGIDisplayManager::Initialize() {
    s_log.Normal("DXGIDisplayManager Initialize");
    std::lock_guard<std::recursive_mutex> lock(Ivra_DuplicateDesktop::RegistryLock());
    // A retried Initialize keeps the one use of the capturer it already holds.
    if (!m_capturer) m_capturer = Ivra_DuplicateDesktop::Acquire(m_outputNum, m_adapterNum);
    if (!m_capturer) {
        s_log.Normal("Error: Desktop Duplication no desktop duplication instance available!");
        return false;
    }
    if (!m_capturer->GetDevice()) {
        if (!m_capturer->Initialize()) {
            s_log.Normal("Failed to initialize the DXGI Desktop Duplication Subsystem");
            m_lastDuplicationError = m_capturer->GetLastCaptureError();
            return false;
        }
        m_lastDuplicationError = 0;
    }
    const gfx::OutputDesc desc = m_capturer->GetOutputDesc();
    m_left = desc.DesktopCoordinates.left;
    m_top = desc.DesktopCoordinates.top;
    m_right = desc.DesktopCoordinates.right;
    m_bottom = desc.DesktopCoordinates.bottom;
    StreamSizeOf(desc, &m_streamWidth, &m_streamHeight);

    Ivra::Video::Ivra_VideoProgram* program = m_delegate ? m_delegate->videoProgram() : nullptr;
    if (!program) {
        s_log.Normal("Error: no video program port for the display manager's pipeline!");
        return false;
    }
    // Without a session (none could be made) the pipeline streams to nobody.
    if (!m_session) s_log.Normal("No video session port: the display manager streams to no instance");
    if (Ivra_VideoPipeline* shared = m_capturer->GetVideoPipeline()) {
        m_pipeline = shared;
        if (m_session) m_pipeline->AddSession(*m_session);
        m_pipeline->ForceKeyFrame();
    } else {
        auto pipeline = std::make_unique<Ivra_VideoPipeline>(*program, m_session);
        pipeline->SetBitRate(m_initialBitRate);
        pipeline->SetQuality(DisplayQualityToEncoderQuality(m_delegate ? m_delegate->qualitySetting() : 0));
        pipeline->SetFrameRate(m_initialFrameRate);
        if (pipeline->Configure(m_capturer->GetDevice(), m_capturer->GetDeviceContext(), m_streamWidth,
                                m_streamHeight, 0, 0) != Ivra::Video::kPipelineReadyToEncode) {
            s_log.Normal("Error Configuring Video Pipeline for desktop duplication!");
            return false;
        }
        m_pipeline = pipeline.release();
        m_capturer->SetVideoPipeline(m_pipeline);
    }

    if (m_delegate && m_delegate->peerSupportsCursorPackets()) {
        s_log.Normal("Using Separate Cursor Frames");
        m_capturer->SetDrawCursorOnFrame(false);
        if (!m_cursorPipeline && m_session) m_cursorPipeline = std::make_unique<Ivra_CursorPipeline>(*m_session);
        if (!m_cursorRegistered && m_cursorPipeline) {
            m_capturer->AddCursorPipeline(m_cursorPipeline.get());
            m_cursorRegistered = true;
        }
    } else {
        s_log.Normal("Connection does not support separate cursors, drawing cursor onto outgoing frames");
        m_capturer->SetDrawCursorOnFrame(true);
    }
    if (m_delegate && m_delegate->privacyModeRequested()) m_delegate->enablePrivacyMode();
    m_capturer->StartDXGICapture();
    s_log.Normal("Initialize OK.");
    return true;
}

bool DXGIDisplayManager::IsPointerWindowAccessible() const {
    return !m_capturer || m_capturer->IsWindowAccessible();
}

DXGIDisplayManager::~DXGIDisplayManager() {
    s_log.Normal("DXGIDisplayManager destructing.");
    if (m_capturer) {
        std::lock_guard<std::recursive_mutex> lock(Ivra_DuplicateDesktop::RegistryLock());
        m_capturer->StopDXGICapture();
        if (Ivra_VideoPipeline* p = m_capturer->GetVideoPipeline(); p && m_session) p->RemoveSession(*m_session);
        if (m_cursorRegistered) m_capturer->RemoveCursorPipeline(m_cursorPipeline.get());
        m_capturer->ReleaseShared();
        m_capturer = nullptr;
    }
    m_pipeline = nullptr;
    m_cursorPipeline.reset();
    if (m_delegate && m_instance) m_delegate->destroyInstance(m_instance);
    m_instance = nullptr;
    if (m_delegate && m_delegate->sessionManagerExists() && m_delegate->numberOfHostConnections() == 0)
        m_delegate->disablePrivacyMode();
}

void DXGIDisplayManager::SetBitRate(int32_t bitRate) {
    if (m_pipeline && m_pipeline->GetState() == Ivra::Video::kPipelineReadyToEncode) m_pipeline->SetBitRate(bitRate);
}

IvraInstance* DXGIDisplayManager::PauseStreaming() {
    if (m_delegate && m_instance) m_delegate->setInstancePaused(m_instance, true);
    return m_instance;
}

void DXGIDisplayManager::ResumeStreaming() {
    if (!m_instance || !m_pipeline) return;
    m_pipeline->RequestReconfigure();
    if (m_delegate) m_delegate->setInstancePaused(m_instance, false);
}

// Lookups ------------------------------------------------------------------------------------------------

std::vector<DisplayOutput> GetDXGIOutputs(const gfx::AdapterPtr& adapter, uint32_t flags) {
    std::vector<DisplayOutput> out;
    if (!adapter) return out;
    for (uint32_t i = 0;; ++i) {
        DisplayOutput o;
        o.index = i;
        const gfx::HRESULT hr = gfx::EnumOutputs(i, &o.desc);
        if (hr == gfx::DXGI_ERROR_NOT_FOUND || hr == gfx::DXGI_ERROR_UNSUPPORTED) break;
        if (hr != gfx::S_OK) continue;
        if (o.desc.AttachedToDesktop || !(flags & 0x10)) out.push_back(o);
    }
    return out;
}

int32_t FindOutputByRect(const gfx::AdapterPtr& adapter, int32_t left, int32_t right, int32_t top, int32_t bottom,
                         DisplayOutput* found) {
    const std::vector<DisplayOutput> outputs = GetDXGIOutputs(adapter, 0);
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto& d = outputs[i].desc;
        if (!d.AttachedToDesktop) continue;
        const gfx::Rect want{left, top, right, bottom};
        if (d.DesktopCoordinates == want) {
            if (found) *found = outputs[i];
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

int32_t FindOutputByDeviceName(const gfx::AdapterPtr& adapter, const std::wstring& name, DisplayOutput* found) {
    const std::vector<DisplayOutput> outputs = GetDXGIOutputs(adapter, 0);
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (!outputs[i].desc.AttachedToDesktop) continue;
        if (outputs[i].desc.DeviceName == name) {
            if (found) *found = outputs[i];
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

namespace {
// Walks the usable adapters; match gives the output index on an adapter or -1.
void WalkAdapters(const std::function<int32_t(const gfx::AdapterPtr&)>& match, int32_t* outputIndex,
                  int32_t* adapterIndex) {
    *outputIndex = -1;
    *adapterIndex = -1;
    gfx::FactoryPtr factory;
    if (gfx::CreateFactory(&factory) != gfx::S_OK || !factory) return;
    for (uint32_t a = 0;; ++a) {
        gfx::AdapterPtr adapter;
        if (factory->EnumAdapters1(a, &adapter) == gfx::DXGI_ERROR_NOT_FOUND) return;
        if (!adapter) continue;
        gfx::AdapterDesc desc;
        adapter->GetDesc1(&desc);
        if (desc.DedicatedVideoMemory == 0) {
            s_log.Normal("Invalid Adapter found!");
            s_log.Normal("Invalid DXGI Adapter Vendor id[%d]", static_cast<int>(desc.VendorId));
            s_log.Normal("Invalid DXGI Adapter Device id[%d]", static_cast<int>(desc.DeviceId));
            continue;
        }
        gfx::DevicePtr device;
        gfx::DeviceContextPtr context;
        if (gfx::CreateDevice(adapter, &device, &context) != gfx::S_OK) {
            s_log.Normal("checkIfMonitorCanBeFound:  Not found!");
            continue;
        }
        device.reset();
        context.reset();
        const int32_t index = match(adapter);
        if (index >= 0) {
            *outputIndex = index;
            *adapterIndex = static_cast<int32_t>(a);
            s_log.Normal("Matching DXGI Adapter Vendor id[%d]", static_cast<int>(desc.VendorId));
            s_log.Normal("Matching DXGI Adapter Device id[%d]", static_cast<int>(desc.DeviceId));
            return;
        }
    }
}
}  // namespace

void checkIfMonitorCanBeFound(int32_t left, int32_t right, int32_t top, int32_t bottom, int32_t* outputIndex,
                              int32_t* adapterIndex) {
    s_log.Normal("checkIfMonitorCanBeFound left=%d right=%d top=%d bottom=%d", left, right, top, bottom);
    WalkAdapters([&](const gfx::AdapterPtr& a) { return FindOutputByRect(a, left, right, top, bottom, nullptr); },
                 outputIndex, adapterIndex);
}

void checkIfMonitorCanBeFound(const std::wstring& deviceName, int32_t* outputIndex, int32_t* adapterIndex) {
    s_log.Normal("checkIfMonitorCanBeFound deviceName = %s", Narrow(deviceName).c_str());
    WalkAdapters([&](const gfx::AdapterPtr& a) { return FindOutputByDeviceName(a, deviceName, nullptr); }, outputIndex,
                 adapterIndex);
}
