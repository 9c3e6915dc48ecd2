#include "Platform/input/uinput.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Platform::input::uinput {

int32_t AxisOfPixel(int32_t pixel, int32_t size) {
    if (size <= 1) return 0;
    if (pixel < 0) pixel = 0;
    if (pixel > size - 1) pixel = size - 1;
    return int32_t((int64_t(pixel) * kAxisMax + (size - 1) / 2) / (size - 1));
}

namespace {
void Put(std::vector<Event>& out, uint16_t type, uint16_t code, int32_t value) {
    out.push_back(Event{type, code, value});
}
void Syn(std::vector<Event>& out) {
    if (!out.empty()) Put(out, EV_SYN, SYN_REPORT, 0);
}
}  // namespace

// Touch ------------------------------------------------------------------------------------------------

int TouchEncoder::OpenSlots() const {
    int n = 0;
    for (const Slot& s : m_slots) n += s.open ? 1 : 0;
    return n;
}

void TouchEncoder::Frame(std::vector<Event>& out) {
    int first = -1;
    for (int i = 0; i < kTouchSlots; ++i) {
        if (m_slots[i].open) {
            first = i;
            break;
        }
    }
    const bool touching = first >= 0;
    if (touching) {
        if (m_slots[first].x != m_x) Put(out, EV_ABS, ABS_X, m_x = m_slots[first].x);
        if (m_slots[first].y != m_y) Put(out, EV_ABS, ABS_Y, m_y = m_slots[first].y);
    }
    if (touching != m_touching) Put(out, EV_KEY, BTN_TOUCH, (m_touching = touching) ? 1 : 0);
    Syn(out);
}

std::vector<Event> TouchEncoder::Encode(uint32_t count, const TouchContact* contacts, const Desktop& desktop) {
    std::vector<Event> out;
    for (uint32_t i = 0; i < count; ++i) {
        const TouchContact& c = contacts[i];
        if (c.pointerId >= uint32_t(kTouchSlots)) continue;
        const int slot = int(c.pointerId);
        Slot& s = m_slots[slot];
        const bool down = (c.pointerFlags & kPointerFlagDown) != 0;
        const bool update = (c.pointerFlags & kPointerFlagUpdate) != 0;
        const bool up = (c.pointerFlags & (kPointerFlagUp | kPointerFlagCanceled)) != 0;
        if (!s.open && !down) continue;  // an update or up of a contact that never went down
        auto select = [&] {
            if (m_currentSlot != slot) Put(out, EV_ABS, ABS_MT_SLOT, m_currentSlot = slot);
        };
        if (up) {
            select();
            Put(out, EV_ABS, ABS_MT_TRACKING_ID, -1);
            s = Slot{};
            continue;
        }
        if (down && !s.open) {
            select();
            Put(out, EV_ABS, ABS_MT_TRACKING_ID, m_nextTracking);
            m_nextTracking = m_nextTracking == 0xffff ? 1 : m_nextTracking + 1;
            s.open = true;
        }
        if (down || update) {
            const int32_t x = AxisOfPixel(c.x, desktop.width), y = AxisOfPixel(c.y, desktop.height);
            if (x != s.x) {
                select();
                Put(out, EV_ABS, ABS_MT_POSITION_X, s.x = x);
            }
            if (y != s.y) {
                select();
                Put(out, EV_ABS, ABS_MT_POSITION_Y, s.y = y);
            }
        }
    }
    Frame(out);
    return out;
}

std::vector<Event> TouchEncoder::ReleaseAll() {
    std::vector<Event> out;
    for (int i = 0; i < kTouchSlots; ++i) {
        if (!m_slots[i].open) continue;
        if (m_currentSlot != i) Put(out, EV_ABS, ABS_MT_SLOT, m_currentSlot = i);
        Put(out, EV_ABS, ABS_MT_TRACKING_ID, -1);
        m_slots[i] = Slot{};
    }
    Frame(out);
    return out;
}

// Pen ----------------------------------------------------------------------------------------------------

