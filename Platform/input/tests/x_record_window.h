// A small window of a test's own that records what the X server delivers to it: the text of its key
// presses as a client reads it (XLookupString with the keyboard state of each event, the key map re-read
// whenever the server announces a change) and its button presses. The window takes the input focus and,
// once mapped, the test moves the pointer over it.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

namespace input_test {

class XRecordWindow {
public:
    // On the display that DISPLAY names, or on the one named.
    explicit XRecordWindow(const char* displayName = nullptr, int x = 0, int y = 0, int w = 200, int h = 200) {
        m_display = XOpenDisplay(displayName);
        if (!m_display) return;
        const int screen = DefaultScreen(m_display);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.event_mask = KeyPressMask | ButtonPressMask | StructureNotifyMask | ExposureMask;
        m_window = XCreateWindow(m_display, RootWindow(m_display, screen), x, y, unsigned(w), unsigned(h), 0,
                                 CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
        XMapRaised(m_display, m_window);
        XSync(m_display, False);
        for (int i = 0; i < 400 && !m_mapped; ++i) {
            Pump();
            if (!m_mapped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
    }
    ~XRecordWindow() {
        if (!m_display) return;
        if (m_window) XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    XRecordWindow(const XRecordWindow&) = delete;
    XRecordWindow& operator=(const XRecordWindow&) = delete;

    bool Ok() const { return m_display && m_window && m_mapped; }

    // Reads what has arrived.
    void Pump() {
        XSync(m_display, False);
        while (XPending(m_display) > 0) {
            XEvent ev;
            XNextEvent(m_display, &ev);
            switch (ev.type) {
            case MapNotify: m_mapped = true; break;
            case MappingNotify: XRefreshKeyboardMapping(&ev.xmapping); break;
            case KeyPress: {
                char buffer[32];
                KeySym sym = NoSymbol;
                const int n = XLookupString(&ev.xkey, buffer, sizeof buffer, &sym, nullptr);
                if (n > 0) {
                    for (int i = 0; i < n; ++i) m_text += Utf8(char32_t(uint8_t(buffer[i])));
                }
                // Characters past Latin-1 have no single-byte text: their keysyms carry them.
                else if (sym >= 0x01000100 && sym <= 0x0110FFFF) m_text += Utf8(char32_t(sym - 0x01000000));
                else if (sym == 0x20ac) m_text += "\xE2\x82\xAC";
                break;
            }
            case ButtonPress: ++m_buttons[ev.xbutton.button]; break;
            default: break;
            }
        }
    }
    // Pumps until the text has at least the given number of bytes (or time runs out); the text then.
    std::string WaitText(size_t bytes, int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            Pump();
            if (m_text.size() >= bytes || std::chrono::steady_clock::now() >= end) return m_text;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The presses of one button so far (after a pump).
    int Presses(unsigned button) {
        Pump();
        return m_buttons[button];
    }
    void Clear() {
        Pump();
        m_text.clear();
        m_buttons.clear();
    }
    Display* Dpy() const { return m_display; }

    // XLookupString gives Latin-1 bytes; the text is kept as UTF-8 throughout.
    static std::string Utf8(char32_t c) {
        std::string out;
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
        return out;
    }

private:
    Display* m_display = nullptr;
    Window m_window = 0;
    bool m_mapped = false;
    std::string m_text;
    std::map<unsigned, int> m_buttons;
};

}  // namespace input_test
