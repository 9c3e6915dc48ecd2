#include "Subsystems/IvraVideo/Ivra_DuplicateDesktop.h"

#include "Subsystems/protocol/Ivra_FrameStages.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/IvraVideo/VideoUtil.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_ProcessIdentity.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_Time.h"

using namespace Platform::gfx;

namespace Ivra::Video {
namespace {

const Ivra::Logger::UnitLog s_log(L"Ivra_DuplicateDesktop");

std::map<std::pair<int32_t, int32_t>, Ivra_DuplicateDesktop*>& Registry() {
    static std::map<std::pair<int32_t, int32_t>, Ivra_DuplicateDesktop*> registry;
    return registry;
}

std::mutex g_windowTestLock;
std::function<bool(int32_t, int32_t)> g_windowTest;

bool WindowAccessibleAt(int32_t x, int32_t y) {
    std::lock_guard<std::mutex> lock(g_windowTestLock);
    return g_windowTest ? g_windowTest(x, y) : true;
}

bool IsCaptureLoss(HRESULT hr) {
    return hr == DXGI_ERROR_ACCESS_LOST || hr == DXGI_ERROR_INVALID_CALL || hr == DXGI_ERROR_NOT_FOUND ||
           hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET;
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

float HalfToFloat(uint16_t h) {
    const uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
    float v;
    if (exp == 0) v = std::ldexp(static_cast<float>(mant), -24);
    else if (exp == 31) v = mant ? 0.0f : 65504.0f;
    else v = std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
    return sign ? -v : v;
}

// HDR (linear scRGB half floats) to SDR BGRA: scale by the first constant, a soft knee above 1, gamma 2.2.
void ToneMapCpu(const Texture2DPtr& src, const Texture2DPtr& dst, const float constants[4]) {
    const uint32_t w = std::min(src->Desc().Width, dst->Desc().Width);
    const uint32_t h = std::min(src->Desc().Height, dst->Desc().Height);
    for (uint32_t y = 0; y < h; ++y) {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(src->Bits() + static_cast<size_t>(y) * src->RowPitch());
        uint8_t* d = dst->Bits() + static_cast<size_t>(y) * dst->RowPitch();
        for (uint32_t x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                float v = HalfToFloat(s[x * 4 + c]) * constants[0];
                v = v <= 0 ? 0 : v / (1.0f + v * 0.5f) * 1.5f;
                v = std::pow(std::min(v, 1.0f), 1.0f / 2.2f);
                d[x * 4 + 2 - c] = static_cast<uint8_t>(v * 255.0f + 0.5f);  // R, G, B into B, G, R order
            }
            d[x * 4 + 3] = 0xFF;
        }
    }
}

std::filesystem::path ExecutableFolder() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

// The not-allowed pointer: a red ring with a bar, 32 x 32, hot spot in the middle.
const IconRecord& NotAllowedIcon() {
    static const IconRecord icon = [] {
        IconRecord r;
        r.width = 32;
        r.height = 32;
        r.hotSpotX = 16;
        r.hotSpotY = 16;
        r.colorBgra.assign(32 * 32 * 4, 0);
        const int rowBytes = 4;  // ((32 + 31) / 32) x 4
        r.maskBits.assign(static_cast<size_t>(rowBytes) * 32, 0xFF);
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                const double dx = x - 15.5, dy = y - 15.5, d = std::sqrt(dx * dx + dy * dy);
                const bool ring = d >= 10.5 && d <= 14.5;
                const bool bar = d < 11.0 && std::fabs(dx + dy) < 2.5;  // top-right to bottom-left
                if (!ring && !bar) continue;
                uint8_t* p = r.colorBgra.data() + (static_cast<size_t>(y) * 32 + x) * 4;
                p[0] = 0x20; p[1] = 0x20; p[2] = 0xE0; p[3] = 0xFF;
                r.maskBits[static_cast<size_t>(y) * rowBytes + x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
            }
        }
        return r;
    }();
    return icon;
}

CursorImagePixels CursorImageFromIcon(const IconRecord* icon) {
    CursorImagePixels out;
    if (!icon) {
        s_log.Normal("Failed to get icon info for cursor image.  Error = %u", 6u);
        return out;
    }
    if (icon->width <= 0 || icon->height <= 0 || icon->width > 256 || icon->height > 256) {
        s_log.Normal("Failed to get bitmap object for cursor image.  Error = %u", 87u);
        return out;
    }
    const int32_t w = icon->width, h = icon->height;
    out.width = w;
    out.height = h;
    out.hotSpotX = icon->hotSpotX;
    out.hotSpotY = icon->hotSpotY;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0);
    const bool colour = !icon->colorBgra.empty();
    if (colour) {
        if (icon->colorBgra.size() < px.size()) {
            s_log.Normal("Failed to get DIB bits for cursor image.  Error = %u", 87u);
            return CursorImagePixels{};
        }
        std::memcpy(px.data(), icon->colorBgra.data(), px.size());
    } else {
        for (size_t i = 0; i < px.size(); i += 4) px[i + 3] = 0xFF;
    }
    const size_t rowBytes = static_cast<size_t>((w + 31) / 32) * 4;
    const size_t maskRows = colour ? static_cast<size_t>(h) : static_cast<size_t>(h) * 2;
    if (icon->maskBits.size() < rowBytes * (colour ? h : 1)) {
        s_log.Normal("Failed to get mask bits for cursor image.  Error = %u", 87u);
        return CursorImagePixels{};
    }
    if (!colour) {
        const uint8_t* mask = icon->maskBits.data();
        const size_t have = icon->maskBits.size();
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const size_t andIndex = static_cast<size_t>(y) * rowBytes + x / 8;
                const size_t xorIndex = (static_cast<size_t>(y) + h) * rowBytes + x / 8;
                // Bytes the masks do not hold count as clear bits.
                const uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
                const bool a = andIndex < have && (mask[andIndex] & bit);
                const bool xr = xorIndex < have && xorIndex / rowBytes < maskRows && (mask[xorIndex] & bit);
                uint8_t* p = px.data() + (static_cast<size_t>(y) * w + x) * 4;
                if (a && !xr) {
                    p[3] = 0;
                } else if (a && xr) {
                    p[0] = p[1] = p[2] = p[3] = 0xFF;
                } else if (!a && xr) {
                    p[0] ^= 0xFF; p[1] ^= 0xFF; p[2] ^= 0xFF;
                }
            }
        }
    }
    out.bgra = std::move(px);
    return out;
}

