#include "Subsystems/sessions/input/Ivra_InputInjectors.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_PrivacyMode.h"
#include "Subsystems/utility/Ivra_ProcessIdentity.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"

#include "Platform/input/keymap.h"
#include "Platform/windows/windows.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Ivra::Input {
namespace {

const Ivra::Logger::UnitLog s_touchLog{L"touch"};
const Ivra::Logger::UnitLog s_stylusLog{L"stylus"};
const Ivra::Logger::UnitLog s_keyboardLog{L"keyboard"};

namespace pi = Platform::input;

class PrivacySink final : public InputSink {
public:
    uint32_t sendInput(uint32_t count, const INPUT* inputs) override {
        return Ivra::Utility::PrivacyMode::sendInput(count, inputs, int(sizeof(INPUT)));
    }
    bool sendTouchInput(uint32_t count, const POINTER_TOUCH_INFO* contacts) override {
        return Ivra::Utility::PrivacyMode::sendTouchInput(count, contacts);
    }
    bool injectPen(const PenFrame& frame) override { return pi::InjectPen(frame); }
    bool penAvailable() override {
        int w = 0, h = 0;
        return pi::DesktopSize(w, h);
    }
    bool desktopSize(int& width, int& height) override { return pi::DesktopSize(width, height); }
    void showCursor(bool show) override {
        if (!pi::ShowCursor(show)) s_touchLog.Normal("The cursor cannot be %s here", show ? "shown" : "hidden");
    }
};

InputSink* Or(InputSink* sink) { return sink ? sink : &DefaultSink(); }

INPUT KeyRecord(uint16_t vk, uint32_t flags) {
    INPUT in;
    keyboard::makeKeyInput(in, vk, flags, 0);
    return in;
}

}  // namespace

InputSink& DefaultSink() {
    static PrivacySink sink;
    static std::once_flag logged;
    std::call_once(logged, [] { s_touchLog.Normal("Input injection through %s", pi::BackendName().c_str()); });
    return sink;
}

// Touch ------------------------------------------------------------------------------------------------

touch::touch(bool loadTable, InputSink* sink) : m_sink(Or(sink)) {
    if (loadTable && applicationTable().empty()) loadApplicationTable();
    for (uint32_t id = 0; id < uint32_t(kMaxTouchContacts); ++id) m_freeIds.push(id);
    s_touchLog.Normal("starting activeTouchThread.");
    m_running = 1;
    m_thread.CreateThread([this] { activeTouchThread(); });
}

bool touch::threadEnded() {
    m_running = 0;
    signal();
    if (m_thread.WaitForFinish(500) == 0 || !m_thread.IsRunning()) return true;
    s_touchLog.Normal("WARNING: Failed to end active touch thread!");
    // The thread uses this object: it must be gone before the members are.
    return m_thread.WaitAtShutdown();
}

void touch::operator delete(touch* t, std::destroying_delete_t) {
    if (!t->threadEnded()) {
        s_touchLog.Normal("Keeping the touch injector alive: its thread still uses it");
        return;
    }
    t->~touch();
    ::operator delete(t);
}

touch::~touch() {
    // Deleted objects got here with the thread ended; one that is not deleted cannot be kept alive.
    while (!threadEnded()) s_touchLog.Normal("The touch injector is destroyed: still waiting for its thread");
    // Contacts still down when the session ends are lifted where they were last, so that nothing stays
    // pressed; one that never went out has nothing to lift.
    std::vector<POINTER_TOUCH_INFO> ups;
    for (Slot& s : m_slots) {
        if (s.active && s.injected && s.info.pointerFlags != kTouchFlagsUp) {
            POINTER_TOUCH_INFO up = s.info;
            up.pointerFlags = kTouchFlagsUp;
            ups.push_back(up);
        }
        s = Slot{};
    }
    if (!ups.empty()) m_sink->sendTouchInput(uint32_t(ups.size()), ups.data());
}

void touch::signal() {
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_signalled = true;
    }
    m_wake.notify_one();
}

bool touch::anyActiveLocked() const {
    for (const Slot& s : m_slots) {
        if (s.active) return true;
    }
    return false;
}

