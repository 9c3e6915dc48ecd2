// Overlay windows on X11: borderless, override-redirect windows with a 32-bit ARGB visual that stay on top,
// can let every pointer event pass through (an empty input shape), and show a software canvas whose pure
// black pixels are fully transparent (the colour key) and whose other pixels carry one constant alpha.
// Exclusion from screen capture and the z-order band are recorded on the window as properties, so our own
// capture layer can honour them.
//
// A window belongs to the thread that creates it: that thread presents, waits and destroys. Other threads
// reach it only through Post, which wakes the owner's wait.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Platform::windows {

// Colours are 0x00BBGGRR, as colour references are written.
using Color = uint32_t;
constexpr uint8_t RedOf(Color c) { return static_cast<uint8_t>(c & 0xFF); }
constexpr uint8_t GreenOf(Color c) { return static_cast<uint8_t>((c >> 8) & 0xFF); }
constexpr uint8_t BlueOf(Color c) { return static_cast<uint8_t>((c >> 16) & 0xFF); }
constexpr Color MakeColor(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<Color>(r) | (static_cast<Color>(g) << 8) | (static_cast<Color>(b) << 16);
}

// Hatch styles and pen styles, numbered as the drawing interface numbers them.
constexpr int kHatchHorizontal = 0;
constexpr int kHatchVertical = 1;
constexpr int kHatchForwardDiagonal = 2;   // "\"
constexpr int kHatchBackwardDiagonal = 3;  // "/"
constexpr int kHatchCross = 4;
constexpr int kHatchDiagonalCross = 5;
constexpr int kPenSolid = 0;
constexpr int kPenDash = 1;
constexpr int kPenDot = 2;
constexpr int kPenDashDot = 3;
constexpr int kPenDashDotDot = 4;
constexpr int kPenNull = 5;
constexpr int kPenGeometric = 0x10000;
constexpr int kPenStyleMask = 0xF;

struct Point {
    int32_t x = 0;
    int32_t y = 0;
};

struct Brush {
    bool hatched = false;
    int hatchStyle = 0;
    Color color = 0;
};

// A pen of a style, a width and a colour. Style values without a pattern of their own draw solid.
struct Pen {
    int style = kPenSolid;
    int width = 1;
    Color color = 0;
};

// A 32-bit canvas of 0x00RRGGBB pixels, (0, 0) at the top left.
class Canvas {
public:
    Canvas(int width, int height);
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    uint32_t Pixel(int x, int y) const;
    const std::vector<uint32_t>& Pixels() const { return m_pixels; }

    void Clear(Color color);
    // Fills [left, right) x [top, bottom) with the brush (a hatch paints only its lines).
    void FillRect(int left, int top, int right, int bottom, const Brush& brush);
    // Fills the inside with the brush (when given) and outlines [left, right) x [top, bottom) with the pen.
    void Rectangle(int left, int top, int right, int bottom, const Pen* pen, const Brush* brush);
    void Polyline(const std::vector<Point>& points, const Pen& pen);
    // Fills the polygon (alternate rule) with the brush when given and outlines it with the pen when given.
    // False when there are fewer than 2 points.
    bool Polygon(const std::vector<Point>& points, const Pen* pen, const Brush* brush);

private:
    void Put(int x, int y, uint32_t rgb);
    void Stamp(int cx, int cy, int width, bool horizontal, uint32_t rgb);
    bool HatchHit(int style, int x, int y) const;

    int m_width;
    int m_height;
    std::vector<uint32_t> m_pixels;
};

uint32_t ToRgb(Color c);  // 0x00BBGGRR -> 0x00RRGGBB

struct WindowOptions {
    bool clickThrough = true;       // pointer events pass through to what lies below
    bool topMost = true;
    // Among top-most windows, one with a higher order stays above one with a lower order (0: now).
    uint32_t stackingOrder = 0;
    bool excludeFromCapture = false;
    uint32_t displayAffinity = 0;   // recorded with the capture exclusion
    int band = 0;                   // z-order band, recorded
    bool hidden = false;            // shows nothing at all (an empty shape): a window that only serves a thread
    bool useAlpha = false;          // apply the constant alpha to every pixel that is not the colour key
    uint8_t alpha = 255;
    std::string title;
};

class OverlayWindow {
public:
    // Null on failure, with *error set (an X error code or -1 when no display could be opened).
    static std::unique_ptr<OverlayWindow> Create(int x, int y, int width, int height, const WindowOptions& options,
                                                 int* error = nullptr);
    ~OverlayWindow();
    OverlayWindow(const OverlayWindow&) = delete;
    OverlayWindow& operator=(const OverlayWindow&) = delete;