// ------------------------------------------------------------------------------------------------------

std::recursive_mutex& Ivra_DuplicateDesktop::RegistryLock() {
    static std::recursive_mutex lock;
    return lock;
}

size_t Ivra_DuplicateDesktop::RegistrySize() {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    return Registry().size();
}

Ivra_DuplicateDesktop* Ivra_DuplicateDesktop::Acquire(int32_t outputIndex, int32_t adapterIndex) {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    auto& reg = Registry();
    const auto key = std::make_pair(outputIndex, adapterIndex);
    auto it = reg.find(key);
    if (it != reg.end()) {
        it->second->AddRef();
        return it->second;
    }
    auto* capturer = new Ivra_DuplicateDesktop(outputIndex, adapterIndex);
    capturer->AddRef();
    reg[key] = capturer;
    return capturer;
}

void Ivra_DuplicateDesktop::ReleaseShared() {
    Ivra_DuplicateDesktop* doomed = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(RegistryLock());
        auto& reg = Registry();
        auto it = reg.find(std::make_pair(m_outputIndex, m_adapterIndex));
        if (it == reg.end() || it->second != this) return;
        if (Release() == 0) {
            reg.erase(it);
            doomed = this;
        }
    }
    // Deleted outside the lock: the destructor waits for the capture thread, which may need the lock.
    delete doomed;
}

Ivra_DuplicateDesktop::Ivra_DuplicateDesktop(int32_t outputIndex, int32_t adapterIndex)
    : m_outputIndex(outputIndex),
      m_adapterIndex(adapterIndex),
      m_cursorRecord(std::make_unique<IddCursorInfo>()),
      m_notAllowedRecord(std::make_unique<IddCursorInfo>()) {}

