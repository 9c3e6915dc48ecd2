// The input injectors of a session: touch contacts kept alive by the "Active Touch Thread", absolute mouse
// input and wheel steps, one synthetic pen, the held-key tracker of a remote-desktop session and the pen
// pressure curves; plus the mapping from a position in the encoded frame to a desktop position, and the
// per-application table of redo shortcuts (rlookup.dat in the install folder).
//
// Desktop positions are pixels of the virtual desktop: the X screen with every monitor on it, whose top-left
// corner is (0, 0). Every injection goes through an InputSink; the default sink is the privacy-mode input
// path of the utilities (which injects through the input layer's back-end, uinput or XTest).
#pragma once

#include "Platform/input/input.h"
#include "Subsystems/utility/Ivra_Thread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <mutex>
#include <new>
#include <queue>
#include <string>
#include <vector>

namespace Ivra::Input {

using INPUT = Platform::input::Input;
using POINTER_TOUCH_INFO = Platform::input::TouchContact;
using PenFrame = Platform::input::PenFrame;

// Where injected input goes.
class InputSink {
public:
    virtual ~InputSink() = default;
    virtual uint32_t sendInput(uint32_t count, const INPUT* inputs) = 0;
    virtual bool sendTouchInput(uint32_t count, const POINTER_TOUCH_INFO* contacts) = 0;
    virtual bool injectPen(const PenFrame& frame) = 0;
    // Whether a pen can be injected at all (the pen device exists).
    virtual bool penAvailable() = 0;
    // The virtual desktop's size; false when unknown.
    virtual bool desktopSize(int& width, int& height) = 0;
    // Hides (false) or shows (true) the pointer's cursor, as a touch down and up on a device do.
    virtual void showCursor(bool show) = 0;
};
// The privacy-mode path of the utilities, and the input layer for pens and the desktop size.
InputSink& DefaultSink();

// Pointer flags of touch contacts.
constexpr uint32_t kTouchFlagsDown = 0x10006;
constexpr uint32_t kTouchFlagsUpdate = 0x20006;
constexpr uint32_t kTouchFlagsUp = 0x40002;

constexpr int kMaxTouchContacts = 12;

// Injector input: contact 0..11, desktop pixels, phase 0 down, 1 move, 2 up, button 0 left, 1 middle,
// 2 right (read by the mouse injector only).
struct TouchEvent {
    uint64_t contact = 0;
    float x = 0;
    float y = 0;
    uint32_t phase = 0;
    uint32_t button = 0;
};

class touch {
public:
    explicit touch(bool loadTable, InputSink* sink = nullptr);
    ~touch();
    // Deleting one whose active-touch thread does not end within the shut-down bound keeps it alive,
    // with a log line, rather than free what the thread uses.
    static void operator delete(touch* t, std::destroying_delete_t);
    touch(const touch&) = delete;
    touch& operator=(const touch&) = delete;

    void handleTouch(const TouchEvent& event);
    void handlePinch(const TouchEvent& first, const TouchEvent& second);
    void sendUndo();
    void sendRedo();

    // Test support: active contacts, and the pointer id of an active contact (-1 when inactive).
    int activeContacts();
    int pointerIdOf(uint64_t contact);
    bool threadRunning() const { return m_running.load(); }

private:
    // A contact: what was injected last (repeated while the finger rests) and the states still to
    // inject, in the order they came. Every down, move and up is injected, none merged into the next.
    struct Slot {
        uint8_t active = 0;
        uint8_t injected = 0;  // info went out at least once
        POINTER_TOUCH_INFO info{};
        std::deque<POINTER_TOUCH_INFO> pending;
    };
    // States a contact may have waiting; past it the newest move replaces the one before it.
    static constexpr size_t kMaxPendingStates = 1024;
    void updateContact(const TouchEvent& event);
    void activeTouchThread();
    void signal();
    bool anyActiveLocked() const;