int touch::activeContacts() {
    std::lock_guard<std::mutex> lock(m_contactsMutex);
    int n = 0;
    for (const Slot& s : m_slots) n += s.active ? 1 : 0;
    return n;
}

int touch::pointerIdOf(uint64_t contact) {
    std::lock_guard<std::mutex> lock(m_contactsMutex);
    if (contact >= uint64_t(kMaxTouchContacts) || !m_slots[contact].active) return -1;
    return int(m_slots[contact].info.pointerId);
}

void touch::activeTouchThread() {
    bool bySignal = false;
    while (m_running.load() == 1) {
        {
            std::unique_lock<std::mutex> lock(m_wakeMutex);
            bool idle, waiting = false;
            {
                std::lock_guard<std::mutex> contacts(m_contactsMutex);
                idle = !anyActiveLocked();
                for (const Slot& s : m_slots) waiting = waiting || !s.pending.empty();
            }
            // With no contact down there is nothing to keep alive: sleep until an event comes. States that
            // wait go out one pass after the other without a pause.
            if (idle) {
                m_wake.wait(lock, [&] { return m_signalled || m_running.load() != 1; });
                bySignal = true;
            } else if (!waiting) {
                bySignal = m_wake.wait_for(lock, std::chrono::microseconds(bySignal ? 50 : 250),
                                           [&] { return m_signalled || m_running.load() != 1; });
            }
            m_signalled = false;
        }
        if (m_running.load() != 1) break;
        uint32_t n = 0;
        {
            std::lock_guard<std::mutex> lock(m_contactsMutex);
            for (Slot& s : m_slots) {
                if (!s.active) continue;
                if (!s.pending.empty()) {
                    s.info = s.pending.front();
                    s.pending.pop_front();
                } else if (s.injected && s.info.pointerFlags == kTouchFlagsDown) {
                    s.info.pointerFlags = kTouchFlagsUpdate;  // a finger that rests
                }
                m_injection[n++] = s.info;
                s.injected = 1;
                // Lifted, and nothing after it: the contact and its id are free again.
                if (s.info.pointerFlags == kTouchFlagsUp && s.pending.empty()) {
                    m_freeIds.push(s.info.pointerId);
                    s = Slot{};
                }
            }
        }
        if (n > 0 && !m_sink->sendTouchInput(n, m_injection)) s_touchLog.Normal("Failed to InjectTouchInput.");
    }
}

void touch::updateContact(const TouchEvent& e) {
    if (m_running.load() != 1) {
        s_touchLog.Normal("Our touch thread has died!");
        return;
    }
    const size_t i = size_t(e.contact);
    {
        std::lock_guard<std::mutex> lock(m_contactsMutex);
        Slot& s = m_slots[i];
        // The state the contact will be in once everything before this event went out.
        const POINTER_TOUCH_INFO* last = !s.pending.empty() ? &s.pending.back() : s.active ? &s.info : nullptr;
        const bool lifting = last && last->pointerFlags == kTouchFlagsUp;
        if (!s.active) {
            if (e.phase != 0) return;  // a move or up of a contact that is not down
            if (m_freeIds.empty()) {
                s_touchLog.Normal("no free touch contact for contact %d; down dropped", int(i));
                return;
            }
            s = Slot{};
            s.info.pointerId = m_freeIds.top();
            m_freeIds.pop();
            s.active = 1;
            last = nullptr;
        } else if (e.phase != 0 && lifting) {
            return;  // the finger is up already
        }
        POINTER_TOUCH_INFO next{};
        next.pointerId = s.info.pointerId;
        next.x = int32_t(e.x);
        next.y = int32_t(e.y);
        // A down on a contact that is down moves it, keeping its id; one after an up that did not go out yet
        // starts the contact again, with the same id, once the up went out.
        if (e.phase == 0) next.pointerFlags = !last || lifting ? kTouchFlagsDown : kTouchFlagsUpdate;
        else next.pointerFlags = e.phase == 1 ? kTouchFlagsUpdate : kTouchFlagsUp;
        if (s.pending.size() >= kMaxPendingStates && next.pointerFlags == kTouchFlagsUpdate &&
            s.pending.back().pointerFlags == kTouchFlagsUpdate) {
            s.pending.back() = next;
        } else {
            s.pending.push_back(next);
        }
    }
    signal();
}