Ivra_DuplicateDesktop::~Ivra_DuplicateDesktop() {
    m_running.store(false);
    m_wake.notify_all();
    // A cycle is bounded (the frame wait and one encode), so this waits for the thread to end, however
    // long that takes: the thread uses this object until its last line.
    while (m_thread.WaitForFinish(1000) == Platform::sync::kWaitTimeout)
        s_log.Normal("DXGI Capture thread did not stop in a timely manner.  Forcing termination.");
    ReleaseResources(true);
}

int32_t Ivra_DuplicateDesktop::AddRef() { return ++m_refCount; }
int32_t Ivra_DuplicateDesktop::Release() { return --m_refCount; }

bool Ivra_DuplicateDesktop::IsInitialized() {
    std::lock_guard<std::mutex> lock(m_duplicationLock);
    return m_duplication != nullptr;
}

OutputDesc Ivra_DuplicateDesktop::GetOutputDesc() {
    std::lock_guard<std::mutex> lock(m_duplicationLock);
    return m_outputDesc;
}

void Ivra_DuplicateDesktop::SetVideoPipeline(Ivra_VideoPipeline* pipeline) { m_pipeline = m_ownedPipeline = pipeline; }
void Ivra_DuplicateDesktop::SetEncoderPipeline(Ivra_EncoderPipeline* pipeline) {
    m_pipeline = pipeline;
    m_ownedPipeline = nullptr;
}

void Ivra_DuplicateDesktop::SetWindowAccessibleTest(std::function<bool(int32_t, int32_t)> test) {
    std::lock_guard<std::mutex> lock(g_windowTestLock);
    g_windowTest = std::move(test);
}

int64_t Ivra_DuplicateDesktop::MinimumFrameIntervalMs(int32_t frameRate) {
    if (frameRate < 1) return 0;
    return static_cast<int64_t>((1000 / frameRate) * 0.85);
}

