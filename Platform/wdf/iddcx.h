// The indirect-display framework of the driver host: the adapter, its monitors and their swap chains, as
// a display driver library calls them. A monitor is a RandR 1.5 monitor over an area of the X screen
// beyond the real outputs: its arrival grows the screen where the server allows (XRRSetScreenSize) and
// adds the monitor (XRRSetMonitor); its departure deletes it and gives the room back. A swap chain
// delivers the pixels of that area (XShm into the buffer, XDamage for the dirty rectangles, so an
// unchanged area gives no buffer) and the framework tracks the pointer over it (XFixes for the image,
// XInput2 motion for the position) for the hardware cursor.
//
// A helper process (ivra-display-guard, next to the driver library or named by IVRA_DISPLAY_GUARD)
// watches the host: when the host ends without deleting its monitors, it deletes them, shrinks the screen
// again and removes the shared objects it was told about, so nothing is left on the X server.
//
// Without an X display a monitor cannot arrive (STATUS_DEVICE_NOT_READY).
#pragma once

#include "Platform/sync/sync.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform::wdf {

using NTSTATUS = uint32_t;
using HRESULT = int32_t;
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = 0xC0000001u;
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = 0xC0000002u;
constexpr NTSTATUS STATUS_INVALID_PARAMETER = 0xC000000Du;
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = 0xC0000023u;
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = 0xC000009Au;
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = 0xC00000A3u;
constexpr NTSTATUS STATUS_GRAPHICS_NO_DISPLAY_MODE = 0xC01E0008u;  // no room for the monitor on the screen
inline bool Failed(int32_t hr) { return hr < 0; }
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_PENDING = static_cast<HRESULT>(0x8000000Au);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_ABANDONED = static_cast<HRESULT>(0x887A0026u);  // the swap chain is gone

struct Luid {
    uint32_t LowPart = 0;
    int32_t HighPart = 0;
    bool operator==(const Luid&) const = default;
};

struct Rational {
    uint32_t Numerator = 0, Denominator = 0;
};
struct VideoSignalInfo {
    uint64_t pixelRate = 0;
    Rational hSyncFreq, vSyncFreq;
    uint32_t activeWidth = 0, activeHeight = 0, totalWidth = 0, totalHeight = 0;
    uint32_t videoStandard = 0;
    uint32_t vSyncFreqDivider = 0;
    uint32_t scanLineOrdering = 0;  // 1 progressive
};
struct MonitorMode {
    uint32_t Size = 56;
    uint32_t Origin = 0;  // 1: from the driver
    VideoSignalInfo MonitorVideoSignalInfo;
};
struct TargetMode {
    uint32_t Size = 64;
    VideoSignalInfo TargetVideoSignalInfo;
    uint64_t RequiredBandwidth = 0;
};

struct EndPointVersion {
    uint32_t Size = 24, MajorVer = 0, MinorVer = 0, Build = 0, SKU = 0;
};
struct AdapterCaps {
    uint32_t Size = 88;
    uint32_t Flags = 0;
    uint64_t MaxDisplayPipelineRate = 0;
    uint32_t MaxMonitorsSupported = 0;
    struct {
        uint32_t Size = 56;
        uint32_t TransmissionType = 0;
        std::wstring FriendlyName, ModelName, ManufacturerName;
        const EndPointVersion* HardwareVersion = nullptr;
        const EndPointVersion* FirmwareVersion = nullptr;
        uint32_t GammaSupport = 0;
    } EndPointDiagnostics;
    uint32_t StaticDesktopReencodeFrameCount = 0;
};

struct MonitorInfo {
    uint32_t Size = 56;
    uint32_t MonitorType = 0;
    uint32_t ConnectorIndex = 0;
    struct {
        uint32_t Size = 24;
        uint32_t Type = 1;  // EDID
        uint32_t DataSize = 0;
        const uint8_t* pData = nullptr;
    } MonitorDescription;
    uint8_t MonitorContainerId[16] = {};
};

struct CursorCaps {
    uint32_t Size = 20;
    uint32_t ColorXorCursorSupport = 1;  // none
    bool AlphaCursorSupport = false;
    uint32_t MaxX = 0, MaxY = 0;
};
struct CursorShapeInfo {
    uint32_t ShapeId = 0;
    uint32_t CursorType = 0;  // 1 masked colour, 2 colour with alpha
    uint32_t Width = 0, Height = 0, Pitch = 0;
    int32_t XHot = 0, YHot = 0;
};
struct QueryCursorResult {
    bool IsCursorVisible = false;
    int32_t X = 0, Y = 0;
    bool CursorShapeChanged = false;
    Platform::wdf::CursorShapeInfo CursorShapeInfo;
};

struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
struct MoveRegion {
    int32_t sourceX = 0, sourceY = 0;
    Rect destination;
};

// One buffer of a swap chain, as an acquire hands it out: rows of pitch bytes, B8G8R8A8 (format 87).
struct Surface {
    uint32_t width = 0, height = 0, pitch = 0, format = 87;
    const uint8_t* bits = nullptr;
};
struct AcquiredBuffer {
    const Surface* surface = nullptr;
    uint32_t DirtyRectCount = 0;
    uint32_t MoveRegionCount = 0;
    uint64_t PresentationFrameNumber = 0;
};

// The device's graphics side that a swap chain is bound to (the render device's adapter).
struct RenderDeviceBinding {
    Luid adapterLuid;
};

class IddCxMonitor;
class IddCxSwapChain;
class IddCxAdapter;
using IddCxMonitorPtr = std::shared_ptr<IddCxMonitor>;
using IddCxSwapChainPtr = std::shared_ptr<IddCxSwapChain>;

