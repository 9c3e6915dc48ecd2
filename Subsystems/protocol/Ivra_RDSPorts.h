// What the stream protocol needs of the machine, as two ports that the room above implements and hands
// to every connection (and to the packet builders that ask) at construction:
//   - the display and the clock: monitors, the virtual display's scaling and orientation, wall and
//     monotonic time, and the DPI scaling the viewer asks for;
//   - the platform: the process identity, protected data, and the size of the screen.
// The ports outlive the objects that use them. A connection without one of them is refused when it is
// constructed (the log names the missing port); nothing answers a default in its place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ivra::Protocol::RDS {

// One monitor of the desktop: its device index and its rectangle.
struct IvraRDSMonitorRect {
    int32_t index = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// Scale range of a display, in percent.
struct IvraRDSDisplayScale {
    int32_t minimum = 100, maximum = 100, current = 100, recommended = 100;
};

class Ivra_RDPDisplayPort {
public:
    virtual ~Ivra_RDPDisplayPort() = default;
    // Number of active monitors.
    virtual int ActiveMonitorCount() = 0;
    // The scale range of the display of a monitor index; the minimum comes preset. False: no information.
    virtual bool DisplayConfigInfo(uint32_t monitorIndex, IvraRDSDisplayScale& scale) = 0;
    // Orientation (0 landscape, 1 portrait, 2 and 3 flipped) of a display by device name.
    virtual int DisplayOrientation(const std::wstring& deviceName) = 0;
    // Every monitor in the desktop's order.
    virtual std::vector<IvraRDSMonitorRect> MonitorRects() = 0;
    // Wall clock (ms since 1970) and monotonic clock (ms).
    virtual int64_t WallClockMs() = 0;
    virtual int64_t MonotonicClockMs() = 0;
    // Sets the DPI scaling (percent) of the display with a target id.
    virtual bool SetDisplayDpiScaling(uint32_t scale, uint32_t targetId) = 0;
};

class Ivra_RDSPlatformPort {
public:
    virtual ~Ivra_RDSPlatformPort() = default;
    // Whether the process runs as SYSTEM (key files then live in the program-data folder).
    virtual bool IsUserSystem() = 0;
    // Turns a stored Base64 text of protected bytes back into the plain text.
    virtual bool UnprotectString(const std::string& protectedBase64, std::string& plain) = 0;
    // The size of the primary screen in pixels (0 x 0 when there is none).
    virtual void GetScreenSize(int& width, int& height) = 0;
    // The largest mode of the primary display; false when there is none.
    virtual bool GetMaximumResolution(int& width, int& height) = 0;
    // Whether a host offers its viewers the mirroring of a virtual display (the account's policy turns it
    // off for every connection of the machine).
    virtual bool VirtualDisplayMirroringEnabled() = 0;
    virtual void SetVirtualDisplayMirroringEnabled(bool enabled) = 0;
};

// The two ports a stream connection is built with.
struct Ivra_RDSConnectionPorts {
    Ivra_RDPDisplayPort* display = nullptr;
    Ivra_RDSPlatformPort* platform = nullptr;
};

// The ports, when both are there. Otherwise logs "<user>: the <port> port is missing" for each missing one
// and throws std::invalid_argument naming them, so that the object asking is never built without them.
const Ivra_RDSConnectionPorts& RequireConnectionPorts(const Ivra_RDSConnectionPorts& ports, const char* user);
// The same for a user of the platform port alone.
Ivra_RDSPlatformPort& RequirePlatformPort(Ivra_RDSPlatformPort* platform, const char* user);

// The platform's answers that a caller of the ports gets with the defaults the protocol applies: the
// unprotected text is empty whenever unprotecting fails, and the screen is 0 x 0 until the port says more.
bool UnprotectStoredText(Ivra_RDSPlatformPort& platform, const std::string& protectedBase64, std::string& plain);
void ScreenSize(Ivra_RDSPlatformPort& platform, int& width, int& height);

}  // namespace Ivra::Protocol::RDS