bool Ivra_DuplicateDesktop::Initialize() {
    if (m_adapterIndex < 0) {
        s_log.Normal("Invalid GPU ID given!");
        return false;
    }
    if (m_outputIndex < 0) {
        s_log.Normal("Invalid Output/Source ID given!");
        return false;
    }
    // The pointer shown while the real one rests over a window that cannot be reached.
    m_notAllowedImage = CursorImageFromIcon(&NotAllowedIcon());
    *m_notAllowedRecord = IddCursorInfo{};
    if (!m_notAllowedImage.bgra.empty() && m_notAllowedImage.bgra.size() <= kCursorPixelBytes)
        std::memcpy(m_notAllowedRecord->pixels, m_notAllowedImage.bgra.data(), m_notAllowedImage.bgra.size());
    m_notAllowedRecord->shapeUpdated = 1;
    m_notAllowedRecord->shapeType = kCursorShapeColor;
    m_notAllowedRecord->width = m_notAllowedImage.width;
    m_notAllowedRecord->height = m_notAllowedImage.height;
    m_notAllowedRecord->pitch = m_notAllowedImage.width * 4;
    m_notAllowedRecord->hotSpotX = m_notAllowedImage.hotSpotX;
    m_notAllowedRecord->hotSpotY = m_notAllowedImage.hotSpotY;
    m_windowAccessible = true;

    FactoryPtr factory;
    HRESULT hr = CreateFactory(&factory);
    s_log.Normal("Trying Adapter Id [%d]", m_adapterIndex);
    AdapterPtr adapter;
    if (Failed(hr) || !factory || factory->EnumAdapters1(static_cast<uint32_t>(m_adapterIndex), &adapter) == DXGI_ERROR_NOT_FOUND) {
        s_log.Normal("Adapter is not valid!");
        m_lastError.store(Failed(hr) ? hr : DXGI_ERROR_NOT_FOUND);
        return false;
    }
    factory.reset();
    AdapterDesc ad;
    adapter->GetDesc1(&ad);
    s_log.Normal("DXGI Adapter Vendor id [%u]", ad.VendorId);
    s_log.Normal("DXGI Adapter Device id [%u]", ad.DeviceId);

    DevicePtr device;
    DeviceContextPtr context;
    hr = CreateDevice(adapter, &device, &context);
    if (hr != S_OK) {
        s_log.Normal("Failed to initialize DirectX device with error = [0x%X]", static_cast<unsigned>(hr));
        m_lastError.store(hr);
        ReleaseResources(false);
        return false;
    }
    s_log.Normal("Successfully initialized D3D11 device with Feature Level = [0x%04X]", 0xB100u);

    OutputDesc desc;
    hr = EnumOutputs(static_cast<uint32_t>(m_outputIndex), &desc);
    if (Failed(hr)) {
        s_log.Normal("pAdapter->EnumOutputs failed with error = [0x%X]", static_cast<unsigned>(hr));
        m_lastError.store(hr);
        ReleaseResources(false);
        return false;
    }
    s_log.Normal("Monitor Color Space Type = %d", static_cast<int>(desc.ColorSpace));
    s_log.Normal("Monitor Color Space Green [%f, %f]", desc.GreenPrimary[0], desc.GreenPrimary[1]);
    s_log.Normal("Monitor Color Space Luminance [%f to %f] Full = [%f]", desc.MinLuminance, desc.MaxLuminance,
                 desc.MaxFullFrameLuminance);
    s_log.Normal("Monitor Color Space Red [%f, %f]", desc.RedPrimary[0], desc.RedPrimary[1]);
    s_log.Normal("Monitor Color Space Blue [%f, %f]", desc.BluePrimary[0], desc.BluePrimary[1]);
    s_log.Normal("Monitor Color Space Green [%f, %f]", desc.GreenPrimary[0], desc.GreenPrimary[1]);

    std::vector<TextureFormat> formats;
    if (desc.ColorSpace == COLOR_SPACE_RGB_FULL_G2084_NONE_P2020) {
        m_hdrMonitor = true;
        s_log.Normal("Mirrored Monitor is set to HDR.");
        if (LoadToneMapShaders()) {
            m_toneMapActive = true;
            s_log.Normal("Using HDR to SDR shaders");
            formats = {TextureFormat::R16G16B16A16_FLOAT, TextureFormat::B8G8R8A8_UNORM};
        } else {
            m_toneMapActive = false;
            s_log.Normal("Mirrored Monitor is set to HDR but we are unable to load HDR to SDR shaders!");
            formats = {TextureFormat::B8G8R8A8_UNORM};
        }
    } else {
        m_hdrMonitor = m_toneMapActive = false;
        s_log.Normal("Mirrored Monitor is set to SDR");
        formats = {TextureFormat::B8G8R8A8_UNORM};
    }

    std::unique_ptr<OutputDuplication> dup;
    hr = DuplicateOutput(static_cast<uint32_t>(m_outputIndex), formats, &dup);
    if (Failed(hr)) {
        s_log.Normal("pDxgiOutput->DuplicateOutput1 failed with error = [0x%X]", static_cast<unsigned>(hr));
        if (hr == DXGI_ERROR_NOT_CURRENTLY_AVAILABLE)
            s_log.Normal("There is already the maximum number of applications using the Desktop Duplication API running!");
        else if (hr == E_ACCESSDENIED)
            s_log.Normal("DuplicateOutput failed because it appears the current user does not have access to the image.");
        else if (hr == DXGI_ERROR_UNSUPPORTED)
            s_log.Normal("DuplicateOutput failed because the output is not supported, this could mean a couple of things "
                         "but mostly that windows is overriding our selection!");
        m_lastError.store(hr);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_duplicationLock);
        m_device = device;
        m_context = context;
        m_outputDesc = desc;
        m_duplication = std::move(dup);
    }
    return true;
}

bool Ivra_DuplicateDesktop::UpdateToneMapConstants() {
    std::lock_guard<std::mutex> lock(m_toneMapLock);
    return true;  // the CPU tone map reads the constants directly
}

bool Ivra_DuplicateDesktop::LoadToneMapShaders() {
    if (!UpdateToneMapConstants()) {
        s_log.Normal("Unable to load data to the variable buffer!");
        return false;
    }
    // The tone map runs on the CPU; the two program files must still be beside the executable (and only
    // there), as the installation places them.
    const std::filesystem::path folder = ExecutableFolder();
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_regular_file(folder / "PassThroughVertexShader.cso", ec)) {
        s_log.Normal("Unable to load the Vertex shader %d", -1);
        return false;
    }
    if (!std::filesystem::is_regular_file(folder / "ToneMapPixelShader.cso", ec)) {
        s_log.Normal("Unable to load the Pixel shader %d", -1);
        return false;
    }
    return true;
}

