#include "Subsystems/utility/Ivra_GDITopMostWindow.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_Time.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>

namespace Ivra::Utility::GDI {
namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_GDITopMostWindow"};
const Ivra::Logger::UnitLog s_polygonLog{L"Ivra_GDIPolygon"};
namespace pw = Platform::windows;

constexpr int kTimerPeriodMs = 10;
constexpr int kMessageWaitMs = 100;
constexpr uint32_t kStopWaitMs = 2000;

// The window procedure's map from window handle to its object.
std::mutex& MapMutex() {
    static std::mutex m;
    return m;
}
std::map<uint32_t, Ivra_GDITopMostWindow*>& WindowMap() {
    static std::map<uint32_t, Ivra_GDITopMostWindow*> map;
    return map;
}

}  // namespace

// Shapes -----------------------------------------------------------------------------------------------
Ivra_GDIObject::~Ivra_GDIObject() = default;

void Ivra_GDIObject::Draw(GDIDeviceContext& dc) {
    // Select the object's pen and brush (a missing one leaves the current selection), draw, restore.
    m_previousPen = dc.pen;
    m_previousBrush = dc.brush;
    if (m_pen) dc.pen = m_pen;
    if (m_brush) dc.brush = m_brush;
    DrawShape(dc);
    dc.pen = m_previousPen;
    dc.brush = m_previousBrush;
}

void Ivra_GDIObject::SetFillColor(Color color) { m_brush = pw::Brush{false, 0, color}; }

void Ivra_GDIObject::SetPen(int style, int width, Color color) {
    m_pen = pw::Pen{style, width, color};
    m_penWidth = width;
}

Ivra_GDIPolygon::Ivra_GDIPolygon(const std::vector<pw::Point>& points) : m_points(points) { UpdateBounds(); }
Ivra_GDIPolygon::~Ivra_GDIPolygon() = default;

void Ivra_GDIPolygon::DrawShape(GDIDeviceContext& dc) {
    // Clear the shape's previous position with the colour key.
    const pw::Brush black{false, 0, 0};
    const int grow = 2 * m_penWidth;
    dc.canvas.FillRect(m_bounds.left - m_velocityX - grow, m_bounds.top - m_velocityY - grow,
                       m_bounds.right - m_velocityX + grow, m_bounds.bottom - m_velocityY + grow, black);
    const pw::Pen* pen = dc.pen ? &*dc.pen : nullptr;
    const pw::Brush* brush = dc.brush ? &*dc.brush : nullptr;
    if (!dc.canvas.Polygon(m_points, pen, brush)) s_polygonLog.Normal(L"Error drawing Polygon (%d)", EINVAL);
}

void Ivra_GDIPolygon::Move(const GDIRect& rect) {
    for (pw::Point& p : m_points) {
        p.x += m_velocityX;
        p.y += m_velocityY;
    }
    UpdateBounds();
    bool bounced = false;
    if (!(rect.left < m_bounds.left) || !(m_bounds.right < rect.right)) {
        bounced = bounced || m_velocityX != 0;
        m_velocityX = -m_velocityX;
    }
    if (!(rect.top < m_bounds.top) || !(m_bounds.bottom < rect.bottom)) {
        bounced = bounced || m_velocityY != 0;
        m_velocityY = -m_velocityY;
    }
    if (bounced && m_rotateOnBounce) Rotate(180);
}

void Ivra_GDIPolygon::Rotate(double degrees) {
    const int32_t cx = m_bounds.left + (m_bounds.right - m_bounds.left) / 2;
    const int32_t cy = m_bounds.top + (m_bounds.bottom - m_bounds.top) / 2;
    const double a = degrees * 0.017453292519943295;
    const double c = std::cos(a), s = std::sin(a);
    for (pw::Point& p : m_points) {
        const double dx = p.x - cx, dy = p.y - cy;
        const int32_t nx = cx + static_cast<int32_t>(std::trunc(dx * c - dy * s));
        const int32_t ny = cy + static_cast<int32_t>(std::trunc(dy * c + dx * s));
        p.x = nx;
        p.y = ny;
    }
}

void Ivra_GDIPolygon::UpdateBounds() {
    if (m_points.empty()) return;
    m_bounds = GDIRect{m_points[0].x, m_points[0].y, m_points[0].x, m_points[0].y};
    for (const pw::Point& p : m_points) {
        m_bounds.left = std::min(m_bounds.left, p.x);
        m_bounds.top = std::min(m_bounds.top, p.y);
        m_bounds.right = std::max(m_bounds.right, p.x);
        m_bounds.bottom = std::max(m_bounds.bottom, p.y);
    }
}

