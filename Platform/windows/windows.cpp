#include "Platform/windows/windows.h"
#include "Platform/x11/x11.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <chrono>
#include <thread>

namespace Platform::windows {
namespace {

constexpr const char* kExcludedAtom = "_IVRA_EXCLUDE_FROM_CAPTURE";
constexpr const char* kBandAtom = "_IVRA_Z_BAND";
constexpr const char* kTopMostAtom = "_IVRA_TOPMOST";

// The value of a 32-bit cardinal property, 0 when absent.
unsigned long Cardinal(Display* d, Window w, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int s = XGetWindowProperty(d, w, property, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data);
    const unsigned long value =
        s == Success && type == XA_CARDINAL && items == 1 && data ? *reinterpret_cast<unsigned long*>(data) : 0;
    if (data) XFree(data);
    return value;
}
bool HasCardinal(Display* d, Window w, Atom property) { return Cardinal(d, w, property) != 0; }

// Dash patterns in units of the pen width: on, off, on, off, ...
const std::vector<int>& DashPattern(int style) {
    static const std::vector<int> solid{};
    static const std::vector<int> dash{3, 1};
    static const std::vector<int> dot{1, 1};
    static const std::vector<int> dashDot{3, 1, 1, 1};
    static const std::vector<int> dashDotDot{3, 1, 1, 1, 1, 1};
    switch (style & kPenStyleMask) {
        case kPenDash: return dash;
        case kPenDot: return dot;
        case kPenDashDot: return dashDot;
        case kPenDashDotDot: return dashDotDot;
        default: return solid;
    }
}

}  // namespace

uint32_t ToRgb(Color c) {
    return (static_cast<uint32_t>(RedOf(c)) << 16) | (static_cast<uint32_t>(GreenOf(c)) << 8) | BlueOf(c);
}

// Canvas ---------------------------------------------------------------------------------------------
Canvas::Canvas(int width, int height)
    : m_width(std::max(width, 0)), m_height(std::max(height, 0)),
      m_pixels(static_cast<size_t>(m_width) * static_cast<size_t>(m_height), 0) {}

uint32_t Canvas::Pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return 0;
    return m_pixels[static_cast<size_t>(y) * m_width + x];
}

void Canvas::Put(int x, int y, uint32_t rgb) {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return;
    m_pixels[static_cast<size_t>(y) * m_width + x] = rgb;
}

void Canvas::Clear(Color color) { std::fill(m_pixels.begin(), m_pixels.end(), ToRgb(color)); }

bool Canvas::HatchHit(int style, int x, int y) const {
    const int fx = ((x % 8) + 8) % 8;
    const int fy = ((y % 8) + 8) % 8;
    const bool horizontal = fy == 0;
    const bool vertical = fx == 0;
    const bool forward = fx == fy;            // "\"
    const bool backward = (fx + fy) % 8 == 7;  // "/"
    switch (style) {
        case kHatchHorizontal: return horizontal;
        case kHatchVertical: return vertical;
        case kHatchForwardDiagonal: return forward;
        case kHatchBackwardDiagonal: return backward;
        case kHatchCross: return horizontal || vertical;
        case kHatchDiagonalCross: return forward || backward;
        default: return false;
    }
}

void Canvas::FillRect(int left, int top, int right, int bottom, const Brush& brush) {
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, m_width);
    bottom = std::min(bottom, m_height);
    const uint32_t rgb = ToRgb(brush.color);
    for (int y = top; y < bottom; ++y) {
        uint32_t* row = &m_pixels[static_cast<size_t>(y) * m_width];
        if (!brush.hatched) {
            std::fill(row + left, row + right, rgb);
            continue;
        }
        // The hatch lines of a row: every 8th pixel from a phase that depends on the row, or the whole row.
        const int fy = ((y % 8) + 8) % 8;
        const int style = brush.hatchStyle;
        if ((style == kHatchHorizontal || style == kHatchCross) && fy == 0) {
            std::fill(row + left, row + right, rgb);
            continue;
        }
        int phases[2];
        int count = 0;
        if (style == kHatchVertical || style == kHatchCross) phases[count++] = 0;
        if (style == kHatchForwardDiagonal || style == kHatchDiagonalCross) phases[count++] = fy;
        if (style == kHatchBackwardDiagonal || style == kHatchDiagonalCross) phases[count++] = (7 - fy + 8) % 8;
        for (int k = 0; k < count; ++k) {
            int x = left + ((phases[k] - left % 8) + 16) % 8;
            for (; x < right; x += 8) row[x] = rgb;
        }
    }
}