void Ivra_DuplicateDesktop::ReleaseResources(bool deletePipeline) {
    {
        std::lock_guard<std::mutex> lock(m_duplicationLock);
        m_duplication.reset();
        m_device.reset();
        m_context.reset();
    }
    m_acquiredTexture.reset();
    m_lastImage.reset();
    m_outputTexture.reset();
    m_frameAcquired = false;
    if (deletePipeline) {
        delete m_ownedPipeline;
        m_ownedPipeline = nullptr;
        m_pipeline = nullptr;
    }
}

void Ivra_DuplicateDesktop::StartDXGICapture() {
    if (m_running.exchange(true)) return;
    if (m_thread.IsRunning()) return;
    m_thread.CreateThread([this] {
        DXGIUpdateLoop();
        m_running.store(false);
    });
}

void Ivra_DuplicateDesktop::StopDXGICapture() {
    if (m_refCount.load() > 1) return;
    m_running.store(false);
    m_wake.notify_all();
    if (m_thread.WaitForFinish(1000) == Platform::sync::kWaitTimeout)
        s_log.Normal("DXGI Capture thread did not stop in a timely manner.  Forcing termination.");
}

void Ivra_DuplicateDesktop::BackOff(int milliseconds) {
    std::unique_lock<std::mutex> lock(m_wakeLock);
    m_wake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !m_running.load(); });
}

void Ivra_DuplicateDesktop::DXGIUpdateLoop() {
    s_log.Normal("Beginning DXGI Desktop Duplication Capture Loop");
    Ivra::Video::RaiseFrameThreadPriority(s_log.Tag(), "DXGI Update Thread");
    while (m_running.load() && IsInitialized()) {
        m_lastError.store(0);
        if (GetPresentData()) continue;
        const HRESULT hr = m_lastError.load();
        if (IsCaptureLoss(hr)) {
            BackOff(25);
            if (!m_running.load()) break;
            s_log.Normal("Attempting to reinitialize DXGI Capture.");
            m_lastError.store(0);
            Reinitialize();
        } else if (hr != 0) {
            // Any other capture failure: wait a little instead of trying again at once.
            BackOff(25);
        }
    }
    s_log.Normal("Ending DXGI Desktop Duplication Capture Loop");
}

bool Ivra_DuplicateDesktop::DoneWithFrame() {
    if (!m_duplication) return false;
    if (m_frameAcquired) {
        const HRESULT hr = m_duplication->ReleaseFrame();
        if (Failed(hr)) {
            debug_print(L"DoneWithFrame", __LINE__, L"m_DesktopDuplication->ReleaseFrame() failed with hr = [0x%X]\n",
                        static_cast<unsigned>(hr));
            return false;
        }
        m_frameAcquired = false;
    }
    m_acquiredTexture.reset();
    return true;
}

bool Ivra_DuplicateDesktop::GetFrame(bool* timedOut, uint32_t timeoutMs) {
    DoneWithFrame();
    *timedOut = false;
    m_frameAcquired = false;
    m_frameInfo = FrameInfo{};
    const uint64_t cpu0 = GetThreadCpuTimeNs();
    const HRESULT hr = m_duplication->AcquireNextFrame(timeoutMs, &m_frameInfo, &m_acquiredTexture);
    m_captureCpuNs.fetch_add(GetThreadCpuTimeNs() - cpu0);
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) {
        *timedOut = true;
        return true;
    }
    if (Failed(hr)) {
        m_lastError.store(hr);
        s_log.Normal("m_DeskDuplication->AcquireNextFrame failed with error [0x%X]", static_cast<unsigned>(hr));
        return false;
    }
    m_frameAcquired = true;
    return true;
}

bool Ivra_DuplicateDesktop::EncodeAgain(uint64_t captureTime) {
    m_lastEncode = GetMonotonicTimeMs();
    if (!m_pipeline) return false;
    // An image skipped by pacing goes out now, so a still screen never keeps showing an older one.
    if (m_convertPending) {
        const Texture2DPtr& source = m_outputTexture ? m_outputTexture : m_lastImage;
        if (source && m_pipeline->ConvertFrame(source, nullptr)) m_convertPending = false;
    }
    return m_pipeline->EncodeFrame(captureTime);
}