    InputSink* m_sink;
    Slot m_slots[kMaxTouchContacts];
    POINTER_TOUCH_INFO m_injection[kMaxTouchContacts]{};
    std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<uint32_t>> m_freeIds;
    std::mutex m_entryMutex;
    std::mutex m_contactsMutex;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_signalled = false;  // under m_wakeMutex
    std::atomic<int> m_running{0};
    bool threadEnded();  // stops the thread and waits, bounded
    Ivra::Utility::Ivra_Thread m_thread{L"Active Touch Thread", 0};
};

class mouse {
public:
    explicit mouse(InputSink* sink = nullptr);
    void handleMouse(const TouchEvent& event);
    void moveTo(double x, double y);
    // Buttons that this injector pressed and did not release yet; released by releaseAll and on
    // destruction, so a session that ends mid-drag leaves no button down.
    void releaseAll();
    ~mouse();

private:
    bool absolute(double x, double y, INPUT& out);
    InputSink* m_sink;
    std::mutex m_mutex;
    bool m_down[3] = {false, false, false};
};

// Wheel offsets, accumulated over every session.
void handleScroll(double xoff, double yoff, InputSink* sink = nullptr);
// Test support.
void resetScrollTotals();

// Frame -> desktop mapping. Rotations are 1 none, 2 90°, 3 180°, 4 270°.
void mapMirroredPosition(int displayWidth, int displayHeight, int encodedWidth, int encodedHeight, int rotationE,
                         int rotationF, double& x, double& y, bool sizeDiffers);
void mapPositionToDisplay(double& x, double& y, bool mirrored, int displayWidth, int displayHeight, int rotationA,
                          int maxWidth, int maxHeight, int encodedWidth, int encodedHeight, int rotationB,
                          int originLeft, int originTop);

// What the direct-mode mapping reads of a session's display controller (IvraDirect::mapToDesktop gathers it
// and calls mapDirectToDesktop): the virtual monitor mirrors or extends, the encoded frame, the maximum
// resolution, the monitor's desktop rectangle and rotation, the rotation of the display it mirrors, whether
// that display's size differs, and (mirroring) the virtual monitor's desktop position.
struct DirectDisplayView {
    bool mirroring = false;
    int encodedWidth = 0, encodedHeight = 0;
    int maxWidth = 0, maxHeight = 0;
    int left = 0, top = 0, width = 0, height = 0;
    int rotation = 1;          // R, the virtual monitor's
    int mirroredRotation = 1;  // S, of the display it mirrors
    bool sizeDiffers = false;
    int positionX = 0, positionY = 0;
};
// A frame position of a direct-mode touch to desktop pixels, in place.
void mapDirectToDesktop(double& x, double& y, const DirectDisplayView& view);

POINTER_TOUCH_INFO MakeTouchFromInfo(int x, int y, int radius, uint32_t id, uint32_t orientation, uint32_t pressure);

// The application table of rlookup.dat.
struct ApplicationEntry {
    std::string name;  // lower case
    int32_t mode = 0;
};
void loadApplicationTable();
// Parses the text of rlookup.dat into entries (comments and lines of other than two fields skipped, a mode
// that is not a decimal number skips its line).
std::vector<ApplicationEntry> parseApplicationTable(const std::string& text);
std::vector<ApplicationEntry> applicationTable();
int32_t lookupApplicationMode(const std::string& executablePath);
int32_t lookupForegroundApplicationMode();
// Test support: empties the table so that the next load reads the file again.
void resetApplicationTable();

// The pen ----------------------------------------------------------------------------------------------

struct PenRecord {
    double x = 0, y = 0;  // desktop pixels
    double force = 0;     // 0..1
    double azimuth = 0, altitude = 0;  // radians
};
struct VirtualScreenRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

class stylus {
public:
    explicit stylus(InputSink* sink = nullptr);
    virtual ~stylus();
    stylus(const stylus&) = delete;
    stylus& operator=(const stylus&) = delete;

    // Phase 0 down, 1 move, 2 up, 3 cancel.
    void handlePenEvent(uint32_t phase, const PenRecord& pen, const VirtualScreenRect& screen, bool hover,
                        bool barrel);
    virtual bool inject(const PenFrame& frame);
    bool hasDevice() const { return m_device; }
    // Takes a pen that is still in contact or in range out of it (a session that ends mid-stroke).
    void release();

    // The frame that handlePenEvent injects, without injecting it; false when the event is refused.
    static bool makeFrame(uint32_t phase, const PenRecord& pen, const VirtualScreenRect& screen, bool hover,
                          bool barrel, PenFrame& out);
    // Tilt in degrees from azimuth and altitude (the rule is in the source).
    static void tilt(double azimuth, double altitude, int32_t& tiltX, int32_t& tiltY);

private:
    InputSink* m_sink;
    bool m_device = false;
    PenFrame m_last{};
};

class keyboard {
public:
    explicit keyboard(InputSink* sink = nullptr);
    ~keyboard();
    keyboard(const keyboard&) = delete;
    keyboard& operator=(const keyboard&) = delete;

    static void makeKeyInput(INPUT& record, uint16_t virtualKey, uint32_t flags, uint16_t scanCode);
    void trackKeys(const INPUT* records, size_t count);
    void releaseAll();
    void sendKeyUp(uint16_t virtualKey);
    std::vector<uint16_t> heldKeys() const;
    bool isHeld(uint16_t virtualKey) const;

private:
    InputSink* m_sink;
    mutable std::mutex m_mutex;
    std::vector<INPUT> m_held;
};

double pressureCurve(double pressure, int curve);

}  // namespace Ivra::Input