void Canvas::Rectangle(int left, int top, int right, int bottom, const Pen* pen, const Brush* brush) {
    if (brush) FillRect(left + 1, top + 1, right - 1, bottom - 1, *brush);
    if (pen && (pen->style & kPenStyleMask) != kPenNull) {
        Polyline({{left, top}, {right - 1, top}, {right - 1, bottom - 1}, {left, bottom - 1}, {left, top}}, *pen);
    }
}

void Canvas::Stamp(int cx, int cy, int width, bool horizontal, uint32_t rgb) {
    // A strip across the line's direction, so dash ends stay flat and gaps stay open.
    if (width <= 1) {
        Put(cx, cy, rgb);
        return;
    }
    const int lo = -(width / 2);
    for (int k = lo; k < lo + width; ++k) {
        if (horizontal) Put(cx, cy + k, rgb);
        else Put(cx + k, cy, rgb);
    }
}

void Canvas::Polyline(const std::vector<Point>& points, const Pen& pen) {
    if ((pen.style & kPenStyleMask) == kPenNull || points.size() < 2) return;
    const uint32_t rgb = ToRgb(pen.color);
    const int width = std::max(pen.width, 1);
    const std::vector<int>& pattern = DashPattern(pen.style);
    int patternIndex = 0;
    int remaining = pattern.empty() ? 0 : pattern[0] * width;
    for (size_t i = 1; i < points.size(); ++i) {
        int x0 = points[i - 1].x, y0 = points[i - 1].y;
        const int x1 = points[i].x, y1 = points[i].y;
        const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
        const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
        int err = dx + dy;
        const bool horizontal = dx >= -dy;
        while (true) {
            const bool on = pattern.empty() || patternIndex % 2 == 0;
            if (on) Stamp(x0, y0, width, horizontal, rgb);
            if (!pattern.empty() && --remaining <= 0) {
                patternIndex = (patternIndex + 1) % static_cast<int>(pattern.size());
                remaining = pattern[patternIndex] * width;
            }
            if (x0 == x1 && y0 == y1) break;
            const int e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                x0 += sx;
            }
            if (e2 <= dx) {
                err += dx;
                y0 += sy;
            }
        }
    }
}

