#include "Platform/hooks/hooks.h"

#include "Platform/input/keymap.h"
#include "Platform/x11/x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Platform::hooks {

uint16_t VirtualKeyOfKeycode(uint32_t keycode) {
    if (keycode < 8 || keycode > 255) return 0;
    const uint16_t code = uint16_t(keycode - 8);
    switch (code) {  // the left-hand modifiers by side, as their right-hand twins already are
    case 42: return 0xA0;
    case 29: return 0xA2;
    case 56: return 0xA4;
    default: return Platform::input::VirtualKeyOfEvdevCode(code);
    }
}

namespace {

struct Entry {
    int id = 0;
    MouseHook mouse;
    KeyboardHook key;
};

// One event from the server, with what the chain needs already read under the connection lock.
struct Pending {
    bool isKey = false;
    MouseEvent mouse;
    KeyEvent key;
};

}  // namespace

struct InputHooks::Impl {
    Source source;

    std::mutex lifeMutex;   // starting and stopping the event thread
    std::mutex chainMutex;  // held while the chain runs and while it changes
    std::vector<Entry> chain;  // newest first
    int nextId = 1;

    std::atomic<bool> swallowWanted{false};
    std::atomic<bool> grabbed{false};
    std::atomic<bool> cursorHiddenWanted{false};
    std::atomic<bool> cursorHidden{false};

    // Passive key grabs: wanted (any thread, under keyMutex) and held (the event thread's).
    std::mutex keyMutex;
    std::vector<uint32_t> keysWanted;
    std::atomic<bool> keysChanged{false};
    std::vector<uint32_t> keysHeld;

    // Park point and the last pointer position, under xMutex.
    bool parked = false;
    int32_t parkX = 0, parkY = 0;
    int32_t lastX = 0, lastY = 0;
    int screenW = 0, screenH = 0;

    // Event thread.
    std::recursive_mutex xMutex;  // every X call on dpy
    Display* dpy = nullptr;
    int xiOpcode = 0;
    bool haveXFixes = false;
    const int wakeFd;
    std::atomic<bool> stop{false};
    std::thread thread;
    bool running = false;  // under lifeMutex

