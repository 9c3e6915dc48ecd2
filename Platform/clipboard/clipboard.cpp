#include "Platform/clipboard/clipboard.h"
#include "Platform/mutter/mutter.h"
#include "Platform/x11/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <thread>
#include <vector>

namespace Platform::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

Atom A(Display* d, const char* name) { return XInternAtom(d, name, False); }

int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the next event that matches, up to the deadline. False on time-out or a broken connection.
template <class Match>
bool WaitForEvent(Display* d, XEvent& ev, Clock::time_point deadline, Match match) {
    while (true) {
        while (!Platform::x11::IsDead(d) && XPending(d) > 0) {
            XNextEvent(d, &ev);
            if (match(ev)) return true;
        }
        if (Platform::x11::IsDead(d)) return false;
        const int left = RemainingMs(deadline);
        if (left <= 0) return false;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        const int n = ::poll(&fd, 1, left);
        if (n < 0 && errno != EINTR) return false;
        if (fd.revents & (POLLERR | POLLHUP)) return false;
    }
}

// One request to the clipboard's owner on a connection of its own.
class Request {
public:
    Request() {
        Platform::x11::InitThreads();
        m_display = Platform::x11::OpenDisplay();
        if (!m_display) return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(m_display, m_window, PropertyChangeMask);
        m_property = A(m_display, "_IVRA_CLIPBOARD");
    }
    ~Request() {
        if (m_display) {
            if (!Platform::x11::IsDead(m_display)) XDestroyWindow(m_display, m_window);
            Platform::x11::CloseDisplay(m_display);
        }
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // Converts the clipboard to the target and collects the bytes (INCR transfers included).
    int Convert(const char* targetName, std::vector<unsigned char>& bytes, Atom& type, int& format, size_t maxBytes,
                int timeoutMs) {
        bytes.clear();
        if (!m_display) return kErrorNoDisplay;
        Display* d = m_display;
        const Atom clipboard = A(d, "CLIPBOARD");
        if (XGetSelectionOwner(d, clipboard) == None) return kErrorNoData;
        const Atom target = A(d, targetName);
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        XConvertSelection(d, clipboard, target, m_property, m_window, CurrentTime);
        XFlush(d);
        XEvent ev;
        if (!WaitForEvent(d, ev, deadline, [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == m_window;
            })) {
            return kErrorTimeout;
        }
        if (ev.xselection.property == None) return kErrorNoData;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const long maxLongs = static_cast<long>(maxBytes / 4 + 2);
        if (XGetWindowProperty(d, m_window, m_property, 0, maxLongs, True, AnyPropertyType, &type, &format, &items,
                               &after, &data) != Success) {
            return kErrorNoData;
        }
        const Atom incr = A(d, "INCR");
        if (type != incr) {
            const size_t size = items * static_cast<size_t>(format / 8 == 4 ? sizeof(long) : format / 8);
            if (data && format == 8) bytes.assign(data, data + items);
            else if (data) bytes.assign(data, data + size);
            if (data) XFree(data);
            if (after > 0 || (format == 8 && bytes.size() > maxBytes)) {
                bytes.clear();
                return kErrorTooLarge;
            }
            return kOk;
        }
        // Incremental transfer: each deleted property is answered by the next chunk, until an empty one.
        if (data) XFree(data);
        bool tooLarge = false;
        while (true) {
            if (!WaitForEvent(d, ev, deadline, [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == m_window &&
                           e.xproperty.atom == m_property && e.xproperty.state == PropertyNewValue;
                })) {
                bytes.clear();
                return kErrorTimeout;
            }
            data = nullptr;
            if (XGetWindowProperty(d, m_window, m_property, 0, maxLongs, True, AnyPropertyType, &type, &format,
                                   &items, &after, &data) != Success) {
                bytes.clear();
                return kErrorNoData;
            }
            const bool last = items == 0;
            if (data && !tooLarge) {
                bytes.insert(bytes.end(), data, data + items);
                if (bytes.size() > maxBytes) {
                    tooLarge = true;
                    bytes.clear();
                }
            }
            if (data) XFree(data);
            if (last) break;
        }
        return tooLarge ? kErrorTooLarge : kOk;
    }

    Display* display() const { return m_display; }

private:
    Display* m_display = nullptr;
    Window m_window = 0;
    Atom m_property = None;
};

std::string Latin1(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            const unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
            i += 2;
        } else {
            size_t len = (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
            out.push_back('?');
            i += len;
        }
    }
    return out;
}

// The process's clipboard owner: a hidden window on a connection and a thread of its own that answers the
// requests of other clients while this process owns the clipboard.
class Owner {
public:
    static Owner& Instance() {
        static Owner* owner = new Owner();  // lives to the end of the process; its thread never stops
        return *owner;
    }

    int Set(const std::string& utf8) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!Start()) return kErrorNoDisplay;
        m_text = utf8;
        const Atom clipboard = A(m_display, "CLIPBOARD");
        XSetSelectionOwner(m_display, clipboard, m_window, CurrentTime);
        XSync(m_display, False);
        if (XGetSelectionOwner(m_display, clipboard) != m_window) return kErrorNoData;
        return kOk;
    }

