// A borderless, click-through, always-on-top overlay window with a thread of its own that paints, every
// 10 ms, a translucent background, an optional hatch, an optional border and a list of moving shapes.
#pragma once

#include "Platform/sync/sync.h"
#include "Platform/windows/windows.h"
#include "Subsystems/utility/Ivra_Thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Ivra::Utility::GDI {

using Color = Platform::windows::Color;

struct GDIRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// What a shape draws into: the canvas with the pen and brush currently selected into it.
struct GDIDeviceContext {
    explicit GDIDeviceContext(Platform::windows::Canvas& c) : canvas(c) {}
    Platform::windows::Canvas& canvas;
    std::optional<Platform::windows::Pen> pen = Platform::windows::Pen{Platform::windows::kPenSolid, 1, 0};
    std::optional<Platform::windows::Brush> brush = Platform::windows::Brush{false, 0, 0xFFFFFF};
};

class Ivra_GDIObject {
public:
    virtual ~Ivra_GDIObject();
    virtual void Draw(GDIDeviceContext& dc);
    virtual void Move(const GDIRect& bounds) = 0;
    virtual void SetFillColor(Color color);
    virtual void SetPen(int style, int width, Color color);
    virtual void DrawShape(GDIDeviceContext& dc) = 0;

    std::optional<Platform::windows::Pen> m_pen;
    std::optional<Platform::windows::Brush> m_brush;
    std::optional<Platform::windows::Pen> m_previousPen;
    std::optional<Platform::windows::Brush> m_previousBrush;
    int32_t m_velocityX = 0;
    int32_t m_velocityY = 0;
    int32_t m_penWidth = 0;
};

class Ivra_GDIPolygon : public Ivra_GDIObject {
public:
    explicit Ivra_GDIPolygon(const std::vector<Platform::windows::Point>& points);
    ~Ivra_GDIPolygon() override;
    void Move(const GDIRect& bounds) override;
    void DrawShape(GDIDeviceContext& dc) override;
    virtual void Rotate(double degrees);
    virtual void UpdateBounds();

    std::vector<Platform::windows::Point> m_points;
    GDIRect m_bounds;  // minimum x, minimum y, maximum x, maximum y
    bool m_rotateOnBounce = false;
};

class Ivra_GDITopMostWindow {
public:
    Ivra_GDITopMostWindow();
    virtual ~Ivra_GDITopMostWindow();
    Ivra_GDITopMostWindow(const Ivra_GDITopMostWindow&) = delete;
    Ivra_GDITopMostWindow& operator=(const Ivra_GDITopMostWindow&) = delete;

    // The window handle (the X window id) or 0.
    virtual uint32_t CreateAndShowWindow(int32_t x, int32_t y, int32_t width, int32_t height);
    virtual void Run();

    void SetBackgroundColor(Color color);
    void SetHatch(int hatchStyle, Color color);
    void SetBorder(int penStyle, int32_t width, Color color);
    void AddObject(Ivra_GDIObject* object);
    void ClearObjects();
    void Start(int32_t x, int32_t y, int32_t width, int32_t height);
    void Stop();

    // Window messages of the window procedure.
    enum Message : uint32_t { kCreate = 1, kClose = 0x10, kPaint = 0x0F, kEraseBackground = 0x14, kTimer = 0x113 };
    static int64_t WindowProcedure(uint32_t window, uint32_t message, Ivra_GDITopMostWindow* creating = nullptr);

    std::optional<Platform::windows::Brush> m_backgroundBrush;
    std::optional<Platform::windows::Brush> m_hatchBrush;
    std::optional<Platform::windows::Pen> m_borderPen;
    int32_t m_borderWidth = 0;
    uint8_t m_alpha = 0;

private:
    // For tests and benchmarks (tests/gdi_test_access.h): the window's id (0 when none), paints counted so
    // far, and one paint of the current state into a canvas as the window thread would paint it.
    friend struct GDITopMostWindowTestAccess;
    uint32_t WindowId() const;
    uint64_t PaintCount() const { return m_paintCount.load(); }
    void PaintInto(Platform::windows::Canvas& canvas);
    bool WaitForPaints(uint64_t count, uint32_t timeoutMs);

    int64_t ObjectProcedure(uint32_t message);
    void Paint();
    void OnTimer();

    mutable std::mutex m_windowMutex;  // guards the pointer; the window itself belongs to the window thread
    std::unique_ptr<Platform::windows::OverlayWindow> m_window;
    uint32_t m_windowId = 0;
    int32_t m_x = 0, m_y = 0, m_width = 0, m_height = 0;
    Ivra::Utility::Ivra_Thread m_thread{L"GDI Top Most Window Run Thread", 0};
    std::atomic<bool> m_run{false};
    std::vector<Ivra_GDIObject*> m_drawables;
    std::mutex m_drawablesMutex;
    std::wstring m_className;

    std::atomic<bool> m_timerActive{false};
    uint32_t m_stackingOrder = 0;
    Platform::sync::Event m_closeHandled{true, false};
    std::unique_ptr<Platform::windows::Canvas> m_canvas;
    std::atomic<uint64_t> m_paintCount{0};
    std::mutex m_paintMutex;
    std::condition_variable m_paintCv;
};

}  // namespace Ivra::Utility::GDI