std::vector<Event> PenEncoder::Encode(const PenFrame& f, const Desktop& desktop) {
    std::vector<Event> out;
    const bool inRange = (f.pointerFlags & kPointerFlagInRange) && !(f.pointerFlags & kPointerFlagCanceled);
    const bool contact = inRange && (f.pointerFlags & kPointerFlagInContact) && !(f.pointerFlags & kPointerFlagUp);
    const bool barrel = inRange && (f.penFlags & kPenFlagBarrel);
    if (!inRange) return ReleaseAll();
    if (!m_inRange) Put(out, EV_KEY, BTN_TOOL_PEN, 1);
    m_inRange = true;
    const int32_t x = AxisOfPixel(f.x, desktop.width), y = AxisOfPixel(f.y, desktop.height);
    const int32_t pressure = contact ? int32_t(f.pressure > uint32_t(kPressureMax) ? kPressureMax : f.pressure) : 0;
    const int32_t tx = f.tiltX < -kTiltMax ? -kTiltMax : f.tiltX > kTiltMax ? kTiltMax : f.tiltX;
    const int32_t ty = f.tiltY < -kTiltMax ? -kTiltMax : f.tiltY > kTiltMax ? kTiltMax : f.tiltY;
    if (x != m_x) Put(out, EV_ABS, ABS_X, m_x = x);
    if (y != m_y) Put(out, EV_ABS, ABS_Y, m_y = y);
    if (pressure != m_pressure) Put(out, EV_ABS, ABS_PRESSURE, m_pressure = pressure);
    if (tx != m_tiltX) Put(out, EV_ABS, ABS_TILT_X, m_tiltX = tx);
    if (ty != m_tiltY) Put(out, EV_ABS, ABS_TILT_Y, m_tiltY = ty);
    if (contact != m_contact) Put(out, EV_KEY, BTN_TOUCH, (m_contact = contact) ? 1 : 0);
    if (barrel != m_barrel) Put(out, EV_KEY, BTN_STYLUS, (m_barrel = barrel) ? 1 : 0);
    Syn(out);
    return out;
}

std::vector<Event> PenEncoder::ReleaseAll() {
    std::vector<Event> out;
    if (m_contact) {
        Put(out, EV_ABS, ABS_PRESSURE, m_pressure = 0);
        Put(out, EV_KEY, BTN_TOUCH, 0);
        m_contact = false;
    }
    if (m_barrel) Put(out, EV_KEY, BTN_STYLUS, 0);
    m_barrel = false;
    if (m_inRange) Put(out, EV_KEY, BTN_TOOL_PEN, 0);
    m_inRange = false;
    Syn(out);
    return out;
}

// Keys ---------------------------------------------------------------------------------------------------

std::vector<Event> KeyEncoder::Encode(uint16_t code, bool down) {
    std::vector<Event> out;
    if (code == 0 || code >= m_down.size()) return out;
    Put(out, EV_KEY, code, down ? 1 : 0);
    m_down[code] = down;
    Syn(out);
    return out;
}

std::vector<Event> KeyEncoder::ReleaseAll() {
    std::vector<Event> out;
    for (size_t code = 0; code < m_down.size(); ++code) {
        if (!m_down[code]) continue;
        Put(out, EV_KEY, uint16_t(code), 0);
        m_down[code] = false;
    }
    Syn(out);
    return out;
}

// Pointer ------------------------------------------------------------------------------------------------

std::vector<Event> PointerEncoder::Move(int32_t x, int32_t y, const Desktop& desktop) {
    std::vector<Event> out;
    Put(out, EV_ABS, ABS_X, AxisOfPixel(x, desktop.width));
    Put(out, EV_ABS, ABS_Y, AxisOfPixel(y, desktop.height));
    Syn(out);
    return out;
}

std::vector<Event> PointerEncoder::Button(int button, bool down) {
    std::vector<Event> out;
    bool* state = button == 1 ? &m_left : button == 2 ? &m_middle : button == 3 ? &m_right : nullptr;
    if (!state) return out;
    Put(out, EV_KEY, button == 1 ? BTN_LEFT : button == 2 ? BTN_MIDDLE : BTN_RIGHT, down ? 1 : 0);
    *state = down;
    Syn(out);
    return out;
}

std::vector<Event> PointerEncoder::Wheel(int32_t delta, bool horizontal) {
    std::vector<Event> out;
    if (delta == 0) return out;
    int32_t& rest = m_wheelRest[horizontal ? 1 : 0];
    if ((rest > 0 && delta < 0) || (rest < 0 && delta > 0)) rest = 0;
    // Amounts far past any wheel are kept to a range the sums cannot overflow.
    const int32_t amount = std::clamp<int32_t>(delta, -120 * 1000, 120 * 1000);
    rest += amount;
    const int32_t steps = rest / 120;
    rest -= steps * 120;
    Put(out, EV_REL, horizontal ? REL_HWHEEL_HI_RES : REL_WHEEL_HI_RES, amount);
    if (steps != 0) Put(out, EV_REL, horizontal ? REL_HWHEEL : REL_WHEEL, steps);
    Syn(out);
    return out;
}

std::vector<Event> PointerEncoder::ReleaseAll() {
    std::vector<Event> out;
    if (m_left) Put(out, EV_KEY, BTN_LEFT, 0);
    if (m_middle) Put(out, EV_KEY, BTN_MIDDLE, 0);
    if (m_right) Put(out, EV_KEY, BTN_RIGHT, 0);
    m_left = m_middle = m_right = false;
    Syn(out);
    return out;
}

// Devices ------------------------------------------------------------------------------------------------