private:
    bool Start() {
        // A connection whose server went away is given up (its serving thread ends on its own).
        if (m_display && !Platform::x11::IsDead(m_display)) return true;
        m_display = nullptr;
        Platform::x11::InitThreads();
        m_display = Platform::x11::OpenDisplay();
        if (!m_display) return false;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        XFlush(m_display);
        std::thread([this] { Serve(); }).detach();
        return true;
    }

    void Serve() {
        Display* d = m_display;
        while (!Platform::x11::IsDead(d)) {
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                while (!Platform::x11::IsDead(d) && XPending(d) > 0) {
                    XEvent ev;
                    XNextEvent(d, &ev);
                    if (ev.type == SelectionRequest) Answer(ev.xselectionrequest);
                    if (ev.type == SelectionClear) m_text.clear();
                }
            }
            const int n = ::poll(&fd, 1, 1000);
            if (n < 0 && errno != EINTR) return;
            if (fd.revents & (POLLERR | POLLHUP)) return;
        }
    }

    void Answer(const XSelectionRequestEvent& request) {
        Display* d = m_display;
        const Atom property = request.property != None ? request.property : request.target;
        const Atom utf8 = A(d, "UTF8_STRING");
        const Atom plain = A(d, "text/plain;charset=utf-8");
        const Atom text = A(d, "TEXT");
        const Atom targets = A(d, "TARGETS");
        const Atom timestamp = A(d, "TIMESTAMP");
        bool answered = true;
        if (request.target == targets) {
            const Atom list[] = {targets, timestamp, utf8, plain, text, XA_STRING};
            XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list), 6);
        } else if (request.target == utf8 || request.target == plain || request.target == text) {
            XChangeProperty(d, request.requestor, property, request.target == plain ? plain : utf8, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(m_text.data()),
                            static_cast<int>(m_text.size()));
        } else if (request.target == XA_STRING) {
            const std::string latin1 = Latin1(m_text);
            XChangeProperty(d, request.requestor, property, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
        } else if (request.target == timestamp) {
            const long now = CurrentTime;
            XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&now), 1);
        } else {
            answered = false;
        }
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = d;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.property = answered ? property : None;
        reply.xselection.time = request.time;
        XSendEvent(d, request.requestor, False, NoEventMask, &reply);
        XFlush(d);
    }

    std::mutex m_mutex;
    Display* m_display = nullptr;
    Window m_window = 0;
    std::string m_text;
};

// The compositor's clipboard: the process's remote-desktop session, under its lock.
template <class F>
auto WithCompositor(F f) {
    auto& desktop = Platform::mutter::DesktopSession::Instance();
    std::lock_guard<std::mutex> lock(desktop.Lock());
    return f(desktop.Get());
}

bool IsTextType(const std::string& t) {
    return t == "text/plain;charset=utf-8" || t == "text/plain" || t == "UTF8_STRING" || t == "STRING" || t == "TEXT";
}

}  // namespace

std::unique_ptr<Watcher> Watcher::Create(int* error) {
    if (error) *error = kOk;
    if (Platform::mutter::AvailableNow()) {
        const bool ok = WithCompositor([](Platform::mutter::Session* s) { return s != nullptr; });
        if (!ok) {
            if (error) *error = kErrorNoDisplay;
            return nullptr;
        }
        std::unique_ptr<Watcher> w(new Watcher());
        w->m_compositor = true;
        w->m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        w->m_seenChanges = WithCompositor([](Platform::mutter::Session* s) { return s ? s->ClipboardChanges() : 0; });
        return w;
    }
    Platform::x11::InitThreads();
    Display* d = Platform::x11::OpenDisplay();
    if (!d) {
        if (error) *error = kErrorNoDisplay;
        return nullptr;
    }
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(d, &eventBase, &errorBase)) {
        Platform::x11::CloseDisplay(d);
        if (error) *error = kErrorNoExtension;
        return nullptr;
    }
    int major = 0, minor = 0;
    XFixesQueryVersion(d, &major, &minor);
    std::unique_ptr<Watcher> w(new Watcher());
    w->m_display = d;
    w->m_window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    w->m_eventBase = eventBase;
    w->m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    XFixesSelectSelectionInput(d, w->m_window, A(d, "CLIPBOARD"),
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(d, False);
    return w;
}