void Ivra_DuplicateDesktop::ReportStateOnce(int32_t state) {
    if (state == m_reportedState) return;
    m_reportedState = state;
    if (state == 2 || !m_pipeline) return;
    const std::string name = WideToUtf8(m_pipeline->GetEncoderName());
    if (state == 0) {
        m_pipeline->ReportEncoderEvent(L"Reports 'NotReady'");
        s_log.Normal("Encoder %s - Reports 'NotReady'", name.c_str());
    } else if (state == 1) {
        m_pipeline->ReportEncoderEvent(L"Reports 'ReadyToProcess'");
        s_log.Normal("Encoder %s - Reports 'ReadyToProcess'", name.c_str());
    } else {
        m_pipeline->ReportEncoderEvent(L"Reports unknown state");
        s_log.Normal("Encoder %s - Reports unknown state", name.c_str());
    }
}

bool Ivra_DuplicateDesktop::GetPresentData() {
    if (!m_duplication) return false;
    // While a skipped image waits, the wait ends when pacing lets it go.
    uint32_t timeoutMs = 500;
    if (m_convertPending && m_pipeline) {
        const int64_t left = MinimumFrameIntervalMs(m_pipeline->GetFrameRate()) - (GetMonotonicTimeMs() - m_lastEncode);
        timeoutMs = static_cast<uint32_t>(std::clamp<int64_t>(left, 1, 500));
    }
    bool timedOut = false;
    const bool ok = GetFrame(&timedOut, timeoutMs);
    int64_t ageMs = 0;
    if (m_frameInfo.LastPresentTime != 0) ageMs = (NowNs() - m_frameInfo.LastPresentTime) / 1000000;
    const uint64_t captureTime = static_cast<uint64_t>(GetSystemTimeMs() - ageMs);
    const bool newImage =
        m_frameInfo.LastPresentTime != 0 || m_frameInfo.TotalMetadataBufferSize != 0 || m_frameInfo.AccumulatedFrames != 0;
    const bool mouseUpdated = m_frameInfo.LastMouseUpdateTime != 0;
    const bool shapeChanged = mouseUpdated && m_frameInfo.PointerShapeBufferSize != 0;
    if (mouseUpdated) {
        m_pointerX = m_frameInfo.Pointer.x;
        m_pointerY = m_frameInfo.Pointer.y;
        m_pointerVisible = m_frameInfo.Pointer.Visible;
    }
    // A failed acquisition ends the cycle first, so that the loop sees a lost output also on a still screen.
    if (!ok) {
        s_log.Detailed("GetPresentData returning early:  GetFrame return is %d, timeout is %d  Adapter = %d Output = %d",
                       ok ? 1 : 0, timedOut ? 1 : 0, m_adapterIndex, m_outputIndex);
        return false;
    }
    if (timedOut) return EncodeAgain(captureTime);
    if (!newImage && !m_drawCursorOnFrame.load() && GetMonotonicTimeMs() - m_lastEncode > 500) {
        HandleCursorUpdates(false, mouseUpdated, shapeChanged);
        return EncodeAgain(captureTime);
    }
    if (newImage) {
        if ((m_frameInfo.ProtectedContentMaskedOut != 0) != m_protectedContent) {
            s_log.Detailed(m_protectedContent ? "Protected content no longer present on frame."
                                              : "Protected content now present on frame.");
            m_protectedContent = m_frameInfo.ProtectedContentMaskedOut != 0;
        }
        if (m_acquiredTexture) m_lastImage = m_acquiredTexture;
    }
    if (!m_lastImage) return false;
    if (newImage && m_frameInfo.LastPresentTime != 0) {
        auto& stages = Ivra::Protocol::RDS::Ivra_FrameStages::Process();
        stages.Stamp(Ivra::Protocol::RDS::FrameStage::DamageSeen, captureTime, m_frameInfo.LastPresentTime / 1000);
        stages.Stamp(Ivra::Protocol::RDS::FrameStage::Captured, captureTime);
    }
    const bool drawCursor = m_drawCursorOnFrame.load() && m_pointerVisible != 0;
    const bool hdrImage = m_lastImage->Desc().Format == TextureFormat::R16G16B16A16_FLOAT;
    if (m_toneMapActive && !hdrImage && newImage) {
        m_toneMapActive = false;
        s_log.Normal("Disabling HDR to SDR code, got wrong format!");
        return false;
    }
    // The frame the pipeline converts: the captured image itself, or a copy when something is drawn on it.
    if (drawCursor || hdrImage) {
        const Texture2DDesc& src = m_lastImage->Desc();
        if (!m_outputTexture || m_outputTexture->Desc().Width != src.Width || m_outputTexture->Desc().Height != src.Height) {
            Texture2DDesc d;
            d.Width = src.Width;
            d.Height = src.Height;
            d.Format = TextureFormat::B8G8R8A8_UNORM;
            d.BindFlags = BIND_SHADER_RESOURCE | BIND_RENDER_TARGET;
            m_outputTexture.reset();
            if (!m_device || Failed(m_device->CreateTexture2D(d, nullptr, &m_outputTexture))) return false;
        }
        if (newImage || drawCursor) {
            if (hdrImage) {
                std::lock_guard<std::mutex> lock(m_toneMapLock);
                ToneMapCpu(m_lastImage, m_outputTexture, m_toneMapConstants);
            } else if (m_context) {
                m_context->CopyResource(m_outputTexture, m_lastImage);
            } else {
                return false;
            }
        }
    } else {
        m_outputTexture.reset();
    }
    HandleCursorUpdates(drawCursor, mouseUpdated, shapeChanged);

    if (!m_pipeline) return false;
    const int32_t state = m_pipeline->GetState();
    ReportStateOnce(state);
    if (state != 2) return false;
    const int64_t elapsed = GetMonotonicTimeMs() - m_lastEncode;
    if (!drawCursor && !newImage && elapsed <= 500) return true;
    if (elapsed < MinimumFrameIntervalMs(m_pipeline->GetFrameRate())) {
        m_convertPending = true;
        return true;
    }
    m_lastEncode = GetMonotonicTimeMs();
    const Texture2DPtr& source = m_outputTexture ? m_outputTexture : m_lastImage;
    if (!m_pipeline->ConvertFrame(source, nullptr)) return false;
    m_convertPending = false;
    return m_pipeline->EncodeFrame(captureTime);
}

