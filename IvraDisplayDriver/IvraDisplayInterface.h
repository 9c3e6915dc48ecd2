// The display driver's control interface as the main program and the driver both see it: the device
// interface, the control codes, the records (little-endian, fixed layouts), the statuses and the named
// objects that go with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace IvraDisplay {

inline constexpr const char* GUID_DEVINTERFACE_IVRA_DISPLAY = "{6982C881-5DF6-4F57-B807-808332DF2279}";
inline constexpr uint32_t kIddInterfaceVersion = 4;

constexpr uint32_t IddCtlCode(uint32_t function, uint32_t method) { return 0x220000u + function * 4 + method; }
constexpr uint32_t kMethodBuffered = 0;
constexpr uint32_t kMethodOutDirect = 2;

inline constexpr uint32_t IOCTL_IDD_INIT_CPU_COPY = IddCtlCode(0, kMethodBuffered);
inline constexpr uint32_t IOCTL_IDD_UNPLUG_MONITOR = IddCtlCode(1, kMethodBuffered);
inline constexpr uint32_t IOCTL_IDD_GET_FRAME_STATUS = IddCtlCode(2, kMethodBuffered);
inline constexpr uint32_t IOCTL_IDD_GET_FRAME_DATA = IddCtlCode(4, kMethodOutDirect);
inline constexpr uint32_t IOCTL_IDD_SET_FRAME_OPTION = IddCtlCode(5, kMethodBuffered);
inline constexpr uint32_t IOCTL_IDD_GET_SHARED_SURFACE = IddCtlCode(7, kMethodBuffered);
inline constexpr uint32_t IOCTL_IDD_RELEASE_FRAME_RESOURCES = IddCtlCode(8, kMethodBuffered);
inline constexpr uint32_t IOCTL_IDD_INIT_SHARED_SURFACE = IddCtlCode(9, kMethodBuffered);
inline constexpr uint32_t IOCTL_IDD_GET_VERSION = IddCtlCode(10, kMethodBuffered);
inline constexpr uint32_t IOCTL_IDD_SET_RENDER_ADAPTER = IddCtlCode(11, kMethodBuffered);
inline constexpr uint32_t IOCTL_IDD_ENABLE_HARDWARE_CURSOR = IddCtlCode(12, kMethodBuffered);
inline constexpr uint32_t IOCTL_IDD_QUERY_CURSOR = IddCtlCode(13, kMethodBuffered);
inline constexpr uint32_t IOCTL_IDD_SET_REENCODE_FRAME_COUNT = IddCtlCode(14, kMethodBuffered);
inline constexpr uint32_t IOCTL_IDD_PLUG_IN_MONITOR = IddCtlCode(15, kMethodBuffered);
inline constexpr uint32_t IOCTL_IDD_SET_MAX_MONITORS = IddCtlCode(16, kMethodBuffered);
inline constexpr uint32_t IOCTL_IDD_GET_MONITOR_TARGET = IddCtlCode(17, kMethodBuffered);
static_assert(IOCTL_IDD_GET_FRAME_DATA == 0x220012 && IOCTL_IDD_GET_SHARED_SURFACE == 0x22001C &&
              IOCTL_IDD_PLUG_IN_MONITOR == 0x22003C && IOCTL_IDD_GET_MONITOR_TARGET == 0x220044);

// Statuses the driver completes requests with.
inline constexpr uint32_t STATUS_SUCCESS = 0x00000000u;
inline constexpr uint32_t STATUS_INVALID_PARAMETER = 0xC000000Du;
inline constexpr uint32_t STATUS_INVALID_DEVICE_REQUEST = 0xC0000010u;
inline constexpr uint32_t STATUS_BUFFER_TOO_SMALL = 0xC0000023u;
inline constexpr uint32_t STATUS_DEVICE_NOT_READY = 0xC00000A3u;
inline constexpr uint32_t STATUS_NOT_SUPPORTED = 0xC00000BBu;
inline constexpr uint32_t STATUS_NOT_IMPLEMENTED = 0xC0000002u;

#pragma pack(push, 1)
struct IddScreenSize {
    uint32_t width;
    uint32_t height;
};
struct IddMonitorRequest {
    uint32_t version;  // callers write 1
    uint32_t monitorId;
};
struct IddPlugInRequest {
    uint32_t version;
    uint32_t monitorId;
    uint32_t width;
    uint32_t height;
};
struct IddFrameStatus {
    uint32_t flags;
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
};
struct IddRect {
    int32_t left, top, right, bottom;
};
struct IddMoveRegion {
    int32_t sourceX, sourceY;
    IddRect destination;
};
inline constexpr uint32_t kIddMaxRects = 100;
struct IddFrameHeader {
    uint32_t dirtyCount;
    IddRect dirty[kIddMaxRects];
    uint32_t moveCount;
    IddMoveRegion moves[kIddMaxRects];
};
struct IddSharedSurfaceInfo {
    uint32_t luidLowPart;
    int32_t luidHighPart;
    char name[50];
    uint8_t padding[2];
};
inline constexpr uint32_t kIddCursorShapeBytes = 256 * 256 * 4;
struct IddCursorInfo {
    int32_t x;
    int32_t y;
    uint32_t visible;
    uint32_t shapeUpdated;
    uint32_t shapeType;  // 1 masked colour, 2 colour with alpha, 3 monochrome
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    int32_t hotX;
    int32_t hotY;
    uint8_t shape[kIddCursorShapeBytes];
};
struct IddMonitorTarget {
    uint32_t reserved;
    uint32_t monitorId;
    uint32_t osLuidLowPart;
    int32_t osLuidHighPart;
};
#pragma pack(pop)
static_assert(sizeof(IddScreenSize) == 8 && sizeof(IddMonitorRequest) == 8 && sizeof(IddPlugInRequest) == 16);
static_assert(sizeof(IddFrameStatus) == 16 && sizeof(IddFrameHeader) == 4008);
static_assert(offsetof(IddFrameHeader, moveCount) == 1604 && offsetof(IddFrameHeader, moves) == 1608);
static_assert(sizeof(IddSharedSurfaceInfo) == 60 && offsetof(IddSharedSurfaceInfo, name) == 8);
static_assert(sizeof(IddCursorInfo) == 262184 && offsetof(IddCursorInfo, shape) == 40);
static_assert(sizeof(IddMonitorTarget) == 16);

// IddFrameStatus flags.
inline constexpr uint32_t kIddFrameAvailable = 0x1;
inline constexpr uint32_t kIddFrameStoppedOrBusy = 0x2;
inline constexpr uint32_t kIddFrameCopied = 0x4;

// Named objects: the per-monitor cursor event (the main program creates it before the plug-in) and
// the shared texture (the driver creates it; the record carries the name without the prefix).
inline constexpr const char* kHardwareMouseEventPrefix = "Global\\IvraHardwareMouseEvent";
inline constexpr const char* kSharedSurfacePrefix = "Global\\";
inline std::string HardwareMouseEventName(uint32_t monitorId) {
    return kHardwareMouseEventPrefix + std::to_string(monitorId);
}

}  // namespace IvraDisplay