void touch::handleTouch(const TouchEvent& e) {
    std::lock_guard<std::mutex> lock(m_entryMutex);
    if (e.contact >= uint64_t(kMaxTouchContacts)) {
        s_touchLog.Normal("received an unexpected touch value [%d]", int(e.contact));
        return;
    }
    if (!std::isfinite(e.x) || !std::isfinite(e.y)) return;
    updateContact(e);
}

void touch::handlePinch(const TouchEvent& first, const TouchEvent& second) {
    std::lock_guard<std::mutex> lock(m_entryMutex);
    for (TouchEvent e : {first, second}) {
        if (e.contact >= uint64_t(kMaxTouchContacts) || !std::isfinite(e.x) || !std::isfinite(e.y)) continue;
        updateContact(e);  // a down on a contact that is down continues it
    }
}

void touch::sendUndo() {
    const INPUT keys[4] = {KeyRecord(0x11, 0), KeyRecord('Z', 0), KeyRecord('Z', pi::kKeyUp),
                           KeyRecord(0x11, pi::kKeyUp)};
    m_sink->sendInput(4, keys);
}

void touch::sendRedo() {
    std::vector<INPUT> keys;
    if (lookupForegroundApplicationMode() == 1) {
        keys = {KeyRecord(0x10, 0), KeyRecord(0x11, 0), KeyRecord('Z', 0), KeyRecord('Z', pi::kKeyUp),
                KeyRecord(0x11, pi::kKeyUp), KeyRecord(0x10, pi::kKeyUp)};
    } else {
        keys = {KeyRecord(0x11, 0), KeyRecord('Y', 0), KeyRecord('Y', pi::kKeyUp), KeyRecord(0x11, pi::kKeyUp)};
    }
    for (const INPUT& k : keys) m_sink->sendInput(1, &k);
}

// Mouse ------------------------------------------------------------------------------------------------

mouse::mouse(InputSink* sink) : m_sink(Or(sink)) {}
mouse::~mouse() { releaseAll(); }

// Absolute values are over the whole virtual desktop, so every monitor (a virtual one that is not the
// primary among them) is reached.
bool mouse::absolute(double x, double y, INPUT& out) {
    int w = 0, h = 0;
    if (!std::isfinite(x) || !std::isfinite(y) || !m_sink->desktopSize(w, h) || w <= 0 || h <= 0) return false;
    x = std::clamp(x, 0.0, double(w - 1));
    y = std::clamp(y, 0.0, double(h - 1));
    out = INPUT{};
    out.type = pi::kInputMouse;
    out.mi.dx = int32_t(std::ceil(x * 65535.0 / w));
    out.mi.dy = int32_t(std::ceil(y * 65535.0 / h));
    out.mi.flags = pi::kMouseMove | pi::kMouseAbsolute | pi::kMouseVirtualDesk;
    return true;
}

void mouse::handleMouse(const TouchEvent& e) {
    INPUT in[2];
    if (!absolute(e.x, e.y, in[0])) return;
    if (e.phase == 1) {
        s_touchLog.Detailed("mouseMoved");
        m_sink->sendInput(1, in);
        return;
    }
    if (e.phase != 0 && e.phase != 2) return;
    const bool down = e.phase == 0;
    in[1] = INPUT{};
    in[1].type = pi::kInputMouse;
    in[1].mi.dx = in[0].mi.dx;
    in[1].mi.dy = in[0].mi.dy;
    const char* line = nullptr;
    uint32_t flag = 0;
    int index = 0;
    switch (e.button) {
    case 0: flag = down ? pi::kMouseLeftDown : pi::kMouseLeftUp; line = down ? "leftMouseDown" : "leftMouseUp"; index = 0; break;
    case 1: flag = down ? pi::kMouseMiddleDown : pi::kMouseMiddleUp; line = down ? "middleMouseDown" : "middleMouseUp"; index = 1; break;
    case 2: flag = down ? pi::kMouseRightDown : pi::kMouseRightUp; line = down ? "rightMouseDown" : "rightMouseUp"; index = 2; break;
    default: return;
    }
    s_touchLog.Detailed("%s", line);
    in[1].mi.flags = pi::kMouseAbsolute | pi::kMouseVirtualDesk | flag;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_down[index] = down;
    }
    m_sink->sendInput(2, in);
}