void Ivra_DuplicateDesktop::HandleCursorUpdates(bool drawCursor, bool mouseUpdated, bool shapeChanged) {
    IddCursorInfo& rec = *m_cursorRecord;
    if (mouseUpdated) {
        rec.x = m_pointerX;
        rec.y = m_pointerY;
        rec.visible = static_cast<int32_t>(m_pointerVisible);
    }
    const int64_t now = GetMonotonicTimeMs();
    if (m_pointerShapeInfo.Type == POINTER_SHAPE_TYPE_MONOCHROME && !shapeChanged && !drawCursor &&
        now - m_lastCursorSend > m_cursorResendIntervalMs) {
        m_lastCursorSend = now;
        {
            std::lock_guard<std::mutex> lock(m_cursorLock);
            for (Ivra_ICursorPipeline* p : m_cursorPipelines) p->ProcessCursor(rec);
        }
        rec.shapeUpdated = 0;
    } else {
        rec.shapeUpdated = shapeChanged ? 1 : 0;
        if (shapeChanged && m_frameInfo.PointerShapeBufferSize != 0 && m_duplication) {
            PointerShapeInfo info;
            uint32_t required = 0;
            const HRESULT hr = m_duplication->GetFramePointerShape(kCursorPixelBytes, rec.pixels, &required, &info);
            if (Failed(hr)) {
                m_lastError.store(hr);
                s_log.Normal("m_DesktopDuplication->GetFramePointerShape failed with error [0x%X]", static_cast<unsigned>(hr));
                return;
            }
            m_pointerShapeInfo = info;
            if (info.Type == POINTER_SHAPE_TYPE_MONOCHROME) rec.shapeType = kCursorShapeMonochrome;
            else if (info.Type == POINTER_SHAPE_TYPE_COLOR) rec.shapeType = kCursorShapeColor;
            else if (info.Type == POINTER_SHAPE_TYPE_MASKED_COLOR) rec.shapeType = kCursorShapeMaskedColor;
            else debug_print(L"HandleCursorUpdates", __LINE__, L"Unsupported cursor type %d\n", static_cast<int>(info.Type));
            rec.width = static_cast<int32_t>(info.Width);
            rec.height = static_cast<int32_t>(info.Height);
            rec.pitch = static_cast<int32_t>(info.Pitch);
            rec.hotSpotX = info.HotSpotX;
            rec.hotSpotY = info.HotSpotY;
        }
    }
    bool blocked = false;
    bool resendReal = false;
    if (!Ivra_Process::IsUserSystem() && (mouseUpdated || shapeChanged)) {
        // The window under the pointer's hot spot, in desktop coordinates.
        const OutputDesc& d = m_outputDesc;
        const bool accessible = WindowAccessibleAt(d.DesktopCoordinates.left + rec.x + rec.hotSpotX,
                                                   d.DesktopCoordinates.top + rec.y + rec.hotSpotY);
        if (accessible == m_windowAccessible) {
            if (!accessible) {
                rec.shapeUpdated = 0;
                m_notAllowedRecord->shapeUpdated = 0;
                blocked = true;
            }
        } else if (accessible) {
            m_windowAccessible = true;
            rec.shapeUpdated = 1;
            resendReal = true;
        } else {
            m_windowAccessible = false;
            m_notAllowedRecord->shapeUpdated = 1;
            blocked = true;
        }
    }
    if (shapeChanged || mouseUpdated || resendReal || blocked) {
        if (m_pipeline) m_pipeline->SetCursorHidden(m_pointerVisible == 0 ? 1 : 0);
        if (blocked) {
            // Placed so that its own hot spot lies where the real pointer's hot spot is.
            m_notAllowedRecord->x = rec.x + rec.hotSpotX - m_notAllowedRecord->hotSpotX;
            m_notAllowedRecord->y = rec.y + rec.hotSpotY - m_notAllowedRecord->hotSpotY;
            m_notAllowedRecord->visible = rec.visible;
        }
        m_lastCursorSend = now;
        if (!drawCursor) {
            std::lock_guard<std::mutex> lock(m_cursorLock);
            for (Ivra_ICursorPipeline* p : m_cursorPipelines) p->ProcessCursor(blocked ? *m_notAllowedRecord : rec);
            return;
        }
    }
    if (drawCursor) DrawCursorOnFrame();
}

