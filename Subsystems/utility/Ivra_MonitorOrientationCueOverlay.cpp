#include "Subsystems/utility/Ivra_MonitorOrientationCueOverlay.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_MonitorUtil.h"

#include <chrono>
#include <thread>

namespace Ivra::Utility {
namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_MonitorOrientationCueOverlay"};
namespace pw = Platform::windows;

constexpr uint32_t kDestructorWaitMs = 2000;
constexpr int kArrowPenStyle = 7;
constexpr int32_t kArrowPenWidth = 8;
constexpr GDI::Color kArrowFill = 0x010101;

}  // namespace

Ivra_MonitorOrientationCueOverlay::Ivra_MonitorOrientationCueOverlay() = default;

Ivra_MonitorOrientationCueOverlay::~Ivra_MonitorOrientationCueOverlay() {
    m_terminateEvent.Set();
    if (m_overlayThread.WaitForFinish(kDestructorWaitMs) == Platform::sync::kWaitTimeout) {
        // The thread still stops the windows (each stop is bounded); it must not outlive the members it uses.
        m_overlayThread.WaitForFinish(4 * kDestructorWaitMs);
    }
}

bool Ivra_MonitorOrientationCueOverlay::Start(uint32_t timeoutMs, int32_t monitorId) {
    if (m_overlayThread.IsRunning()) {
        s_log.Normal(L"Start Monitor Overlay ignored because the last overlay call is still in progress");
        return true;
    }
    s_log.Normal(L"Starting Monitor Orientation Cue Overlay");
    DisplayDeviceInfo nearest, ivra;
    int relationship = 0;
    if (!Ivra_MonitorUtil::FindClosestMonitorToIvraDisplay(nearest, ivra, relationship, monitorId)) {
        s_log.Normal(L"ERROR - Unable to get Ivra Monitor information for Monitor Orientation Cue!");
        return false;
    }
    const std::wstring description = Ivra_MonitorUtil::DescribeDisplayDevice(nearest);
    s_log.Normal(L"Closest Monitor to the Ivra Monitor = [%ls]", description.c_str());
    s_log.Normal(L"Relationship to Ivra Monitor = [%d]", relationship);
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    // Monitors that touch only at a corner share a single point: nothing to show there either.
    if (!Ivra_MonitorUtil::GetSharedEdge(nearest, ivra, x1, y1, x2, y2) || (x1 == x2 && y1 == y2)) {
        s_log.Normal(L"ERROR - Unable to find a shared edge between the two monitors!");
        return false;
    }
    s_log.Normal(L"Shared Edge is (%d, %d) to (%d, %d)", x1, y1, x2, y2);

    const bool verticalEdge = relationship == kMonitorToTheLeft || relationship == kMonitorToTheRight;
    const int32_t half = m_bandWidth / 2;
    GDI::GDIRect band{x1, y1, x2, y2};
    if (verticalEdge) {
        band.left -= half;
        band.right += half;
    } else {
        band.top -= half;
        band.bottom += half;
    }
    m_bandWindow.m_alpha = m_bandAlpha;
    m_bandWindow.SetBackgroundColor(m_bandColor);
    m_bandWindow.SetHatch(pw::kHatchBackwardDiagonal, m_hatchColor);
    m_bandWindow.SetBorder(pw::kPenDash, m_borderWidth, m_borderColor);
    m_bandWindow.Start(band.left, band.top, band.right - band.left, band.bottom - band.top);

    GDI::GDIRect arrow = band;
    const int32_t extra = 3 * half;
    if (verticalEdge) {
        arrow.left -= extra;
        arrow.right += extra;
    } else {
        arrow.top -= extra;
        arrow.bottom += extra;
    }
    const int32_t width = arrow.right - arrow.left;
    const int32_t height = arrow.bottom - arrow.top;
    std::vector<pw::Point> points;
    for (const pw::Point& p : m_arrowShape) points.push_back({width / 2 + p.x - 50, height / 2 + p.y - 50});
    m_arrowPolygon = std::make_unique<GDI::Ivra_GDIPolygon>(points);
    m_arrowPolygon->SetPen(kArrowPenStyle, kArrowPenWidth, 0xFFFFFF);
    m_arrowPolygon->SetFillColor(kArrowFill);
    m_arrowPolygon->m_velocityX = verticalEdge ? m_arrowSpeed : 0;
    m_arrowPolygon->m_velocityY = verticalEdge ? 0 : m_arrowSpeed;
    m_arrowPolygon->m_rotateOnBounce = true;
    m_arrowWindow.AddObject(m_arrowPolygon.get());
    if (!verticalEdge) m_arrowPolygon->Rotate(90);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_arrowWindow.Start(arrow.left, arrow.top, width, height);

    m_terminateEvent.Reset();
    if (!m_overlayThread.IsRunning()) {
        m_overlayThread.CreateThread([this, timeoutMs] { OverlayThread(timeoutMs); });
    }
    return true;
}

void Ivra_MonitorOrientationCueOverlay::OverlayThread(uint32_t timeoutMs) {
    s_log.Normal(L"Waiting for timeout or terminate signal to close overlays...");
    if (m_terminateEvent.Wait(timeoutMs) == Platform::sync::kWaitObject0) {
        s_log.Normal(L"Overlay Stopped by Terminate Event");
    } else {
        s_log.Normal(L"Overlay Stopped by Timeout");
    }
    m_arrowWindow.Stop();
    m_bandWindow.Stop();
    m_arrowWindow.ClearObjects();
    m_bandWindow.ClearObjects();
    m_arrowPolygon.reset();
}

}  // namespace Ivra::Utility