bool Canvas::Polygon(const std::vector<Point>& points, const Pen* pen, const Brush* brush) {
    if (points.size() < 2) return false;
    if (brush) {
        int minY = points[0].y, maxY = points[0].y;
        for (const Point& p : points) {
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
        minY = std::max(minY, 0);
        maxY = std::min(maxY, m_height - 1);
        std::vector<double> crossings;
        const uint32_t rgb = ToRgb(brush->color);
        for (int y = minY; y <= maxY; ++y) {
            const double sy = y + 0.5;
            crossings.clear();
            for (size_t i = 0; i < points.size(); ++i) {
                const Point& a = points[i];
                const Point& b = points[(i + 1) % points.size()];
                if ((a.y <= sy && b.y > sy) || (b.y <= sy && a.y > sy)) {
                    crossings.push_back(a.x + (sy - a.y) * (b.x - a.x) / static_cast<double>(b.y - a.y));
                }
            }
            std::sort(crossings.begin(), crossings.end());
            for (size_t k = 0; k + 1 < crossings.size(); k += 2) {
                const int from = static_cast<int>(std::ceil(crossings[k] - 0.5));
                const int to = static_cast<int>(std::ceil(crossings[k + 1] - 0.5));
                for (int x = std::max(from, 0); x < std::min(to, m_width); ++x) {
                    if (!brush->hatched || HatchHit(brush->hatchStyle, x, y)) {
                        m_pixels[static_cast<size_t>(y) * m_width + x] = rgb;
                    }
                }
            }
        }
    }
    if (pen) {
        std::vector<Point> closed = points;
        closed.push_back(points.front());
        Polyline(closed, *pen);
    }
    return true;
}

// Overlay windows --------------------------------------------------------------------------------------
struct OverlayWindow::Queue {
    std::mutex mutex;
    std::deque<uint32_t> messages;
};

std::unique_ptr<OverlayWindow> OverlayWindow::Create(int x, int y, int width, int height,
                                                     const WindowOptions& options, int* error) {
    Platform::x11::InitThreads();
    if (error) *error = 0;
    if (width <= 0 || height <= 0) {
        if (error) *error = BadValue;
        return nullptr;
    }
    Display* d = Platform::x11::OpenDisplay();
    if (!d) {
        if (error) *error = -1;
        return nullptr;
    }
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    // With a compositing manager the window gets a 32-bit ARGB visual and is blended with its alpha. Without
    // one nothing can blend it, so it uses the screen's own visual and shows its colours at their alpha over
    // black; the colour key is cut out of its shape either way.
    XVisualInfo vi{};
    bool argb = IsCompositionEnabled() && XMatchVisualInfo(d, screen, 32, TrueColor, &vi);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixmap = None;  // exposed parts keep what they showed until the next paint
    attrs.border_pixel = 0;
    attrs.event_mask = ExposureMask | StructureNotifyMask;
    unsigned long mask = CWOverrideRedirect | CWBackPixmap | CWBorderPixel | CWEventMask;
    Visual* visual = DefaultVisual(d, screen);
    int depth = DefaultDepth(d, screen);
    if (argb) {
        attrs.colormap = XCreateColormap(d, root, vi.visual, AllocNone);
        mask |= CWColormap;
        visual = vi.visual;
        depth = 32;
    }
    const Window w = XCreateWindow(d, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                   depth, InputOutput, visual, mask, &attrs);
    if (!w) {
        Platform::x11::CloseDisplay(d);
        if (error) *error = BadAlloc;
        return nullptr;
    }
    if (!options.title.empty()) XStoreName(d, w, options.title.c_str());
    if (options.clickThrough) {
        int eventBase = 0, errorBase = 0;
        if (XFixesQueryExtension(d, &eventBase, &errorBase)) {
            XserverRegion region = XFixesCreateRegion(d, nullptr, 0);
            XFixesSetWindowShapeRegion(d, w, ShapeInput, 0, 0, region);
            XFixesDestroyRegion(d, region);
        }
    }
    if (options.excludeFromCapture) {
        const long value = options.displayAffinity ? static_cast<long>(options.displayAffinity) : 1;
        XChangeProperty(d, w, XInternAtom(d, kExcludedAtom, False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    }
    if (options.band) {
        const long band = options.band;
        XChangeProperty(d, w, XInternAtom(d, kBandAtom, False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&band), 1);
    }
    if (options.topMost) {
        const long one = options.stackingOrder ? options.stackingOrder : NextStackingOrder();
        XChangeProperty(d, w, XInternAtom(d, kTopMostAtom, False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&one), 1);
        const Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&above), 1);
    }
    if (options.hidden) XShapeCombineRectangles(d, w, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, YXBanded);
    XMapRaised(d, w);
    XFlush(d);

    std::unique_ptr<OverlayWindow> window(new OverlayWindow());
    window->m_display = d;
    window->m_window = static_cast<uint32_t>(w);
    window->m_gc = XCreateGC(d, w, 0, nullptr);
    window->m_x = x;
    window->m_y = y;
    window->m_width = width;
    window->m_height = height;
    window->m_useAlpha = options.useAlpha;
    window->m_alpha = options.alpha;
    window->m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    window->m_queue = std::make_unique<Queue>();
    return window;
}

OverlayWindow::~OverlayWindow() {
    Display* d = static_cast<Display*>(m_display);
    if (d && !Platform::x11::IsDead(d)) {
        if (m_gc) XFreeGC(d, static_cast<GC>(m_gc));
        XDestroyWindow(d, m_window);
        XSync(d, False);
    }
    Platform::x11::CloseDisplay(d);
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void OverlayWindow::SetAlpha(bool useAlpha, uint8_t alpha) {
    m_useAlpha = useAlpha;
    m_alpha = alpha;
}

void OverlayWindow::Present(const Canvas& canvas) {
    Display* d = static_cast<Display*>(m_display);
    const int w = std::min(canvas.Width(), m_width);
    const int h = std::min(canvas.Height(), m_height);
    if (w <= 0 || h <= 0) return;
    const size_t size = static_cast<size_t>(w) * h;
    const bool full = m_previous.size() != size || m_presentedAlpha != (m_useAlpha ? m_alpha : 255);
    if (full) {
        m_previous.assign(size, 0);
        m_argb.assign(size, 0);
        m_rowRuns.assign(static_cast<size_t>(h), {});
    }
    // Only the rows and columns that changed since the last paint are converted and sent.
    const std::vector<uint32_t>& src = canvas.Pixels();
    int top = h, bottom = -1, left = w, right = -1;
    bool shapeChanged = !m_shapeSet;
    for (int y = 0; y < h; ++y) {
        const uint32_t* in = &src[static_cast<size_t>(y) * canvas.Width()];
        uint32_t* prev = &m_previous[static_cast<size_t>(y) * w];
        if (!full && std::memcmp(in, prev, static_cast<size_t>(w) * 4) == 0) continue;
        int x0 = 0, x1 = w - 1;
        if (!full) {
            while (in[x0] == prev[x0]) ++x0;
            while (in[x1] == prev[x1]) --x1;
        }
        top = std::min(top, y);
        bottom = y;
        left = std::min(left, x0);
        right = std::max(right, x1);
        std::memcpy(prev, in, static_cast<size_t>(w) * 4);
        std::vector<int16_t> runs;
        int x = 0;
        while (x < w) {
            while (x < w && in[x] == 0) ++x;
            const int start = x;
            while (x < w && in[x] != 0) ++x;
            if (x > start) {
                runs.push_back(static_cast<int16_t>(start));
                runs.push_back(static_cast<int16_t>(x - start));
            }
        }
        if (runs != m_rowRuns[y]) {
            m_rowRuns[y] = std::move(runs);
            shapeChanged = true;
        }
    }
    if (bottom < 0 && !shapeChanged) return;  // nothing changed
    const uint32_t a = m_useAlpha ? m_alpha : 255;
    m_presentedAlpha = a;
    for (int y = top; y <= bottom; ++y) {
        const uint32_t* in = &m_previous[static_cast<size_t>(y) * w];
        uint32_t* out = &m_argb[static_cast<size_t>(y) * w];
        for (int x = left; x <= right; ++x) {
            const uint32_t p = in[x];
            if (p == 0) {
                out[x] = 0;  // the colour key
                continue;
            }
            // Premultiplied ARGB, as a 32-bit visual expects (a 24-bit visual ignores the alpha byte).
            const uint32_t r = ((p >> 16) & 0xFF) * a / 255;
            const uint32_t g = ((p >> 8) & 0xFF) * a / 255;
            const uint32_t b = (p & 0xFF) * a / 255;
            out[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    if (shapeChanged) UpdateShape();  // the new shape first, so no part of it shows stale pixels
    if (bottom >= 0) {
        XWindowAttributes wa;
        XGetWindowAttributes(d, m_window, &wa);
        XImage* image = XCreateImage(d, wa.visual, static_cast<unsigned>(wa.depth), ZPixmap, 0,
                                     reinterpret_cast<char*>(m_argb.data()), static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 32, w * 4);
        if (image) {
            XPutImage(d, m_window, static_cast<GC>(m_gc), image, left, top, left, top,
                      static_cast<unsigned>(right - left + 1), static_cast<unsigned>(bottom - top + 1));
            image->data = nullptr;  // the buffer is ours
            XDestroyImage(image);
        }
    }
    XFlush(d);
}

// The colour key is also cut out of the window's shape, so key pixels show what lies below even where no
// compositing manager blends the window.
void OverlayWindow::UpdateShape() {
    std::vector<XRectangle> rects;
    for (size_t y = 0; y < m_rowRuns.size(); ++y) {
        const std::vector<int16_t>& runs = m_rowRuns[y];
        for (size_t i = 0; i + 1 < runs.size(); i += 2) {
            rects.push_back(XRectangle{runs[i], static_cast<int16_t>(y), static_cast<unsigned short>(runs[i + 1]), 1});
        }
    }
    XShapeCombineRectangles(static_cast<Display*>(m_display), m_window, ShapeBounding, 0, 0, rects.data(),
                            static_cast<int>(rects.size()), ShapeSet, YXBanded);
    m_shapeSet = true;
}

// Top-most windows keep their order among themselves: the window is raised only when a window that is not
// top-most lies above it.
void OverlayWindow::RaiseToTop() {
    Display* d = static_cast<Display*>(m_display);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    bool raise = false;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
        const Atom topMost = XInternAtom(d, kTopMostAtom, False);
        const unsigned long ownOrder = Cardinal(d, m_window, topMost);
        bool above = false;
        for (unsigned i = 0; i < count && !raise; ++i) {
            if (children[i] == m_window) {
                above = true;
                continue;
            }
            if (!above) continue;
            XWindowAttributes wa;
            if (!XGetWindowAttributes(d, children[i], &wa) || wa.map_state != IsViewable) continue;
            const unsigned long order = Cardinal(d, children[i], topMost);
            if (order == 0 || order < ownOrder) raise = true;
        }
        if (children) XFree(children);
    }
    if (raise) XRaiseWindow(d, m_window);
    XFlush(d);
}

void OverlayWindow::DrainEvents() {
    Display* d = static_cast<Display*>(m_display);
    while (!Platform::x11::IsDead(d) && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == Expose) {
            m_exposed = true;
            m_previous.clear();  // what was exposed is lost: the next paint sends everything again
        }
    }
}

int OverlayWindow::Wait(int timeoutMs) {
    Display* d = static_cast<Display*>(m_display);
    DrainEvents();
    if (Platform::x11::IsDead(d)) return -1;  // the server went away
    {
        std::lock_guard<std::mutex> lock(m_queue->mutex);
        if (!m_queue->messages.empty()) return 1;
    }
    if (m_exposed) return 1;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, std::max(timeoutMs, 0));
    if (n < 0) return 0;
    if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(m_wakeFd, &count, sizeof(count));
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) return -1;
    DrainEvents();
    return n > 0 ? 1 : 0;
}

bool OverlayWindow::TakeExposed() {
    const bool exposed = m_exposed;
    m_exposed = false;
    return exposed;
}

void OverlayWindow::Post(uint32_t message) {
    {
        std::lock_guard<std::mutex> lock(m_queue->mutex);
        m_queue->messages.push_back(message);
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(m_wakeFd, &one, sizeof(one));
}

bool OverlayWindow::TakeMessage(uint32_t& message) {
    std::lock_guard<std::mutex> lock(m_queue->mutex);
    if (m_queue->messages.empty()) return false;
    message = m_queue->messages.front();
    m_queue->messages.pop_front();
    return true;
}

uint32_t NextStackingOrder() {
    // Milliseconds of the monotonic clock, comparable between processes; never 0 and strictly rising here.
    static std::mutex m;
    static uint32_t last = 0;
    std::lock_guard<std::mutex> lock(m);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint32_t now = static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000) | 1u;
    if (now <= last) now = last + 1;
    last = now;
    return now;
}

// Screen queries ----------------------------------------------------------------------------------------
namespace {
// One connection for the queries, kept while its server lives and used under its lock. (It also keeps a
// server that resets when its last client leaves from resetting between two calls.)
struct Connection {
    Display* d;
    std::unique_lock<std::mutex> lock;
    Connection() : lock(Mutex()) {
        Platform::x11::InitThreads();
        static Platform::x11::SharedConnection shared;
        d = shared.Get();
    }
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
};

bool Excluded(Display* d, Window w) { return HasCardinal(d, w, XInternAtom(d, kExcludedAtom, False)); }
}  // namespace

bool IsExcludedFromCapture(uint32_t windowId) {
    Connection c;
    return c.d && Excluded(c.d, windowId);
}

bool SetWindowDisplayAffinity(uint32_t windowId, uint32_t affinity) {
    Connection c;
    if (!c.d || !windowId) return false;
    const Atom atom = XInternAtom(c.d, kExcludedAtom, False);
    if (affinity) {
        const long value = static_cast<long>(affinity);
        XChangeProperty(c.d, windowId, atom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    } else {
        XDeleteProperty(c.d, windowId, atom);
    }
    XSync(c.d, False);
    return true;
}

std::vector<uint32_t> CaptureExcludedWindows() {
    std::vector<uint32_t> out;
    Connection c;
    if (!c.d) return out;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(c.d, DefaultRootWindow(c.d), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            if (Excluded(c.d, children[i])) out.push_back(static_cast<uint32_t>(children[i]));
        }
        if (children) XFree(children);
    }
    return out;
}

bool VirtualScreenBounds(int& x, int& y, int& width, int& height) {
    Connection c;
    if (!c.d) return false;
    x = 0;
    y = 0;
    width = DisplayWidth(c.d, DefaultScreen(c.d));
    height = DisplayHeight(c.d, DefaultScreen(c.d));
    return true;
}

bool IsCompositionEnabled() {
    Connection c;
    if (!c.d) return false;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(c.d));
    return XGetSelectionOwner(c.d, XInternAtom(c.d, name.c_str(), False)) != None;
}

