// The uinput back-end of the input layer: a multi-touch screen (type-B slots), a pen tablet with pressure
// and tilt, a keyboard and an absolute pointer, each a kernel input device of its own. The encoder turns
// the layer's records into input_event sequences; it writes them through a writer, so the encoding can be
// checked without the device node.
#pragma once

#include "Platform/input/input.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Platform::input::uinput {

// One input_event without its time stamp (the kernel stamps what a device writes).
struct Event {
    uint16_t type = 0;
    uint16_t code = 0;
    int32_t value = 0;
    bool operator==(const Event& o) const { return type == o.type && code == o.code && value == o.value; }
};

class Writer {
public:
    virtual ~Writer() = default;
    virtual bool Write(const Event* events, size_t count) = 0;
};

// Absolute axes of every device run 0..kAxisMax over the virtual desktop (the X screen).
constexpr int32_t kAxisMax = 32767;
constexpr int kTouchSlots = 12;
constexpr int32_t kPressureMax = 1024;
constexpr int32_t kTiltMax = 90;

struct Desktop {
    int32_t width = 1;
    int32_t height = 1;
};
int32_t AxisOfPixel(int32_t pixel, int32_t size);

// Touch frames: contacts by pointer id (0..11); a down opens a slot with a new tracking id, an update moves
// it, an up closes it; the first open slot also drives the single-touch axes and BTN_TOUCH.
class TouchEncoder {
public:
    std::vector<Event> Encode(uint32_t count, const TouchContact* contacts, const Desktop& desktop);
    // Closes every open slot (empty when none is open).
    std::vector<Event> ReleaseAll();
    int OpenSlots() const;

private:
    struct Slot {
        bool open = false;
        int32_t x = -1, y = -1;
    };
    std::array<Slot, kTouchSlots> m_slots{};
    int m_currentSlot = -1;
    int32_t m_nextTracking = 1;
    bool m_touching = false;
    int32_t m_x = -1, m_y = -1;
    void Frame(std::vector<Event>& out);
};

// Pen frames: in range (BTN_TOOL_PEN), in contact (BTN_TOUCH), barrel (BTN_STYLUS), position, pressure
// 0..1024 (0 out of contact), tilt -90..90 degrees. A cancelled frame takes the pen out of range.
class PenEncoder {
public:
    std::vector<Event> Encode(const PenFrame& frame, const Desktop& desktop);
    std::vector<Event> ReleaseAll();

private:
    bool m_inRange = false, m_contact = false, m_barrel = false;
    int32_t m_x = -1, m_y = -1, m_pressure = -1, m_tiltX = 0x7fffffff, m_tiltY = 0x7fffffff;
};

// Keys by evdev code, held keys remembered for ReleaseAll.
class KeyEncoder {
public:
    std::vector<Event> Encode(uint16_t code, bool down);
    std::vector<Event> ReleaseAll();

private:
    std::array<bool, 768> m_down{};
};

// Absolute pointer: position, the three buttons, and the wheel in the units of its source (120 a notch):
// every amount as a high-resolution step, and a whole step each time the amounts of one direction add up
// to a notch (a turn to the other direction starts the count anew).
class PointerEncoder {
public:
    std::vector<Event> Move(int32_t x, int32_t y, const Desktop& desktop);
    std::vector<Event> Button(int button /* 1 left, 2 middle, 3 right */, bool down);
    std::vector<Event> Wheel(int32_t delta, bool horizontal);
    std::vector<Event> ReleaseAll();

private:
    bool m_left = false, m_middle = false, m_right = false;
    int32_t m_wheelRest[2] = {0, 0};  // vertical, horizontal: what is not a notch yet
};

// A kernel device made through /dev/uinput; the writer writes its events (with a closing report each).
enum class DeviceKind { Touch, Pen, Keyboard, Pointer };
std::unique_ptr<Writer> CreateDevice(DeviceKind kind);
// Whether this process may make devices (the node exists and is writable).
bool Available();

}  // namespace Platform::input::uinput