void mouse::moveTo(double x, double y) {
    INPUT in;
    if (!absolute(x, y, in)) return;
    // On X every window takes pointer input wherever it is: there is no foreground window that this
    // program could fail to reach, so no focus is handed to the desktop here.
    m_sink->sendInput(1, &in);
}

void mouse::releaseAll() {
    bool down[3];
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::copy(m_down, m_down + 3, down);
        std::fill(m_down, m_down + 3, false);
    }
    const uint32_t ups[3] = {pi::kMouseLeftUp, pi::kMouseMiddleUp, pi::kMouseRightUp};
    for (int i = 0; i < 3; ++i) {
        if (!down[i]) continue;
        INPUT in;
        in.type = pi::kInputMouse;
        in.mi.flags = ups[i];
        m_sink->sendInput(1, &in);
    }
}

// Scroll -----------------------------------------------------------------------------------------------

namespace {
std::mutex g_scrollMutex;
int32_t g_scrollX = 0, g_scrollY = 0;
}  // namespace

void resetScrollTotals() {
    std::lock_guard<std::mutex> lock(g_scrollMutex);
    g_scrollX = g_scrollY = 0;
}

void handleScroll(double xoff, double yoff, InputSink* sink) {
    s_touchLog.Detailed("handleScroll xoff=%G yoff=%G", xoff, yoff);
    if (!std::isfinite(xoff) || !std::isfinite(yoff) || std::fabs(xoff) > 1e6 || std::fabs(yoff) > 1e6) return;
    sink = Or(sink);
    std::vector<INPUT> out;
    {
        std::lock_guard<std::mutex> lock(g_scrollMutex);
        g_scrollX += int32_t(std::lround(xoff));
        g_scrollY += int32_t(std::lround(yoff));
        if (std::abs(g_scrollX) > 15) {
            INPUT in;
            in.type = pi::kInputMouse;
            in.mi.flags = pi::kMouseHWheel | pi::kMouseAbsolute;
            in.mi.mouseData = uint32_t(-120 * (g_scrollX > 0 ? 1 : -1));
            out.push_back(in);
            g_scrollX = 0;
        }
        if (std::abs(g_scrollY) >= 16) {
            INPUT in;
            in.type = pi::kInputMouse;
            in.mi.flags = pi::kMouseWheel | pi::kMouseAbsolute;
            in.mi.mouseData = uint32_t(120 * (g_scrollY > 0 ? 1 : -1));
            out.push_back(in);
            g_scrollY = 0;
        }
    }
    for (const INPUT& in : out) sink->sendInput(1, &in);
}

// Mapping ----------------------------------------------------------------------------------------------

void mapMirroredPosition(int a, int b, int c, int d, int e, int f, double& x, double& y, bool sizeDiffers) {
    if (sizeDiffers) std::swap(a, b);
    if (e == 2 || e == 4) std::swap(a, b);
    bool rotated = false;
    if (f == 2 || f == 4) {
        std::swap(c, d);
        rotated = true;
    }
    if (a <= 0 || b <= 0 || c <= 0 || d <= 0) return;
    const double aspect = double(b) / double(a);
    const double gW = aspect * c;  // height for width c
    const double lH = d / aspect;  // width for height d
    const bool widthValid = gW <= d, heightValid = lH <= c;
    double h = c, g = gW;
    if (heightValid && (!widthValid || lH * d >= c * gW)) {
        h = lH;
        g = d;
    }
    double o = 0, r = 0;
    if (h != c) o = c - h;
    else r = d - g;
    if (rotated) {
        const double ratio = double(d) / double(c);
        x /= ratio;
        y *= ratio;
    }
    y -= r / 2;
    x = (x - o / 2) * a / h;
    y = y * b / g;
}