Watcher::~Watcher() {
    Display* d = static_cast<Display*>(m_display);
    if (d) {
        if (!Platform::x11::IsDead(d)) XDestroyWindow(d, m_window);
        Platform::x11::CloseDisplay(d);
    }
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

Watcher::Result Watcher::Wait(int timeoutMs) {
    Display* d = static_cast<Display*>(m_display);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (m_compositor) {
        // The session's count of owner changes, looked at ten times a second.
        while (true) {
            uint64_t count = 0;
            if (::read(m_wakeFd, &count, sizeof(count)) == sizeof(count)) return kStopped;
            bool gone = false;
            const uint64_t changes = WithCompositor([&gone](Platform::mutter::Session* s) {
                gone = s == nullptr;
                return s ? s->ClipboardChanges() : 0;
            });
            if (gone) return kBrokenConnection;
            if (changes < m_seenChanges) m_seenChanges = 0;  // a new session counts anew
            if (changes > m_seenChanges) {
                m_seenChanges = changes;
                return kChanged;
            }
            const int left = RemainingMs(deadline);
            if (left <= 0) return kTimedOut;
            pollfd fd{m_wakeFd, POLLIN, 0};
            if (::poll(&fd, 1, std::min(left, 100)) < 0 && errno != EINTR) return kBrokenConnection;
        }
    }
    while (true) {
        while (!Platform::x11::IsDead(d) && XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == m_eventBase + XFixesSelectionNotify) ++m_pendingChanges;
        }
        if (Platform::x11::IsDead(d)) return kBrokenConnection;
        uint64_t count = 0;
        if (::read(m_wakeFd, &count, sizeof(count)) == sizeof(count)) return kStopped;
        if (m_pendingChanges > 0) {
            --m_pendingChanges;
            return kChanged;
        }
        const int left = RemainingMs(deadline);
        if (left <= 0) return kTimedOut;
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, left);
        if (n < 0 && errno != EINTR) return kBrokenConnection;
        if (fds[0].revents & (POLLERR | POLLHUP)) return kBrokenConnection;
    }
}

void Watcher::Stop() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(m_wakeFd, &one, sizeof(one));
}

bool OffersText(int timeoutMs) {
    if (Platform::mutter::AvailableNow()) {
        return WithCompositor([](Platform::mutter::Session* s) {
            std::vector<std::string> types;
            if (!s) return false;
            s->ClipboardChanges(&types);
            return std::any_of(types.begin(), types.end(), IsTextType);
        });
    }
    Request request;
    std::vector<unsigned char> bytes;
    Atom type = None;
    int format = 0;
    const int status = request.Convert("TARGETS", bytes, type, format, 64 * 1024, timeoutMs);
    if (status == kErrorNoData && request.display() &&
        XGetSelectionOwner(request.display(), A(request.display(), "CLIPBOARD")) != None) {
        return true;  // an owner without a target list: let the read decide
    }
    if (status != kOk || format != 32) return false;
    Display* d = request.display();
    const Atom wanted[] = {A(d, "UTF8_STRING"), A(d, "text/plain;charset=utf-8"), XA_STRING, A(d, "TEXT")};
    const size_t count = bytes.size() / sizeof(long);
    const long* atoms = reinterpret_cast<const long*>(bytes.data());
    for (size_t i = 0; i < count; ++i) {
        for (Atom w : wanted) {
            if (static_cast<Atom>(atoms[i]) == w) return true;
        }
    }
    return false;
}

int ReadText(std::string& utf8, size_t maxBytes, int timeoutMs) {
    if (Platform::mutter::AvailableNow()) {
        return WithCompositor([&](Platform::mutter::Session* s) {
            utf8.clear();
            if (!s) return kErrorNoDisplay;
            std::vector<std::string> types;
            s->ClipboardChanges(&types);
            for (const char* want : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING"}) {
                if (std::find(types.begin(), types.end(), want) == types.end()) continue;
                switch (s->ReadClipboard(want, &utf8, maxBytes, timeoutMs)) {
                case Platform::mutter::Session::Read::Ok: return kOk;
                case Platform::mutter::Session::Read::TooLarge: return kErrorTooLarge;
                case Platform::mutter::Session::Read::TimedOut: return kErrorTimeout;
                case Platform::mutter::Session::Read::NoData: break;
                }
            }
            return kErrorNoData;
        });
    }
    Request request;
    std::vector<unsigned char> bytes;
    Atom type = None;
    int format = 0;
    int status = request.Convert("UTF8_STRING", bytes, type, format, maxBytes, timeoutMs);
    if (status == kErrorNoData) status = request.Convert("STRING", bytes, type, format, maxBytes, timeoutMs);
    if (status != kOk) return status;
    if (format != 8) return kErrorNoData;
    if (type == XA_STRING) {
        // Latin-1 to UTF-8.
        utf8.clear();
        for (unsigned char c : bytes) {
            if (c < 0x80) {
                utf8.push_back(static_cast<char>(c));
            } else {
                utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
                utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        if (utf8.size() > maxBytes) {
            utf8.clear();
            return kErrorTooLarge;
        }
        return kOk;
    }
    utf8.assign(bytes.begin(), bytes.end());
    return kOk;
}

int WriteText(const std::string& utf8) {
    if (Platform::mutter::AvailableNow())
        return WithCompositor([&](Platform::mutter::Session* s) {
            return s && s->SetClipboardText(utf8) ? kOk : kErrorNoDisplay;
        });
    return Owner::Instance().Set(utf8);
}

}  // namespace Platform::clipboard