// The window -----------------------------------------------------------------------------------------
Ivra_GDITopMostWindow::Ivra_GDITopMostWindow() = default;

Ivra_GDITopMostWindow::~Ivra_GDITopMostWindow() {
    ClearObjects();
    Stop();
    // The loop sees the cleared run flag within one message wait; the thread uses this object until then.
    m_thread.WaitForFinish(Platform::sync::kInfinite);
}

void Ivra_GDITopMostWindow::SetBackgroundColor(Color color) { m_backgroundBrush = pw::Brush{false, 0, color}; }

void Ivra_GDITopMostWindow::SetHatch(int hatchStyle, Color color) {
    m_hatchBrush = pw::Brush{true, hatchStyle, color};
}

void Ivra_GDITopMostWindow::SetBorder(int penStyle, int32_t width, Color color) {
    m_borderPen = pw::Pen{penStyle | pw::kPenGeometric, width, color};
    m_borderWidth = width;
}

void Ivra_GDITopMostWindow::AddObject(Ivra_GDIObject* object) {
    std::lock_guard<std::mutex> lock(m_drawablesMutex);
    m_drawables.push_back(object);
}

void Ivra_GDITopMostWindow::ClearObjects() {
    std::lock_guard<std::mutex> lock(m_drawablesMutex);
    m_drawables.clear();
}

void Ivra_GDITopMostWindow::Start(int32_t x, int32_t y, int32_t width, int32_t height) {
    s_log.Normal(L"Starting GDI Top-Most Window...");
    if (m_thread.IsRunning()) {
        s_log.Normal(L"Unable to start window because existing instance is already running.");
        return;
    }
    m_x = x;
    m_y = y;
    m_width = width;
    m_height = height;
    m_closeHandled.Reset();
    m_stackingOrder = pw::NextStackingOrder();  // a window started later lies above this one
    m_run.store(true);
    // Only Start sets the run flag: a Stop that comes before the thread runs must win.
    m_thread.CreateThread([this] { Run(); });
}

void Ivra_GDITopMostWindow::Stop() {
    bool hasWindow;
    {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        hasWindow = m_window != nullptr;
        if (hasWindow) {
            m_timerActive.store(false);
            m_window->Post(kClose);
        }
    }
    // A thread that has not made its window yet is told to stop as well, so it never outlives its object.
    if (!hasWindow && !m_thread.IsRunning()) return;
    if (hasWindow) m_closeHandled.Wait(kStopWaitMs);
    m_run.store(false);
    m_thread.WaitForFinish(kStopWaitMs);
    if (!m_thread.IsRunning()) {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        m_window.reset();
    }
    m_className.clear();
    m_windowId = 0;
}

uint32_t Ivra_GDITopMostWindow::CreateAndShowWindow(int32_t x, int32_t y, int32_t width, int32_t height) {
    s_log.Normal(L"Creating Window for GDI Drawing at position (%d, %d) with size %d x %d", x, y, width, height);
    m_className = FormatWideString(L"Ivra GDI Window %p", static_cast<void*>(this));
    pw::WindowOptions options;
    options.clickThrough = true;
    options.topMost = true;
    options.stackingOrder = m_stackingOrder;
    options.useAlpha = m_backgroundBrush.has_value() && m_alpha != 0;
    options.alpha = m_alpha;
    options.title = WideToUtf8(m_className);
    int error = 0;
    std::unique_ptr<pw::OverlayWindow> window = pw::OverlayWindow::Create(x, y, width, height, options, &error);
    if (!window) {
        s_log.Normal(L"CreateWindowEx failed with error %d", error);
        return 0;
    }
    const uint32_t id = window->Id();
    m_canvas = std::make_unique<pw::Canvas>(width, height);
    {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        m_window = std::move(window);
        m_windowId = id;
    }
    WindowProcedure(id, kCreate, this);
    Paint();
    {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        if (m_window) m_window->RaiseToTop();
    }
    return id;
}

