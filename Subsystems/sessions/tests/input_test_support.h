// Doubles for the input tests: a sink that records what would be injected, a US keymap, and a delegate
// side for the remote input handlers.
#pragma once

#include "Subsystems/sessions/input/Ivra_InputInjectors.h"
#include "Subsystems/sessions/input/Ivra_RemoteInput.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace input_test {

namespace pi = Platform::input;
using Ivra::Input::INPUT;

class RecordingSink : public Ivra::Input::InputSink {
public:
    uint32_t sendInput(uint32_t count, const INPUT* inputs) override {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(std::vector<INPUT>(inputs, inputs + count));
        // A Caps Lock press toggles the lock of the keymap that watches this sink.
        for (uint32_t i = 0; capsLock && i < count; ++i) {
            if (inputs[i].type == pi::kInputKeyboard && inputs[i].ki.vk == 20 && !(inputs[i].ki.flags & pi::kKeyUp))
                *capsLock = !*capsLock;
        }
        return failAfter >= 0 ? uint32_t(std::min<int>(int(count), failAfter)) : count;
    }
    bool sendTouchInput(uint32_t count, const pi::TouchContact* contacts) override {
        {
            std::lock_guard<std::mutex> lock(m);
            touches.push_back(std::vector<pi::TouchContact>(contacts, contacts + count));
        }
        cv.notify_all();
        return true;
    }
    bool injectPen(const pi::PenFrame& f) override {
        std::lock_guard<std::mutex> lock(m);
        pens.push_back(f);
        return true;
    }
    bool penAvailable() override { return true; }
    bool desktopSize(int& w, int& h) override {
        w = width;
        h = height;
        return true;
    }
    void showCursor(bool show) override {
        std::lock_guard<std::mutex> lock(m);
        cursor.push_back(show);
    }
    // Key records as text: "+16" down, "-16" up, "+u00e4" a character down.
    std::vector<std::string> Keys() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        for (const auto& call : calls) {
            for (const INPUT& in : call) {
                if (in.type != pi::kInputKeyboard) continue;
                std::string s = (in.ki.flags & pi::kKeyUp) ? "-" : "+";
                if (in.ki.flags & pi::kKeyUnicode) {
                    char buf[16];
                    snprintf(buf, sizeof buf, "u%04x", unsigned(in.ki.scan));
                    s += buf;
                } else {
                    s += std::to_string(in.ki.vk);
                }
                out.push_back(s);
            }
        }
        return out;
    }
    std::vector<INPUT> Mouse() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<INPUT> out;
        for (const auto& call : calls)
            for (const INPUT& in : call)
                if (in.type == pi::kInputMouse) out.push_back(in);
        return out;
    }
    template <class P>
    bool WaitTouches(P pred, int ms = 10000) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(touches); });
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m);
        calls.clear();
        touches.clear();
        pens.clear();
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<INPUT>> calls;
    std::vector<std::vector<pi::TouchContact>> touches;
    std::vector<pi::PenFrame> pens;
    std::vector<bool> cursor;  // shown (true) or hidden, in order
    int failAfter = -1;
    bool* capsLock = nullptr;
    int width = 1920, height = 1080;
};

// A US layout: letters, digits, space and the punctuation of the main block.
class UsKeymap : public pi::Keymap {
public:
    int16_t VkKeyScan(char32_t c) override {
        if (c >= 'a' && c <= 'z') return int16_t(c - 32);
        if (c >= 'A' && c <= 'Z') return int16_t(c | 0x100);
        if (c >= '0' && c <= '9') return int16_t(c);
        if (c == ' ') return 0x20;
        for (const auto& p : kPunct) {
            if (p.plain == c) return int16_t(p.vk);
            if (p.shifted == c) return int16_t(p.vk | 0x100);
        }
        return -1;
    }
    int ToUnicode(uint16_t vk, bool shift, bool caps, char32_t& out) override {
        if (vk >= 'A' && vk <= 'Z') {
            out = (shift != caps) ? char32_t(vk) : char32_t(vk + 32);
            return 1;
        }
        for (const auto& p : kPunct) {
            if (p.vk == vk) {
                out = shift ? p.shifted : p.plain;
                return 1;
            }
        }
        if (vk == 0x20) {
            out = ' ';
            return 1;
        }
        return 0;
    }
    bool CapsLockOn() override { return caps; }
    bool IsKeyDown(uint16_t vk) override { return vk == 0x10 && shiftDown; }

