// Tests and benchmarks look at the overlay windows: their X window, their paints, and the orientation cue's
// thread.
#pragma once

#include "Subsystems/utility/Ivra_GDITopMostWindow.h"
#include "Subsystems/utility/Ivra_MonitorOrientationCueOverlay.h"

#include <cstdint>

namespace Ivra::Utility::GDI {

struct GDITopMostWindowTestAccess {
    // The window's id, 0 when none.
    static uint32_t WindowId(const Ivra_GDITopMostWindow& window) { return window.WindowId(); }
    // Paints counted so far, and a wait until there are that many.
    static uint64_t PaintCount(const Ivra_GDITopMostWindow& window) { return window.PaintCount(); }
    static bool WaitForPaints(Ivra_GDITopMostWindow& window, uint64_t count, uint32_t timeoutMs) {
        return window.WaitForPaints(count, timeoutMs);
    }
    // One paint of the current state into a canvas, as the window thread would paint it.
    static void PaintInto(Ivra_GDITopMostWindow& window, Platform::windows::Canvas& canvas) {
        window.PaintInto(canvas);
    }
};

}  // namespace Ivra::Utility::GDI

namespace Ivra::Utility {

struct OrientationCueOverlayTestAccess {
    // Whether the overlay thread still runs, and a wait for it to finish.
    static bool IsShowing(const Ivra_MonitorOrientationCueOverlay& overlay) { return overlay.IsShowing(); }
    static int32_t WaitForFinish(const Ivra_MonitorOrientationCueOverlay& overlay, uint32_t timeoutMs) {
        return overlay.WaitForFinish(timeoutMs);
    }
    // Ends the cue before its time.
    static void Terminate(Ivra_MonitorOrientationCueOverlay& overlay) { overlay.m_terminateEvent.Set(); }
};

}  // namespace Ivra::Utility