void Ivra_GDITopMostWindow::Run() {
    if (!m_run.load()) return;  // stopped before the thread came to run
    const uint32_t id = CreateAndShowWindow(m_x, m_y, m_width, m_height);
    if (!id) {
        s_log.Normal(L"Unable to create Window, aborting...");
        return;
    }
    pw::OverlayWindow* window;
    {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        window = m_window.get();
    }
    auto nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimerPeriodMs);
    bool closed = false;
    while (m_run.load() && !closed) {
        int timeout = kMessageWaitMs;
        const auto now = std::chrono::steady_clock::now();
        if (m_timerActive.load()) {
            timeout = static_cast<int>(
                std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(nextTick - now).count()));
        }
        const int woke = window->Wait(timeout);
        if (woke < 0) break;
        bool handled = woke > 0;
        uint32_t message = 0;
        while (window->TakeMessage(message)) {
            WindowProcedure(id, message);
            if (message == kClose) closed = true;
        }
        if (closed) break;
        if (window->TakeExposed()) WindowProcedure(id, kPaint);
        if (m_timerActive.load() && std::chrono::steady_clock::now() >= nextTick) {
            nextTick += std::chrono::milliseconds(kTimerPeriodMs);
            if (nextTick < std::chrono::steady_clock::now()) {
                nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimerPeriodMs);
            }
            WindowProcedure(id, kTimer);
            handled = true;
        }
        // The timer's ticks count as messages: the loop leaves only when a wait without a timer stays empty.
        if (!handled && !m_timerActive.load()) break;
    }
    // The window belongs to this thread: it goes with it.
    {
        std::lock_guard<std::mutex> lock(MapMutex());
        WindowMap().erase(id);
    }
    {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        m_window.reset();
    }
    m_closeHandled.Set();
}

int64_t Ivra_GDITopMostWindow::WindowProcedure(uint32_t window, uint32_t message, Ivra_GDITopMostWindow* creating) {
    Ivra_GDITopMostWindow* object = nullptr;
    {
        std::lock_guard<std::mutex> lock(MapMutex());
        if (creating) WindowMap()[window] = creating;
        auto it = WindowMap().find(window);
        if (it != WindowMap().end()) object = it->second;
        if (message == kClose) WindowMap().erase(window);
    }
    return object ? object->ObjectProcedure(message) : 0;
}

int64_t Ivra_GDITopMostWindow::ObjectProcedure(uint32_t message) {
    switch (message) {
        case kCreate:
            m_timerActive.store(true);
            return 0;
        case kPaint:
            Paint();
            return 0;
        case kEraseBackground:
            return 1;
        case kTimer:
            OnTimer();
            return 0;
        case kClose:
            m_timerActive.store(false);
            return 0;
        default:
            return 0;
    }
}

void Ivra_GDITopMostWindow::PaintInto(pw::Canvas& canvas) {
    canvas.Clear(0);
    const pw::Pen defaultPen{pw::kPenSolid, 1, 0};
    if (m_backgroundBrush) canvas.Rectangle(0, 0, canvas.Width(), canvas.Height(), &defaultPen, &*m_backgroundBrush);
    if (m_hatchBrush) canvas.Rectangle(0, 0, canvas.Width(), canvas.Height(), &defaultPen, &*m_hatchBrush);
    if (m_borderPen) {
        const int32_t h = m_borderWidth / 2;
        const int32_t w = canvas.Width(), ht = canvas.Height();
        canvas.Polyline({{h, h}, {w - h, h}, {w - h, ht - h}, {h, ht - h}, {h, h}}, *m_borderPen);
    }
    if (m_run.load()) {
        GDIDeviceContext dc(canvas);
        std::lock_guard<std::mutex> lock(m_drawablesMutex);
        for (Ivra_GDIObject* object : m_drawables) object->Draw(dc);
    }
}

void Ivra_GDITopMostWindow::Paint() {
    pw::OverlayWindow* window;
    {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        window = m_window.get();
    }
    if (!window || !m_canvas) return;
    PaintInto(*m_canvas);
    window->Present(*m_canvas);
    m_paintCount.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(m_paintMutex);
    }
    m_paintCv.notify_all();
}

void Ivra_GDITopMostWindow::OnTimer() {
    const GDIRect client{0, 0, m_width, m_height};
    if (m_run.load()) {
        std::lock_guard<std::mutex> lock(m_drawablesMutex);
        for (Ivra_GDIObject* object : m_drawables) {
            if (object->m_velocityX != 0 || object->m_velocityY != 0) object->Move(client);
        }
    }
    Paint();
    std::lock_guard<std::mutex> lock(m_windowMutex);
    if (m_window) m_window->RaiseToTop();
}

uint32_t Ivra_GDITopMostWindow::WindowId() const {
    std::lock_guard<std::mutex> lock(m_windowMutex);
    return m_window ? m_window->Id() : 0;
}

bool Ivra_GDITopMostWindow::WaitForPaints(uint64_t count, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_paintMutex);
    return m_paintCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_paintCount.load() >= count; });
}

}  // namespace Ivra::Utility::GDI