void mapPositionToDisplay(double& x, double& y, bool mirrored, int W, int H, int rotationA, int MW, int MH, int EW,
                          int EH, int rotationB, int left, int top) {
    if (EW <= 0 || EH <= 0) return;
    if (!mirrored) {
        if (rotationB == 1 || rotationB == 3) {
            x *= float(float(W) / float(EW));
            y *= float(float(H) / float(EH));
        } else if (rotationB == 2 || rotationB == 4) {
            x *= float(float(H) / float(EW));
            y *= float(float(W) / float(EH));
        }
    } else {
        if (MW == 0 || MH == 0) return;
        double gx, gy, bb, cc;
        if (rotationB != 2 && rotationB != 4) gx = W, gy = H, bb = MH, cc = MW;
        else gx = H, gy = W, bb = MW, cc = MH;
        double F = H, X = W;
        if (rotationA == 2 || rotationA == 4) std::swap(F, X);
        if (F <= 0 || X <= 0) return;
        const double t = bb / F, v = cc / X, k = F / X, mn = std::min(t, v);
        double fitted = 0;
        const double other = EH / k;
        if (EW * k <= EH && EW * k * EW > other * EH) fitted = EW;
        else if (EW >= other) fitted = other;
        double xp = x, yp = y;
        const int halfW = EW / 2, halfH = EH / 2;
        if (fitted != EW) {
            if (halfW > 0) xp = x + (1 - x / halfW) * ((cc - std::trunc(v * cc / mn)) * 0.5 / cc * EW);
        } else {
            if (halfH > 0) yp = y + (1 - y / halfH) * ((bb - std::trunc(t * bb / mn)) * 0.5 / bb * EH);
        }
        x = gx / EW * xp;
        y = gy / EH * yp;
    }
    x += left;
    y += top;
}

void mapDirectToDesktop(double& x, double& y, const DirectDisplayView& v) {
    if (!v.mirroring) {
        mapPositionToDisplay(x, y, false, v.width, v.height, v.rotation, v.maxWidth, v.maxHeight, v.encodedWidth,
                             v.encodedHeight, v.rotation, v.left, v.top);
        return;
    }
    mapMirroredPosition(v.width, v.height, v.encodedWidth, v.encodedHeight, v.mirroredRotation, v.rotation, x, y,
                        v.sizeDiffers);
    x += v.positionX;
    y += v.positionY;
}

POINTER_TOUCH_INFO MakeTouchFromInfo(int x, int y, int radius, uint32_t id, uint32_t orientation, uint32_t pressure) {
    s_touchLog.Detailed("MakeTouchFromInfo x=%d y=%d radius=%d id=%u orientation=%u pressure=%u", x, y, radius, id,
                        orientation, pressure);
    (void)radius;
    (void)orientation;
    POINTER_TOUCH_INFO info{};
    info.pointerId = id;
    info.pointerFlags = kTouchFlagsDown;
    info.x = x;
    info.y = y;
    info.pressure = pressure;
    return info;
}

// Application table ------------------------------------------------------------------------------------

namespace {
std::mutex g_tableMutex;
std::vector<ApplicationEntry> g_table;
bool g_tableLoaded = false;

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
}  // namespace

std::vector<ApplicationEntry> parseApplicationTable(const std::string& text) {
    std::vector<ApplicationEntry> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            const size_t comma = line.find(',', start);
            fields.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (fields.size() != 2) continue;
        const std::string mode = Trim(fields[1]);
        int32_t value = 0;
        const auto [ptr, ec] = std::from_chars(mode.data(), mode.data() + mode.size(), value);
        if (ec != std::errc() || ptr != mode.data() + mode.size() || mode.empty()) continue;
        out.push_back(ApplicationEntry{Lower(Trim(fields[0])), value});
    }
    return out;
}

void loadApplicationTable() {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    if (g_tableLoaded) return;
    g_tableLoaded = true;
    std::wstring folder = Ivra::Utility::Ivra_WindowsUtil::GetInstallPath();
    if (folder.empty()) return;
    std::string path = WideToUtf8(folder);
    if (!path.empty() && path.back() != '/') path += '/';
    path += "rlookup.dat";
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
        close(fd);
        return;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    close(fd);
    g_table = parseApplicationTable(text);
}

std::vector<ApplicationEntry> applicationTable() {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    return g_table;
}

void resetApplicationTable() {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    g_table.clear();
    g_tableLoaded = false;
}

