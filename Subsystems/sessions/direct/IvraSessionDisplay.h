// What a device session needs of its display controller (the virtual monitor, its video pipeline and bit
// rate). The display controller implements it; tests and the direct-mode demo give their own.
#pragma once

#include "Subsystems/sessions/input/Ivra_InputInjectors.h"

#include <cstdint>
#include <string>
#include <vector>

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

    // The user's choices for the connection's monitor. A display without a virtual monitor offers none:
    // no resolution choices and no scaling limits; its answers are false and the other calls do nothing.
    // The resolution choices (labels) and the settings key of this device's choice ("" none).
    virtual std::vector<std::wstring> resolutionOptions(std::string* key) {
        if (key) key->clear();
        return {};
    }
    // Stores the choice and applies it; returns once the monitor has its new mode.
    virtual void setResolutionIndex(int32_t index) { (void)index; }
    // The virtual monitor's refresh rate; false when nothing changed.
    virtual bool setRefreshRate(int32_t hz) {
        (void)hz;
        return false;
    }
    // The frame limiter of the monitor's reader (frames closer than 27 ms to the previous one skipped).
    virtual void setFrameLimiter(bool on) { (void)on; }
    // The encoder's quality index (0, 1, 2).
    virtual void setQualityIndex(int32_t index) { (void)index; }
    // The virtual monitor's DPI scaling in percent, and its lowest, highest, current and recommended steps.
    virtual bool setDpiScaling(int32_t percent) {
        (void)percent;
        return false;
    }
    virtual bool dpiLimits(int32_t& lowest, int32_t& highest, int32_t& current, int32_t& recommended) {
        (void)lowest, (void)highest, (void)current, (void)recommended;
        return false;
    }
    // The orientation cue over the virtual monitor; false when it cannot be shown.
    virtual bool showOrientationCue() { return false; }
};
