// The orientation cue of a virtual monitor: a translucent hatched band over the edge it shares with the
// nearest monitor, and an arrow that runs back and forth across that edge, shown for a while.
#pragma once

#include "Platform/sync/sync.h"
#include "Subsystems/utility/Ivra_GDITopMostWindow.h"
#include "Subsystems/utility/Ivra_Thread.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Ivra::Utility {

class Ivra_MonitorOrientationCueOverlay {
public:
    Ivra_MonitorOrientationCueOverlay();
    virtual ~Ivra_MonitorOrientationCueOverlay();
    Ivra_MonitorOrientationCueOverlay(const Ivra_MonitorOrientationCueOverlay&) = delete;
    Ivra_MonitorOrientationCueOverlay& operator=(const Ivra_MonitorOrientationCueOverlay&) = delete;

    bool Start(uint32_t timeoutMs, int32_t monitorId);

    GDI::Ivra_GDITopMostWindow m_arrowWindow;
    GDI::Ivra_GDITopMostWindow m_bandWindow;
    GDI::Color m_bandColor = 0x614D40;
    uint8_t m_bandAlpha = 128;
    GDI::Color m_hatchColor = 0xFFFFFF;
    GDI::Color m_borderColor = 0xFFFFFF;
    int32_t m_borderWidth = 4;
    std::vector<Platform::windows::Point> m_arrowShape{{0, 0}, {25, 50}, {0, 100}, {100, 50}};
    int32_t m_arrowSpeed = 15;
    int32_t m_bandWidth = 300;
    Platform::sync::Event m_terminateEvent{true, false};
    Ivra_Thread m_overlayThread{L"Monitor Orientation Cue Overlay Thread", 0};
    std::unique_ptr<GDI::Ivra_GDIPolygon> m_arrowPolygon;

private:
    // For tests (tests/gdi_test_access.h): whether the overlay thread still runs, and a wait for it to finish.
    friend struct OrientationCueOverlayTestAccess;
    bool IsShowing() const { return m_overlayThread.IsRunning(); }
    int32_t WaitForFinish(uint32_t timeoutMs) const { return m_overlayThread.WaitForFinish(timeoutMs); }

    void OverlayThread(uint32_t timeoutMs);
};

}  // namespace Ivra::Utility