// What the driver tells the framework when its device is added.
struct IddCxClientConfig {
    std::function<NTSTATUS(const MonitorInfo& description, uint32_t capacity, MonitorMode* modes, uint32_t* count,
                           uint32_t* preferred)>
        EvtIddCxParseMonitorDescription;
    std::function<void(IddCxAdapter* adapter, NTSTATUS status)> EvtIddCxAdapterInitFinished;
    std::function<NTSTATUS(IddCxAdapter* adapter)> EvtIddCxAdapterCommitModes;
    std::function<NTSTATUS(IddCxMonitor* monitor, uint32_t capacity, TargetMode* modes, uint32_t* count)>
        EvtIddCxMonitorQueryTargetModes;
    std::function<NTSTATUS(IddCxMonitor* monitor, IddCxSwapChainPtr swapChain, const Platform::sync::Event* newFrameEvent,
                           Luid renderAdapter)>
        EvtIddCxMonitorAssignSwapChain;
    std::function<NTSTATUS(IddCxMonitor* monitor)> EvtIddCxMonitorUnassignSwapChain;
};

// The framework's side of one adapter device.
class IddCxDevice {
public:
    // IddCxDeviceInitConfig: a config without the mode and swap-chain callbacks is refused.
    static NTSTATUS InitConfig(const IddCxClientConfig& config, std::shared_ptr<IddCxDevice>* out);
    const IddCxClientConfig& Config() const { return m_config; }

    // The X display of this device (DISPLAY when empty), and the user who may open its shared objects.
    std::string display;

private:
    IddCxClientConfig m_config;
};

class IddCxAdapter {
public:
    // IddCxAdapterInitAsync: the adapter of the device; the init-finished callback follows.
    static NTSTATUS InitAsync(const std::shared_ptr<IddCxDevice>& device, const AdapterCaps& caps,
                              std::shared_ptr<IddCxAdapter>* out);
    // IddCxAdapterSetRenderAdapter: the adapter on which the next swap chains are rendered.
    NTSTATUS SetRenderAdapter(Luid luid);
    Luid AdapterLuid() const { return m_luid; }
    Luid RenderLuid() const { return m_render; }
    const AdapterCaps& Caps() const { return m_caps; }
    const std::shared_ptr<IddCxDevice>& Device() const { return m_device; }
    void* context = nullptr;  // the driver's context

private:
    std::shared_ptr<IddCxDevice> m_device;
    AdapterCaps m_caps;
    Luid m_luid, m_render;
};

class IddCxMonitor {
public:
    ~IddCxMonitor();
    // IddCxMonitorCreate
    static NTSTATUS Create(const std::shared_ptr<IddCxAdapter>& adapter, const MonitorInfo& info, IddCxMonitorPtr* out);
    // IddCxMonitorArrival: the monitor's area is added to the X screen (in a GNOME Wayland session: the
    // compositor makes a virtual monitor, right of the others) and its first swap chain assigned.
    NTSTATUS Arrival(Luid* osAdapterLuid);
    // IddCxMonitorDeparture: the swap chain is abandoned and the monitor leaves the X screen (the compositor).
    void Departure();
    // IddCxMonitorSetupHardwareCursor: the event is set whenever the cursor over the monitor changes.
    NTSTATUS SetupHardwareCursor(const CursorCaps& caps, std::shared_ptr<const Platform::sync::Event> event);
    // IddCxMonitorQueryHardwareCursor: position relative to the monitor, visibility, and the shape (into
    // shapeBuffer, rows of Pitch bytes) when its id differs from lastShapeId.
    NTSTATUS QueryHardwareCursor(uint32_t lastShapeId, uint32_t shapeBufferSize, uint8_t* shapeBuffer,
                                 QueryCursorResult* out);

    const MonitorInfo& Info() const { return m_info; }
    // The monitor's place on the X screen (after arrival), and its RandR monitor name.
    Rect Area() const;
    std::string XMonitorName() const;
    bool HasArrived() const;
    void* context = nullptr;  // the driver's context

    struct State;

private:
    IddCxMonitor() = default;
    std::shared_ptr<IddCxAdapter> m_adapter;
    MonitorInfo m_info;
    std::vector<uint8_t> m_edid;
    std::shared_ptr<State> m_state;
};

class IddCxSwapChain {
public:
    ~IddCxSwapChain();
    // IddCxSwapChainSetDevice
    HRESULT SetDevice(const RenderDeviceBinding* device);
    // IddCxSwapChainReleaseAndAcquireBuffer: hands back the previous buffer and gives the next one;
    // E_PENDING when the area has not changed since, E_ABANDONED once the swap chain is gone.
    HRESULT ReleaseAndAcquireBuffer(AcquiredBuffer* out);
    // IddCxSwapChainGetDirtyRects / GetMoveRegions of the acquired buffer: up to capacity entries.
    HRESULT GetDirtyRects(uint32_t capacity, Rect* rects, uint32_t* count);
    HRESULT GetMoveRegions(uint32_t capacity, MoveRegion* regions, uint32_t* count);
    // IddCxSwapChainFinishedProcessingFrame
    HRESULT FinishedProcessingFrame();
    // WdfObjectDelete on the swap chain: it is abandoned, and its area stops being captured.
    void Delete();
    bool Abandoned() const;

    struct Impl;

private:
    friend class IddCxMonitor;
    IddCxSwapChain() = default;
    std::unique_ptr<Impl> m_impl;
};

// Tells the guard process about a shared object the driver created or removed, so that it is removed
// after a crash of the host ("+" on creation, "-" on removal).
void GuardSharedObject(const std::string& objectName, bool created);

}  // namespace Platform::wdf