bool CaptureScreen(int x, int y, int width, int height, std::vector<uint32_t>& pixels) {
    Connection c;
    if (!c.d || width <= 0 || height <= 0) return false;
    XSync(c.d, False);
    XImage* image = XGetImage(c.d, DefaultRootWindow(c.d), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return false;
    pixels.resize(static_cast<size_t>(width) * height);
    for (int j = 0; j < height; ++j) {
        for (int i = 0; i < width; ++i) {
            pixels[static_cast<size_t>(j) * width + i] = static_cast<uint32_t>(XGetPixel(image, i, j)) & 0xFFFFFF;
        }
    }
    XDestroyImage(image);
    return true;
}

// Windows of any client ---------------------------------------------------------------------------------

namespace {
bool Attributes(Display* d, unsigned long window, XWindowAttributes* attrs) {
    return window != 0 && XGetWindowAttributes(d, static_cast<Window>(window), attrs) != 0;
}
}  // namespace

bool WindowExists(unsigned long window) {
    Connection c;
    XWindowAttributes attrs;
    return c.d && Attributes(c.d, window, &attrs);
}

bool SetThemeVariant(unsigned long window, const std::string& variant, bool reshow) {
    Connection c;
    if (!c.d) return false;
    XWindowAttributes attrs;
    if (!Attributes(c.d, window, &attrs)) return false;
    const Atom property = XInternAtom(c.d, "_GTK_THEME_VARIANT", False);
    const Atom utf8 = XInternAtom(c.d, "UTF8_STRING", False);
    XChangeProperty(c.d, static_cast<Window>(window), property, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(variant.data()), static_cast<int>(variant.size()));
    if (reshow && attrs.map_state == IsViewable) {
        XUnmapWindow(c.d, static_cast<Window>(window));
        XMapWindow(c.d, static_cast<Window>(window));
    }
    XSync(c.d, False);
    return true;
}

bool ActiveWindowProcess(int* pid) {
    Connection c;
    if (!c.d || !pid) return false;
    auto cardinal = [&](Window w, const char* name, unsigned long& out) {
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom prop = XInternAtom(c.d, name, False);
        const bool ok = XGetWindowProperty(c.d, w, prop, 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                                           &data) == Success &&
                        data && n == 1 && format == 32;
        if (ok) out = *reinterpret_cast<unsigned long*>(data);
        if (data) XFree(data);
        return ok;
    };
    unsigned long window = 0, process = 0;
    if (!cardinal(DefaultRootWindow(c.d), "_NET_ACTIVE_WINDOW", window) || !window ||
        !cardinal(Window(window), "_NET_WM_PID", process) || !process)
        return false;
    *pid = static_cast<int>(process);
    return true;
}

bool TopWindowRectAt(int x, int y, int* left, int* top, int* width, int* height) {
    Connection c;
    if (!c.d) return false;
    const Window root = DefaultRootWindow(c.d);
    Window child = 0;
    int wx = 0, wy = 0;
    if (!XTranslateCoordinates(c.d, root, root, x, y, &wx, &wy, &child) || !child) return false;
    XWindowAttributes a;
    if (!XGetWindowAttributes(c.d, child, &a)) return false;
    if (left) *left = a.x;
    if (top) *top = a.y;
    if (width) *width = a.width;
    if (height) *height = a.height;
    return true;
}

bool TopLevelWindowProcess(unsigned long window, int* pid) {
    Connection c;
    if (!c.d || !pid) return false;
    XWindowAttributes attrs;
    if (!Attributes(c.d, window, &attrs)) return false;
    // A child window of another window is not a top-level window of a program.
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(c.d, static_cast<Window>(window), &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    if (parent != root && parent != 0) {
        // Reparenting window managers put top-level windows in a frame that is a child of the root.
        Window r2 = 0, grandparent = 0, *c2 = nullptr;
        unsigned int n2 = 0;
        if (!XQueryTree(c.d, parent, &r2, &grandparent, &c2, &n2)) return false;
        if (c2) XFree(c2);
        if (grandparent != root) return false;
    }
    const Atom pidAtom = XInternAtom(c.d, "_NET_WM_PID", True);
    if (pidAtom == None) return false;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(c.d, static_cast<Window>(window), pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) != Success ||
        !data || items != 1 || format != 32) {
        if (data) XFree(data);
        return false;
    }
    *pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
    return true;
}

namespace {
// The window's title: _NET_WM_NAME (UTF-8), else WM_NAME; empty when it has none.
std::string WindowTitle(Display* d, Window w, Atom netName, Atom utf8) {
    std::string t;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &items, &after, &data) == Success &&
        data) {
        t.assign(reinterpret_cast<char*>(data), items);
        XFree(data);
    }
    if (t.empty()) {
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            t = name;
            XFree(name);
        }
    }
    return t;
}