int32_t lookupApplicationMode(const std::string& executablePath) {
    if (executablePath.empty()) return 0;
    const size_t slash = executablePath.find_last_of("/\\");
    const std::string name = Lower(slash == std::string::npos ? executablePath : executablePath.substr(slash + 1));
    std::lock_guard<std::mutex> lock(g_tableMutex);
    for (const ApplicationEntry& e : g_table) {
        if (e.name == name) return e.mode;
    }
    return 0;
}

int32_t lookupForegroundApplicationMode() {
    // The active window's process and that process's executable.
    int pid = 0;
    const bool found = Platform::windows::ActiveWindowProcess(&pid);
    if (!found) return 0;
    char exe[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), exe, sizeof(exe) - 1);
    if (n <= 0) return 0;  // a process we cannot read gives no name
    return lookupApplicationMode(std::string(exe, size_t(n)));
}

// Pen --------------------------------------------------------------------------------------------------

stylus::stylus(InputSink* sink) : m_sink(Or(sink)) {
    m_device = m_sink->penAvailable();
    if (!m_device) s_stylusLog.Normal("Failed to create synthetic pointer device [%d]", 1801);
}

stylus::~stylus() { release(); }

void stylus::release() {
    if (!m_device || !(m_last.pointerFlags & pi::kPointerFlagInRange)) return;
    PenFrame up = m_last;
    up.pointerFlags = pi::kPointerFlagCanceled;
    up.pressure = 0;
    inject(up);
}

// Tilt: t = cos(azimuth) x cos(altitude) x 90 (and sin for y), rounded up. The product carries rounding
// residue (cos(pi/2) is 6e-17, not 0), which rounding up would turn into a whole degree: a value within
// 1e-6 of an integer counts as that integer first. So an upright pen (altitude pi/2) gives 0, 0 and a flat
// pen at azimuth 0 gives 90, 0.
void stylus::tilt(double azimuth, double altitude, int32_t& tiltX, int32_t& tiltY) {
    auto up = [](double v) {
        const double r = std::round(v);
        return int32_t(std::fabs(v - r) < 1e-6 ? r : std::ceil(v));
    };
    const double c = std::cos(altitude);
    tiltX = std::clamp(up(std::cos(azimuth) * c * 90.0), -90, 90);
    tiltY = std::clamp(up(std::sin(azimuth) * c * 90.0), -90, 90);
}

bool stylus::makeFrame(uint32_t phase, const PenRecord& pen, const VirtualScreenRect& screen, bool hover, bool barrel,
                       PenFrame& f) {
    if (!std::isfinite(pen.x) || !std::isfinite(pen.y) || !std::isfinite(pen.force) ||
        !std::isfinite(pen.azimuth) || !std::isfinite(pen.altitude)) {
        return false;
    }
    f = PenFrame{};
    if (hover) {
        f.pointerFlags = pi::kPointerFlagInRange;
    } else {
        switch (phase) {
        case 0: f.pointerFlags = 0x10006; break;
        case 1: f.pointerFlags = 0x20006; break;
        case 2: f.pointerFlags = 0x40002; break;
        case 3: f.pointerFlags = pi::kPointerFlagCanceled; break;
        default: f.pointerFlags = 0;
        }
    }
    const double px = pen.x + std::fabs(double(screen.left));
    const double py = pen.y + std::fabs(double(screen.top));
    const double w = double(screen.right) - double(screen.left), h = double(screen.bottom) - double(screen.top);
    f.x = int32_t(std::clamp(px, 0.0, w > 0 ? w - 1 : 0.0));
    f.y = int32_t(std::clamp(py, 0.0, h > 0 ? h - 1 : 0.0));
    f.penFlags = barrel ? pi::kPenFlagBarrel : 0;
    f.pressure = uint32_t(std::clamp(pen.force, 0.0, 1.0) * 1024);
    tilt(pen.azimuth, pen.altitude, f.tiltX, f.tiltY);
    return true;
}

void stylus::handlePenEvent(uint32_t phase, const PenRecord& pen, const VirtualScreenRect& screen, bool hover,
                            bool barrel) {
    if (!m_device) return;
    PenFrame f;
    if (!makeFrame(phase, pen, screen, hover, barrel, f)) return;
    inject(f);
}