void Ivra_DuplicateDesktop::DrawCursorOnFrame() {
    if (!m_duplication || !m_outputTexture) return;
    const HRESULT hr = m_duplication->DrawPointer(m_outputTexture);
    if (Failed(hr)) {
        m_lastError.store(hr);
        s_log.Detailed("Failed to draw cursor on surface.  Error = %u", static_cast<unsigned>(hr));
    }
}

void Ivra_DuplicateDesktop::AddCursorPipeline(Ivra_ICursorPipeline* pipeline) {
    if (!pipeline) return;
    std::lock_guard<std::mutex> lock(m_cursorLock);
    m_cursorPipelines.insert(pipeline);
}

void Ivra_DuplicateDesktop::RemoveCursorPipeline(Ivra_ICursorPipeline* pipeline) {
    std::lock_guard<std::mutex> lock(m_cursorLock);
    m_cursorPipelines.erase(pipeline);
}

void Ivra_DuplicateDesktop::Reinitialize() {
    s_log.Normal("Reinitializing Desktop Duplication for Adapter ID = %d and Source ID = %d", m_adapterIndex,
                 m_outputIndex);
    // Owners initialise under the registry lock; so does this, so that the two never run at once.
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    ReleaseResources(false);
    if (m_pipeline) m_pipeline->RequestReconfigure();
    const bool ok = Initialize();
    if (ok && m_pipeline) {
        const OutputDesc d = GetOutputDesc();
        int32_t w = d.DesktopCoordinates.right - d.DesktopCoordinates.left;
        int32_t h = d.DesktopCoordinates.bottom - d.DesktopCoordinates.top;
        if (d.Rotation != ModeRotation::Identity && d.Rotation != ModeRotation::Rotate180) std::swap(w, h);
        m_pipeline->Configure(m_device, m_context, w, h, 0, 0);
    }
    m_convertPending = false;
    m_reportedState = -1;
}

}  // namespace Ivra::Video