// The window's _NET_WM_PID; 0 when it names none.
uint32_t WindowPid(Display* d, Window w, Atom netPid) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    uint32_t p = 0;
    if (XGetWindowProperty(d, w, netPid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        data) {
        if (items == 1 && format == 32) p = static_cast<uint32_t>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return p;
}
}  // namespace

uint32_t ProcessOfWindowTitled(const std::vector<std::string>& texts) {
    Connection c;
    if (!c.d || texts.empty()) return 0;
    Display* d = c.d;
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom netPid = XInternAtom(d, "_NET_WM_PID", False);
    // Top-level windows and the client windows one level below a window manager's frames.
    std::vector<Window> windows;
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &n) && children) {
        for (unsigned i = 0; i < n; ++i) {
            windows.push_back(children[i]);
            Window r2 = 0, p2 = 0, *inner = nullptr;
            unsigned m = 0;
            if (XQueryTree(d, children[i], &r2, &p2, &inner, &m) && inner) {
                windows.insert(windows.end(), inner, inner + m);
                XFree(inner);
            }
        }
        XFree(children);
    }
    std::vector<std::string> titles;
    titles.reserve(windows.size());
    for (Window w : windows) titles.push_back(WindowTitle(d, w, netName, utf8));
    for (const std::string& text : texts) {
        if (text.empty()) continue;
        for (size_t i = 0; i < windows.size(); ++i) {
            if (titles[i].find(text) == std::string::npos) continue;
            if (const uint32_t pid = WindowPid(d, windows[i], netPid)) return pid;
        }
    }
    return 0;
}