bool stylus::inject(const PenFrame& frame) {
    if (!m_sink->injectPen(frame)) {
        s_stylusLog.Normal("Failed to inject stylus input [%d]", 1);
        return false;
    }
    m_last = frame;
    if (frame.pointerFlags & (pi::kPointerFlagCanceled | pi::kPointerFlagUp)) {
        if (frame.pointerFlags & pi::kPointerFlagCanceled) m_last.pointerFlags = 0;
    }
    return true;
}

// Keyboard ---------------------------------------------------------------------------------------------

keyboard::keyboard(InputSink* sink) : m_sink(Or(sink)) { m_held.reserve(256); }
keyboard::~keyboard() { releaseAll(); }

void keyboard::makeKeyInput(INPUT& record, uint16_t virtualKey, uint32_t flags, uint16_t scanCode) {
    record = INPUT{};
    record.type = pi::kInputKeyboard;
    record.ki.vk = virtualKey;
    record.ki.scan = (scanCode == 0 && virtualKey != 0) ? pi::EvdevCodeOfVirtualKey(virtualKey) : scanCode;
    record.ki.flags = flags;
    record.ki.time = 0;
    record.ki.extraInfo = 0;
}

namespace {
// A held record is known by its virtual key, or for a character record by the character.
bool SameKey(const INPUT& a, const INPUT& b) {
    const bool ua = (a.ki.flags & pi::kKeyUnicode) != 0, ub = (b.ki.flags & pi::kKeyUnicode) != 0;
    if (ua != ub) return false;
    return ua ? a.ki.scan == b.ki.scan : a.ki.vk == b.ki.vk;
}
}  // namespace

void keyboard::trackKeys(const INPUT* records, size_t count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < count; ++i) {
        const INPUT& r = records[i];
        if (r.type != pi::kInputKeyboard) continue;
        if (r.ki.vk == 0 && !(r.ki.flags & pi::kKeyUnicode)) continue;
        auto same = [&](const INPUT& h) { return SameKey(h, r); };
        if (!(r.ki.flags & pi::kKeyUp)) {
            if (std::none_of(m_held.begin(), m_held.end(), same)) m_held.push_back(r);
        } else {
            auto it = std::find_if(m_held.begin(), m_held.end(), same);
            if (it != m_held.end()) m_held.erase(it);
        }
    }
}

void keyboard::releaseAll() {
    std::vector<INPUT> held;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        held.swap(m_held);
    }
    for (const INPUT& h : held) {
        if (!(h.ki.flags & pi::kKeyUnicode)) {
            sendKeyUp(h.ki.vk);
            continue;
        }
        INPUT up = h;
        up.ki.flags = pi::kKeyUnicode | pi::kKeyUp;
        if (m_sink->sendInput(1, &up) == 0) s_keyboardLog.Normal("Failed to send key up event for key: %d", int(h.ki.scan));
    }
}

void keyboard::sendKeyUp(uint16_t virtualKey) {
    INPUT up;
    makeKeyInput(up, virtualKey, pi::kKeyUp, 0);
    if (m_sink->sendInput(1, &up) == 0) s_keyboardLog.Normal("Failed to send key up event for key: %d", int(virtualKey));
}

std::vector<uint16_t> keyboard::heldKeys() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<uint16_t> out;
    for (const INPUT& h : m_held) out.push_back(h.ki.vk);
    return out;
}

bool keyboard::isHeld(uint16_t virtualKey) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(m_held.begin(), m_held.end(), [&](const INPUT& h) { return h.ki.vk == virtualKey; });
}

double pressureCurve(double x, int curve) {
    switch (curve) {
    case 1: return x < 0.3 ? 2 * x : (x - 0.3) * 0.4 / 0.7 + 0.6;
    case 2: return x < 0.6 ? x * 0.5 : (x - 0.6) * 0.7 / 0.4 + 0.3;
    case 3: return x < 0.2 ? 4 * x : (x - 0.2) * (1 - 0.8) / 0.8 + 0.8;
    case 4: return x < 0.8 ? x * 0.25 : (x - 0.8) * 0.8 / (1 - 0.8) + 0.2;
    default: return x;
    }
}

}  // namespace Ivra::Input