    // The wake-up of the event thread lives as long as this object, so a wake never meets a closed one.
    explicit Impl(Source s) : source(s), wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Impl() {
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void wake() {
        if (wakeFd < 0) return;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
    }

    bool start() {
        std::promise<bool> ready;
        std::future<bool> ok = ready.get_future();
        stop = false;
        thread = std::thread([this, &ready] { run(ready); });
        if (!ok.get()) {
            thread.join();
            return false;
        }
        return true;
    }

    void finish() {
        stop = true;
        wake();
        if (thread.joinable()) thread.join();
    }

    bool open() {
        dpy = Platform::x11::OpenDisplay(false);
        if (!dpy) return false;
        int event = 0, error = 0;
        if (!XQueryExtension(dpy, "XInputExtension", &xiOpcode, &event, &error)) return false;
        int major = 2, minor = 2;
        if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) return false;
        int fixesEvent = 0, fixesError = 0;
        haveXFixes = XFixesQueryExtension(dpy, &fixesEvent, &fixesError);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawButtonRelease);
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
        XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
        screenW = DisplayWidth(dpy, DefaultScreen(dpy));
        screenH = DisplayHeight(dpy, DefaultScreen(dpy));
        queryPointer(lastX, lastY);
        keysHeld.clear();
        keysChanged = true;  // the wanted keys are grabbed again on this connection
        XSync(dpy, False);
        return wakeFd >= 0;
    }

    void close() {
        // A server that went away took its grabs and the hidden cursor with it: nothing is sent to it.
        if (dpy && Platform::x11::IsDead(dpy)) {
            Platform::x11::CloseDisplay(dpy);
            dpy = nullptr;
        }
        if (dpy) {
            if (grabbed) {
                XUngrabPointer(dpy, CurrentTime);
                XUngrabKeyboard(dpy, CurrentTime);
            }
            if (cursorHidden && haveXFixes) XFixesShowCursor(dpy, DefaultRootWindow(dpy));
            XSync(dpy, False);
            Platform::x11::CloseDisplay(dpy);
            dpy = nullptr;
        }
        grabbed = false;
        cursorHidden = false;
    }

    bool queryPointer(int32_t& x, int32_t& y) {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned m = 0;
        if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &m)) return false;
        x = rx, y = ry;
        return true;
    }

    // Brings the grab and the cursor to what is wanted (event thread, under xMutex).
    void applyModes() {
        const Window root = DefaultRootWindow(dpy);
        if (swallowWanted && !grabbed) {
            // The server keeps raw events from a client while it holds a core grab itself: the grab's own
            // events carry the input then.
            const unsigned mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask;
            const int p = XGrabPointer(dpy, root, False, mask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
            const int k = XGrabKeyboard(dpy, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
            if (p == GrabSuccess && k == GrabSuccess) {
                grabbed = true;
            } else {  // another client holds one: nothing half-held, tried again with the next events
                if (p == GrabSuccess) XUngrabPointer(dpy, CurrentTime);
                if (k == GrabSuccess) XUngrabKeyboard(dpy, CurrentTime);
            }
        } else if (!swallowWanted && grabbed) {
            XUngrabPointer(dpy, CurrentTime);
            XUngrabKeyboard(dpy, CurrentTime);
            // Released only once the server has done it: whoever sees grabbed() false can grab at once.
            XSync(dpy, False);
            grabbed = false;
        }
        if (keysChanged.exchange(false)) {
            std::vector<uint32_t> wanted;
            {
                std::lock_guard<std::mutex> lock(keyMutex);
                wanted = keysWanted;
            }
            for (uint32_t k : keysHeld) XUngrabKey(dpy, int(k), AnyModifier, root);
            keysHeld.clear();
            for (uint32_t k : wanted) {
                if (k < 8 || k > 255) continue;
                XGrabKey(dpy, int(k), AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
                keysHeld.push_back(k);
            }
        }
        if (haveXFixes && cursorHiddenWanted != cursorHidden) {
            if (cursorHiddenWanted) XFixesHideCursor(dpy, root);
            else XFixesShowCursor(dpy, root);
            cursorHidden = cursorHiddenWanted.load();
        }
        XFlush(dpy);
    }

    // The accelerated value of one axis of a raw event (0 when the event does not carry it).
    static double valuator(const XIRawEvent* raw, int axis) {
        int index = 0;
        for (int i = 0; i < raw->valuators.mask_len * 8; ++i) {
            if (!XIMaskIsSet(raw->valuators.mask, i)) continue;
            if (i == axis) return raw->valuators.values[index];
            ++index;
        }
        return 0;
    }

    // A motion of the grab's own (no raw values: the position tells the movement); false for one that
    // moved nothing, such as the motion a warp of ours makes.
    bool readCoreMotion(Pending& out) {
        int32_t x = lastX, y = lastY;
        queryPointer(x, y);
        if (x == lastX && y == lastY) return false;
        MouseEvent& e = out.mouse;
        e.message = MouseMessage::Move;
        e.x = x, e.y = y;
        if (parked) e.dx = x - parkX, e.dy = y - parkY;
        else e.dx = x - lastX, e.dy = y - lastY;
        lastX = x, lastY = y;
        return true;
    }

    void readMotion(const XIRawEvent* raw, Pending& out) {
        int32_t x = lastX, y = lastY;
        queryPointer(x, y);
        MouseEvent& e = out.mouse;
        e.message = MouseMessage::Move;
        if (parked) {
            e.x = x, e.y = y;
            e.dx = x - parkX, e.dy = y - parkY;
        } else {
            const int32_t rdx = int32_t(valuator(raw, 0)), rdy = int32_t(valuator(raw, 1));
            const int32_t px = lastX + rdx, py = lastY + rdy;
            const int32_t cx = std::clamp(px, 0, std::max(0, screenW - 1));
            const int32_t cy = std::clamp(py, 0, std::max(0, screenH - 1));
            if (cx == x && cy == y) {  // the server moved it by this event's motion: a push past an edge counts
                e.x = px, e.y = py;
                e.dx = rdx, e.dy = rdy;
            } else {  // absolute devices, or motion taken in by earlier reads
                e.x = x, e.y = y;
                e.dx = x - lastX, e.dy = y - lastY;
            }
        }
        lastX = x, lastY = y;
    }

    bool readButton(int button, bool press, Pending& out) {
        MouseEvent& e = out.mouse;
        e.x = lastX, e.y = lastY;
        switch (button) {
        case 1: e.message = press ? MouseMessage::LeftDown : MouseMessage::LeftUp; return true;
        case 2: e.message = press ? MouseMessage::MiddleDown : MouseMessage::MiddleUp; return true;
        case 3: e.message = press ? MouseMessage::RightDown : MouseMessage::RightUp; return true;
        case 4: case 5: case 6: case 7:
            if (!press) return false;
            e.message = button <= 5 ? MouseMessage::Wheel : MouseMessage::HWheel;
            e.wheelDelta = (button == 4 || button == 7) ? kWheelDelta : -kWheelDelta;
            return true;
        default: return false;
        }
    }

    void drain(std::vector<Pending>& out) {
        std::lock_guard<std::recursive_mutex> lock(xMutex);
        if (Platform::x11::IsDead(dpy)) return;
        applyModes();
        while (!Platform::x11::IsDead(dpy) && XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type != GenericEvent) {  // the grab's own events
                Pending p;
                bool keep = true;
                switch (ev.type) {
                case MotionNotify: keep = readCoreMotion(p); break;
                case ButtonPress: keep = readButton(int(ev.xbutton.button), true, p); break;
                case ButtonRelease: keep = readButton(int(ev.xbutton.button), false, p); break;
                case KeyPress:
                case KeyRelease:
                    p.isKey = true;
                    p.key.keycode = ev.xkey.keycode;
                    p.key.vk = VirtualKeyOfKeycode(p.key.keycode);
                    p.key.down = ev.type == KeyPress;
                    break;
                default: keep = false;
                }
                if (keep) out.push_back(p);
                continue;
            }
            XGenericEventCookie* cookie = &ev.xcookie;
            if (cookie->extension != xiOpcode || !XGetEventData(dpy, cookie)) continue;
            const XIRawEvent* raw = static_cast<const XIRawEvent*>(cookie->data);
            Pending p;
            bool keep = true;
            switch (cookie->evtype) {
            case XI_RawMotion: readMotion(raw, p); break;
            case XI_RawButtonPress: keep = readButton(raw->detail, true, p); break;
            case XI_RawButtonRelease: keep = readButton(raw->detail, false, p); break;
            case XI_RawKeyPress:
            case XI_RawKeyRelease:
                // A key of a passive grab of ours comes again as the grab's own event.
                if (std::find(keysHeld.begin(), keysHeld.end(), uint32_t(raw->detail)) != keysHeld.end()) {
                    keep = false;
                    break;
                }
                p.isKey = true;
                p.key.keycode = uint32_t(raw->detail);
                p.key.vk = VirtualKeyOfKeycode(p.key.keycode);
                p.key.down = cookie->evtype == XI_RawKeyPress;
                break;
            default: keep = false;
            }
            XFreeEventData(dpy, cookie);
            if (keep) out.push_back(p);
        }
        if (!Platform::x11::IsDead(dpy)) applyModes();  // a grab refused before is tried again with every batch
    }

    void run(std::promise<bool>& ready) {
        {
            std::lock_guard<std::recursive_mutex> lock(xMutex);
            if (!open()) {
                close();
                ready.set_value(false);
                return;
            }
        }
        ready.set_value(true);
        std::vector<Pending> batch;
        while (!stop && !Platform::x11::IsDead(dpy)) {
            batch.clear();
            drain(batch);
            for (const Pending& p : batch) {
                if (stop) break;
                if (p.isKey) dispatchKey(p.key);
                else dispatchMouse(p.mouse);
            }
            if (!batch.empty()) continue;
            pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (poll(fds, 2, 1000) < 0) continue;
            if (fds[0].revents & (POLLHUP | POLLERR)) break;  // the server went away
            if (fds[1].revents & POLLIN) {
                uint64_t n = 0;
                [[maybe_unused]] ssize_t r = read(wakeFd, &n, sizeof n);
            }
        }
        std::lock_guard<std::recursive_mutex> lock(xMutex);
        close();
    }

    Verdict dispatchMouse(const MouseEvent& e) {
        std::lock_guard<std::mutex> lock(chainMutex);
        for (Entry& entry : chain)
            if (entry.mouse && entry.mouse(e) == Verdict::Swallow) return Verdict::Swallow;
        return Verdict::Pass;
    }
    Verdict dispatchKey(const KeyEvent& e) {
        std::lock_guard<std::mutex> lock(chainMutex);
        for (Entry& entry : chain)
            if (entry.key && entry.key(e) == Verdict::Swallow) return Verdict::Swallow;
        return Verdict::Pass;
    }

    int add(Entry entry) {
        std::lock_guard<std::mutex> life(lifeMutex);
        if (source == kXServer && !running) {
            if (!start()) return 0;
            running = true;
        }
        std::lock_guard<std::mutex> lock(chainMutex);
        entry.id = nextId++;
        chain.insert(chain.begin(), std::move(entry));
        return chain.front().id;
    }
};

InputHooks::InputHooks(Source source) : m(std::make_unique<Impl>(source)) {}

InputHooks::~InputHooks() {
    std::lock_guard<std::mutex> life(m->lifeMutex);
    {
        std::lock_guard<std::mutex> lock(m->chainMutex);
        m->chain.clear();
    }
    if (m->running) m->finish();
    m->running = false;
}

InputHooks& InputHooks::system() {
    static InputHooks* hooks = new InputHooks(kXServer);  // outlives every static owner of a hook
    return *hooks;
}

int InputHooks::addMouseHook(MouseHook hook) {
    Entry e;
    e.mouse = std::move(hook);
    return m->add(std::move(e));
}

int InputHooks::addKeyboardHook(KeyboardHook hook) {
    Entry e;
    e.key = std::move(hook);
    return m->add(std::move(e));
}

void InputHooks::removeHook(int id) {
    std::lock_guard<std::mutex> life(m->lifeMutex);
    bool empty = false;
    {
        std::lock_guard<std::mutex> lock(m->chainMutex);  // waits for a hook that runs now
        m->chain.erase(std::remove_if(m->chain.begin(), m->chain.end(), [id](const Entry& e) { return e.id == id; }),
                       m->chain.end());
        empty = m->chain.empty();
    }
    if (empty && m->running) {
        m->finish();
        m->running = false;
        m->swallowWanted = false;
        m->cursorHiddenWanted = false;
    }
}

void InputHooks::setSwallow(bool on) {
    m->swallowWanted = on;
    if (m->source == kSyntheticOnly) m->grabbed = on;
    m->wake();
}
bool InputHooks::swallowWanted() const { return m->swallowWanted; }
bool InputHooks::grabbed() const { return m->grabbed; }

void InputHooks::setKeyGrabs(const std::vector<uint32_t>& keycodes) {
    {
        std::lock_guard<std::mutex> lock(m->keyMutex);
        m->keysWanted = keycodes;
    }
    m->keysChanged = true;
    m->wake();
}

void InputHooks::setCursorHidden(bool hidden) {
    m->cursorHiddenWanted = hidden;
    if (m->source == kSyntheticOnly) m->cursorHidden = hidden;
    m->wake();
}
bool InputHooks::cursorHidden() const { return m->cursorHidden; }

bool InputHooks::cursorPosition(int32_t& x, int32_t& y) {
    std::lock_guard<std::recursive_mutex> lock(m->xMutex);
    if (!m->dpy) {
        x = m->lastX, y = m->lastY;
        return m->source == kSyntheticOnly;
    }
    return m->queryPointer(x, y);
}

void InputHooks::warpCursor(int32_t x, int32_t y) {
    std::lock_guard<std::recursive_mutex> lock(m->xMutex);
    m->lastX = x, m->lastY = y;
    if (!m->dpy) return;
    XWarpPointer(m->dpy, None, DefaultRootWindow(m->dpy), 0, 0, 0, 0, x, y);
    XFlush(m->dpy);
}

void InputHooks::setPark(bool on, int32_t x, int32_t y) {
    std::lock_guard<std::recursive_mutex> lock(m->xMutex);
    m->parked = on;
    m->parkX = x, m->parkY = y;
}

Verdict InputHooks::feedMouse(const MouseEvent& event) { return m->dispatchMouse(event); }
Verdict InputHooks::feedKey(const KeyEvent& event) { return m->dispatchKey(event); }

}  // namespace Platform::hooks
