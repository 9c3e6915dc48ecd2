// What the desktop-duplication display manager needs of the session around it: the device session it
// streams to (made and ended by the session layer), the peer's capabilities, the main object's privacy
// flag and quality setting, and the session manager's count of host connections. The connection
// delegate implements it for its session; tests install a recording double.
#pragma once

#include <cstdint>

class IvraInstance;
namespace Ivra::Video {
class Ivra_VideoProgram;
class Ivra_VideoSession;
}  // namespace Ivra::Video

class Ivra_DisplaySessionServices {
public:
    virtual ~Ivra_DisplaySessionServices() = default;
    // A network session of this delegate (the remote-desktop constructor of the device session): the
    // video port the pipeline streams to, whose instance() is the device session; null when none could
    // be made. The port lives until destroyInstance of its instance.
    virtual Ivra::Video::Ivra_VideoSession* createNetworkSession() = 0;
    virtual void destroyInstance(IvraInstance* instance) = 0;
    // What the pipelines report to the program; null when the program gave none.
    virtual Ivra::Video::Ivra_VideoProgram* videoProgram() = 0;
    // The instance's paused flag, which the video pipeline reads before it sends a frame to it.
    virtual void setInstancePaused(IvraInstance* instance, bool paused) = 0;
    // The host connection announced that it takes the pointer as separate cursor packets.
    virtual bool peerSupportsCursorPackets() = 0;
    // The main object's privacy-mode flag.
    virtual bool privacyModeRequested() = 0;
    // The main store's "IvraQuality" (0 balanced, 1 speed, 2 quality).
    virtual int qualitySetting() = 0;
    // The session manager exists, and how many host connections it still holds.
    virtual bool sessionManagerExists() = 0;
    virtual int numberOfHostConnections() = 0;
    // Privacy mode of the desktop (the utility layer's by default).
    virtual bool enablePrivacyMode();
    virtual void disablePrivacyMode();
};