namespace {

class DeviceWriter final : public Writer {
public:
    explicit DeviceWriter(int fd) : m_fd(fd) {}
    ~DeviceWriter() override {
        // Destroying the device makes the kernel release whatever it still holds.
        ioctl(m_fd, UI_DEV_DESTROY);
        close(m_fd);
    }
    bool Write(const Event* events, size_t count) override {
        std::vector<input_event> raw(count);
        for (size_t i = 0; i < count; ++i) {
            raw[i] = input_event{};
            raw[i].type = events[i].type;
            raw[i].code = events[i].code;
            raw[i].value = events[i].value;
        }
        const size_t bytes = raw.size() * sizeof(input_event);
        const char* p = reinterpret_cast<const char*>(raw.data());
        size_t done = 0;
        while (done < bytes) {
            const ssize_t n = write(m_fd, p + done, bytes - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }

private:
    int m_fd;
};

bool SetAbs(int fd, uint16_t code, int32_t min, int32_t max, int32_t resolution = 0) {
    if (ioctl(fd, UI_SET_ABSBIT, code) < 0) return false;
    uinput_abs_setup abs{};
    abs.code = code;
    abs.absinfo.minimum = min;
    abs.absinfo.maximum = max;
    abs.absinfo.resolution = resolution;
    return ioctl(fd, UI_ABS_SETUP, &abs) >= 0;
}

}  // namespace

bool Available() { return access("/dev/uinput", W_OK) == 0; }

std::unique_ptr<Writer> CreateDevice(DeviceKind kind) {
    const int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    bool ok = true;
    const char* name = "Ivra Display input";
    switch (kind) {
    case DeviceKind::Touch:
        name = "Ivra Display touch";
        ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) >= 0 && ioctl(fd, UI_SET_KEYBIT, BTN_TOUCH) >= 0 &&
             ioctl(fd, UI_SET_EVBIT, EV_ABS) >= 0 && ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT) >= 0 &&
             SetAbs(fd, ABS_X, 0, kAxisMax) && SetAbs(fd, ABS_Y, 0, kAxisMax) &&
             SetAbs(fd, ABS_MT_SLOT, 0, kTouchSlots - 1) && SetAbs(fd, ABS_MT_TRACKING_ID, 0, 0xffff) &&
             SetAbs(fd, ABS_MT_POSITION_X, 0, kAxisMax) && SetAbs(fd, ABS_MT_POSITION_Y, 0, kAxisMax);
        break;
    case DeviceKind::Pen:
        name = "Ivra Display pen";
        ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) >= 0 && ioctl(fd, UI_SET_KEYBIT, BTN_TOOL_PEN) >= 0 &&
             ioctl(fd, UI_SET_KEYBIT, BTN_TOUCH) >= 0 && ioctl(fd, UI_SET_KEYBIT, BTN_STYLUS) >= 0 &&
             ioctl(fd, UI_SET_EVBIT, EV_ABS) >= 0 && ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT) >= 0 &&
             SetAbs(fd, ABS_X, 0, kAxisMax) && SetAbs(fd, ABS_Y, 0, kAxisMax) &&
             SetAbs(fd, ABS_PRESSURE, 0, kPressureMax) && SetAbs(fd, ABS_TILT_X, -kTiltMax, kTiltMax) &&
             SetAbs(fd, ABS_TILT_Y, -kTiltMax, kTiltMax);
        break;
    case DeviceKind::Keyboard:
        name = "Ivra Display keyboard";
        ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) >= 0;
        for (int code = 1; ok && code < 256; ++code) ok = ioctl(fd, UI_SET_KEYBIT, code) >= 0;
        break;
    case DeviceKind::Pointer:
        name = "Ivra Display pointer";
        ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) >= 0 && ioctl(fd, UI_SET_KEYBIT, BTN_LEFT) >= 0 &&
             ioctl(fd, UI_SET_KEYBIT, BTN_RIGHT) >= 0 && ioctl(fd, UI_SET_KEYBIT, BTN_MIDDLE) >= 0 &&
             ioctl(fd, UI_SET_EVBIT, EV_REL) >= 0 && ioctl(fd, UI_SET_RELBIT, REL_WHEEL) >= 0 &&
             ioctl(fd, UI_SET_RELBIT, REL_HWHEEL) >= 0 && ioctl(fd, UI_SET_RELBIT, REL_WHEEL_HI_RES) >= 0 &&
             ioctl(fd, UI_SET_RELBIT, REL_HWHEEL_HI_RES) >= 0 && ioctl(fd, UI_SET_EVBIT, EV_ABS) >= 0 &&
             SetAbs(fd, ABS_X, 0, kAxisMax) && SetAbs(fd, ABS_Y, 0, kAxisMax);
        break;
    }
    if (ok) {
        uinput_setup setup{};
        setup.id.bustype = BUS_VIRTUAL;
        setup.id.vendor = 0;
        setup.id.product = 0x0100 + uint16_t(kind);
        std::strncpy(setup.name, name, UINPUT_MAX_NAME_SIZE - 1);
        ok = ioctl(fd, UI_DEV_SETUP, &setup) >= 0 && ioctl(fd, UI_DEV_CREATE) >= 0;
    }
    if (!ok) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<DeviceWriter>(fd);
}

}  // namespace Platform::input::uinput
