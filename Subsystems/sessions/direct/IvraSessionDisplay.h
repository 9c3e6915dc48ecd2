// What a device session needs of its display controller (the virtual monitor, its video pipeline and bit
// rate). The display controller implements it; tests and the direct-mode demo give their own.
#pragma once

#include "Subsystems/sessions/input/Ivra_InputInjectors.h"

#include <cstdint>

namespace Ivra::Video {
class Ivra_EncoderPipeline;
}

class IvraSessionDisplay {
public:
    virtual ~IvraSessionDisplay() = default;
    virtual bool isMirrored() = 0;
    virtual void changeBitrate(int32_t bitRate) = 0;
    // Width and height -1 when unknown.
    virtual void setNativeResolution(int32_t width, int32_t height, double scale) = 0;
    // False when the orientation could not be applied.
    virtual bool setDisplayOrientation(int32_t orientation) = 0;
    virtual void setStreamingEnabled(bool enabled) = 0;
    virtual void setHardwareCursorEnabled(bool enabled) = 0;
    virtual void startDisplay(bool restart) = 0;
    virtual void stopDisplay() = 0;
    virtual void forceMirror() = 0;
    virtual void forceUnmirror() = 0;
    virtual void restartEncoder() = 0;
    // False when the primary monitor's mode could not be changed (or the display does not mirror it).
    virtual bool setPrimaryMonitorResolutionToNative(bool native) = 0;
    // What the frame-to-desktop mapping reads, and the virtual-screen rectangle of the pen.
    virtual Ivra::Input::DirectDisplayView directDisplayView() = 0;
    virtual Ivra::Input::VirtualScreenRect virtualScreenRect() = 0;
    // The video pipeline of the monitor, or none.
    virtual Ivra::Video::Ivra_EncoderPipeline* videoPipeline() { return nullptr; }
    // The id the display configuration knows the virtual monitor by (its DPI steps are looked up with
    // it); 0 without one.
    virtual uint32_t virtualMonitorTargetId() { return 0; }
    // The desktop's resolution changed: the stream follows it.
    virtual void updateForResolutionChange() {}
};