std::string DisplayConnectionName(void* display) {
    if (!display) return {};
    const char* name = DisplayString(static_cast<Display*>(display));
    return name ? name : "";
}

bool OpenGLVersion(int* major, int* minor) {
    if (!major || !minor) return false;
    Connection c;
    if (!c.d) return false;
    Display* d = c.d;
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8,
                        GLX_DEPTH_SIZE, 24, None};
    XVisualInfo* visual = glXChooseVisual(d, DefaultScreen(d), attributes);
    if (!visual) return false;
    bool ok = false;
    XSetWindowAttributes swa{};
    swa.colormap = XCreateColormap(d, DefaultRootWindow(d), visual->visual, AllocNone);
    const Window window = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, visual->depth, InputOutput,
                                        visual->visual, CWColormap, &swa);
    XStoreName(d, window, "OpenGL");
    if (GLXContext context = glXCreateContext(d, visual, nullptr, True)) {
        if (glXMakeCurrent(d, window, context)) {
            const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
            if (version && version[0] && version[1] && version[2]) {
                *major = version[0] - '0';
                *minor = version[2] - '0';
                ok = true;
            }
            glXMakeCurrent(d, None, nullptr);
        }
        glXDestroyContext(d, context);
    }
    XDestroyWindow(d, window);
    XFreeColormap(d, swa.colormap);
    XFree(visual);
    XSync(d, False);
    return ok;
}