    bool caps = false;
    bool shiftDown = false;

private:
    struct P {
        uint16_t vk;
        char32_t plain, shifted;
    };
    static constexpr P kPunct[] = {{'1', '1', '!'}, {'2', '2', '@'}, {0xBC, ',', '<'}, {0xBE, '.', '>'},
                                   {0xBF, '/', '?'}, {0xBD, '-', '_'}, {0xBB, '=', '+'}};
};

class FakeHost : public Ivra::Sessions::Ivra_RemoteInputHost {
public:
    bool isStreaming() override { return streaming; }
    std::recursive_mutex& inputLock() override { return lock; }
    bool displayManagerTarget(Ivra::Sessions::Ivra_InjectorSet& s, Ivra::Sessions::Ivra_CaptureGeometry& g) override {
        if (!hasDisplayManager) return false;
        s = dm;
        g = capture;
        return true;
    }
    bool instanceTarget(Ivra::Sessions::Ivra_InjectorSet& s, Ivra::Sessions::Ivra_VirtualDisplayView& v) override {
        if (!hasInstance) return false;
        s = instance;
        v = view;
        return true;
    }
    Ivra::Input::mouse* controllerMouse() override { return controller; }
    Peer peer() override { return peerInfo; }
    bool cursorHidden() override { return hidden; }
    void sendCursorLocation() override { ++cursorSends; }
    bool ctrlAltDelAllowed() override { return cadAllowed; }

    std::recursive_mutex lock;
    bool streaming = true, hasDisplayManager = true, hasInstance = false, hidden = false, cadAllowed = false;
    Ivra::Sessions::Ivra_InjectorSet dm, instance;
    Ivra::Sessions::Ivra_CaptureGeometry capture{1920, 1080, 0, 1920, 1080, 0, 0};
    Ivra::Sessions::Ivra_VirtualDisplayView view;
    Ivra::Input::mouse* controller = nullptr;
    Peer peerInfo;
    int cursorSends = 0;
};

// Payload builders (the viewer's layouts).
inline void PutBE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8), b[at + 3] = uint8_t(v);
}
inline void PutLEDouble(std::vector<uint8_t>& b, size_t at, double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline std::vector<uint8_t> TouchBody(uint32_t phase, uint32_t button, double x, double y, uint32_t id, uint8_t flags) {
    std::vector<uint8_t> b(46, 0);
    PutBE32(b, 0, 1);
    PutBE32(b, 4, phase);
    PutBE32(b, 8, button);
    PutLEDouble(b, 12, x);
    PutLEDouble(b, 20, y);
    PutLEDouble(b, 28, 1.0);
    PutBE32(b, 36, id);
    b[40] = flags;
    return b;
}
// Text as the viewer writes it: 0xFF 0xFE, UTF-16LE, one zero byte.
inline std::vector<uint8_t> KeyBody(uint8_t flags, uint8_t special, const std::u16string& text) {
    std::vector<uint8_t> b(46, 0);
    PutBE32(b, 0, 1);
    PutLEDouble(b, 28, 1.0);
    PutBE32(b, 36, 1);
    b[40] = flags;
    b[41] = special;
    if (!special && !text.empty()) {
        PutBE32(b, 42, uint32_t(text.size() * 2 + 3));
        b.push_back(0xFF);
        b.push_back(0xFE);
        for (char16_t c : text) {
            b.push_back(uint8_t(c & 0xFF));
            b.push_back(uint8_t(c >> 8));
        }
        b.push_back(0);
    }
    return b;
}
inline std::vector<uint8_t> StylusBody(uint32_t phase, uint32_t buttons, double x, double y, double pressure,
                                       double azimuth, double altitude) {
    std::vector<uint8_t> b(85, 0);
    PutBE32(b, 0, 1);
    PutBE32(b, 16, phase);
    PutBE32(b, 20, buttons);
    PutLEDouble(b, 24, x);
    PutLEDouble(b, 32, y);
    PutLEDouble(b, 40, pressure);
    PutLEDouble(b, 53, azimuth);
    PutLEDouble(b, 61, altitude);
    return b;
}

}  // namespace input_test