    uint32_t Id() const { return m_window; }
    int X() const { return m_x; }
    int Y() const { return m_y; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    void SetAlpha(bool useAlpha, uint8_t alpha);

    // Shows the canvas (its top left at the window's top left).
    void Present(const Canvas& canvas);
    // Puts the window back at the top of its stack.
    void RaiseToTop();

    // Waits up to timeoutMs for X events or posted messages. Returns 1 when something arrived, 0 on time-out,
    // -1 when the connection broke. Expose events are counted in TakeExposed.
    int Wait(int timeoutMs);
    bool TakeExposed();
    // Queues a message for the owner thread and wakes its Wait; may be called from any thread.
    void Post(uint32_t message);
    bool TakeMessage(uint32_t& message);

private:
    OverlayWindow() = default;
    void DrainEvents();
    void UpdateShape();

    void* m_display = nullptr;
    uint32_t m_window = 0;
    void* m_gc = nullptr;
    int m_x = 0, m_y = 0, m_width = 0, m_height = 0;
    bool m_useAlpha = false;
    uint8_t m_alpha = 255;
    bool m_exposed = false;
    int m_wakeFd = -1;
    struct Queue;
    std::unique_ptr<Queue> m_queue;
    std::vector<uint32_t> m_argb;      // what the window shows, premultiplied
    std::vector<uint32_t> m_previous;  // the canvas of the last paint
    std::vector<std::vector<int16_t>> m_rowRuns;  // per row: x, width of the pixels that are not the key
    uint32_t m_presentedAlpha = 0;
    bool m_shapeSet = false;
};

// A stacking order for a top-most window that is to lie above every one made before it.
uint32_t NextStackingOrder();

// Capture exclusion of a window (by X window id) and the list of excluded windows of the screen.
bool IsExcludedFromCapture(uint32_t windowId);
std::vector<uint32_t> CaptureExcludedWindows();
// Records a window's display affinity (0 none; any other value excludes it from capture), as the
// overlay windows record theirs; false without a display.
bool SetWindowDisplayAffinity(uint32_t windowId, uint32_t affinity);
// The rectangle of the whole X screen; false without a display.
bool VirtualScreenBounds(int& x, int& y, int& width, int& height);
// Whether a compositing manager runs on the screen.
bool IsCompositionEnabled();
// The pixels (0x00RRGGBB) of a rectangle of the X screen as shown; false when it cannot be read.
bool CaptureScreen(int x, int y, int width, int height, std::vector<uint32_t>& pixels);

// Windows of any client, by X window id.
// Asks the window manager to draw the window's frame in a theme variant ("dark", "light"); with reshow, a
// window that is shown is unmapped and mapped again, so that its frame takes the variant at once. False
// when there is no such window.
bool SetThemeVariant(unsigned long window, const std::string& variant, bool reshow);
// Whether the window exists.
bool WindowExists(unsigned long window);
// The process (_NET_WM_PID) of a top-level window: a child of the root, or the child of a window manager's
// frame that is one. False for other windows and for a window that names no process.
bool TopLevelWindowProcess(unsigned long window, int* pid);
// The process (_NET_WM_PID) of a window whose title (_NET_WM_NAME, else WM_NAME) contains one of the
// texts, among the top-level windows and the clients one level below a window manager's frames. The texts
// are tried in order: a window matching an earlier text wins; an empty text matches nothing. 0 when no
// matching window names a process, or without a display.
uint32_t ProcessOfWindowTitled(const std::vector<std::string>& texts);
// The process (_NET_WM_PID) of the active window (_NET_ACTIVE_WINDOW); false when no window is active or it
// names no process.
bool ActiveWindowProcess(int* pid);
// The rectangle of the window directly below the root at a point of the screen; false when there is none.
bool TopWindowRectAt(int x, int y, int* left, int* top, int* width, int* height);
// The name of an X display connection (a Display*); empty for null.
std::string DisplayConnectionName(void* display);
// The major and minor OpenGL version of a double-buffered 24-bit GLX visual of the screen; false without one.
bool OpenGLVersion(int* major, int* minor);
// Caps Lock's state, from the core keyboard's indicators (false without an X server). Any thread.
bool CapsLockOn();

// The desktop's text panel: a white frame with black text drawn straight onto the root window (over every
// window), the text from (textLeft, textTop) in the server's fixed font. Any thread; false without an X server.
struct PanelMetrics {
    int charWidth = 0, lineHeight = 0, screenHeight = 0;
};
// The fixed font's cell and the screen's height; false without an X server.
bool DesktopPanelMetrics(PanelMetrics* metrics);
bool DrawDesktopPanel(int frameLeft, int frameTop, int frameRight, int frameBottom, int textLeft, int textTop,
                      const std::vector<std::string>& lines);
// Has the whole desktop drawn again (the panel disappears).
void InvalidateDesktop();
// The monitors' power as the X server's display power management reports it: 1 on, 0 standby, suspend or
// off, -1 unknown (no server, no extension, or the management switched off).
int MonitorPowerState();

}  // namespace Platform::windows