bool CapsLockOn() {
    static std::mutex m;
    static Platform::x11::SharedConnection connection;
    std::lock_guard<std::mutex> lock(m);
    Display* d = connection.Get(false);
    if (!d) return false;
    unsigned int state = 0;
    if (XkbGetIndicatorState(d, XkbUseCoreKbd, &state) != Success) return false;
    return (state & 1u) != 0;
}

namespace {
std::mutex g_panelLock;
Platform::x11::SharedConnection& PanelConnection() {
    static Platform::x11::SharedConnection connection;
    return connection;
}
}  // namespace

bool DesktopPanelMetrics(PanelMetrics* metrics) {
    std::lock_guard<std::mutex> lock(g_panelLock);
    Display* d = PanelConnection().Get(false);
    if (!d || !metrics) return false;
    XFontStruct* font = XLoadQueryFont(d, "fixed");
    if (!font) return false;
    metrics->charWidth = font->max_bounds.width;
    metrics->lineHeight = font->ascent + font->descent;
    metrics->screenHeight = DisplayHeight(d, DefaultScreen(d));
    XFreeFont(d, font);
    return true;
}

bool DrawDesktopPanel(int frameLeft, int frameTop, int frameRight, int frameBottom, int textLeft, int textTop,
                      const std::vector<std::string>& lines) {
    std::lock_guard<std::mutex> lock(g_panelLock);
    Display* d = PanelConnection().Get(false);
    if (!d) return false;
    const Window root = DefaultRootWindow(d);
    XFontStruct* font = XLoadQueryFont(d, "fixed");
    XGCValues values{};
    values.subwindow_mode = IncludeInferiors;
    values.foreground = WhitePixel(d, DefaultScreen(d));
    GC gc = XCreateGC(d, root, GCSubwindowMode | GCForeground, &values);
    XFillRectangle(d, root, gc, frameLeft, frameTop, unsigned(std::max(1, frameRight - frameLeft)),
                   unsigned(std::max(1, frameBottom - frameTop)));
    XSetForeground(d, gc, BlackPixel(d, DefaultScreen(d)));
    XDrawRectangle(d, root, gc, frameLeft, frameTop, unsigned(std::max(1, frameRight - frameLeft - 1)),
                   unsigned(std::max(1, frameBottom - frameTop - 1)));
    if (font) {
        XSetFont(d, gc, font->fid);
        const int lineHeight = font->ascent + font->descent;
        int y = textTop + font->ascent;
        for (const std::string& line : lines) {
            XDrawString(d, root, gc, textLeft, y, line.data(), int(line.size()));
            y += lineHeight;
        }
        XFreeFont(d, font);
    }
    XFreeGC(d, gc);
    XFlush(d);
    return true;
}

void InvalidateDesktop() {
    std::lock_guard<std::mutex> lock(g_panelLock);
    Display* d = PanelConnection().Get(false);
    if (!d) return;
    XClearArea(d, DefaultRootWindow(d), 0, 0, 0, 0, True);
    // Every top-level window draws itself again as well.
    Window rootReturn, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &rootReturn, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) XClearArea(d, children[i], 0, 0, 0, 0, True);
        if (children) XFree(children);
    }
    XFlush(d);
}

int MonitorPowerState() {
    std::lock_guard<std::mutex> lock(g_panelLock);
    Display* d = PanelConnection().Get(false);
    if (!d) return -1;
    int event = 0, error = 0;
    if (!DPMSQueryExtension(d, &event, &error) || !DPMSCapable(d)) return -1;
    CARD16 level = 0;
    BOOL enabled = False;
    if (!DPMSInfo(d, &level, &enabled) || !enabled) return -1;
    return level == DPMSModeOn ? 1 : 0;
}

}  // namespace Platform::windows
