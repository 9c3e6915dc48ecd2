// The viewer's input arithmetic, free of any window: window points to fractions of the remote picture and
// back, the picture's bounds in the window, the key codes the protocol carries and the key flags.
#pragma once

#include <cstdint>
#include <string>

namespace Ivra::Video::Viewer {

// Orientation t (0..3) of the shown picture and the fake-portrait state P.
struct ViewerGeometry {
    double windowWidth = 0, windowHeight = 0;  // Ew, Eh as the caller measured them
    double imageWidth = 0, imageHeight = 0;    // W, H: the last presented frame image
    int32_t orientation = 0;
    bool fakePortrait = false;
};

// A point of the window into fractions of the picture, already in the order the events carry them (x and
// y exchanged for orientations 1 and 3). False (nothing to send) when a size is 0. Points on the black bars
// give values outside 0..1.
bool MapWindowPointToPicture(const ViewerGeometry& g, double x, double y, double& outX, double& outY);

// The picture's corners in window coordinates; Ew and Eh are the window's own width and height.
struct PictureBounds {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
PictureBounds ComputePictureBounds(const ViewerGeometry& g);
bool IsOutsidePicture(const PictureBounds& b, const ViewerGeometry& g, int32_t x, int32_t y);

// Virtual-key numbers of the keys the protocol knows.
namespace vk {
constexpr uint32_t BACK = 0x08, TAB = 0x09, RETURN = 0x0D, SHIFT = 0x10, CONTROL = 0x11, MENU = 0x12,
                   PAUSE = 0x13, CAPITAL = 0x14, ESCAPE = 0x1B, SPACE = 0x20, PRIOR = 0x21, NEXT = 0x22,
                   END = 0x23, HOME = 0x24, LEFT = 0x25, UP = 0x26, RIGHT = 0x27, DOWN = 0x28, PRINT = 0x2A,
                   SNAPSHOT = 0x2C, INSERT = 0x2D, DELETE_ = 0x2E, HELP = 0x2F, LWIN = 0x5B, RWIN = 0x5C,
                   APPS = 0x5D, SLEEP = 0x5F, MULTIPLY = 0x6A, ADD = 0x6B, F1 = 0x70, F9 = 0x78, F11 = 0x7A,
                   F12 = 0x7B, F24 = 0x87, SCROLL = 0x91, LSHIFT = 0xA0, RSHIFT = 0xA1, LCONTROL = 0xA2,
                   RCONTROL = 0xA3, LMENU = 0xA4, RMENU = 0xA5, BROWSER_BACK = 0xA6, BROWSER_FORWARD = 0xA7,
                   BROWSER_REFRESH = 0xA8, BROWSER_STOP = 0xA9, BROWSER_SEARCH = 0xAA, BROWSER_FAVORITES = 0xAB,
                   BROWSER_HOME = 0xAC, VOLUME_MUTE = 0xAD, VOLUME_DOWN = 0xAE, VOLUME_UP = 0xAF,
                   MEDIA_NEXT_TRACK = 0xB0, MEDIA_PREV_TRACK = 0xB1, MEDIA_STOP = 0xB2, MEDIA_PLAY_PAUSE = 0xB3,
                   LAUNCH_MAIL = 0xB4, KEY_255 = 0xFF;
}  // namespace vk

// The X keysym of a key into its virtual key (0 when it has none). sided: Shift, Ctrl and Alt as their left
// and right keys (what the keyboard grab delivers) instead of the plain modifier keys.
uint32_t VirtualKeyFromKeysym(uint32_t keysym, bool sided);
// The protocol's special-key code of a virtual key (0 for other keys).
uint8_t SpecialKeyCode(uint32_t virtualKey);
// The keys that the keyboard grab takes for the remote side (with the exit key F11, also ESC).
bool IsGrabTakenKey(uint32_t virtualKey, bool exitKeyIsF11);

// Key flags.
constexpr uint8_t kKeyFlagWindows = 1, kKeyFlagShift = 2, kKeyFlagAlt = 4, kKeyFlagCtrl = 8, kKeyFlagCapsLock = 16,
                  kKeyFlag255 = 32, kKeyFlagUp = 64;

// The modifier memory between a key's down and up, and the flags of each key event.
struct KeyModifierMemory {
    bool shift = false, ctrl = false, alt = false, windows = false, capsLock = false, key255 = false;
};
struct KeyState {  // as the keyboard is now
    bool shift = false, ctrl = false, alt = false, windows = false, capsLockOn = false, key255Down = false;
};
uint8_t KeyDownFlags(KeyModifierMemory& memory, const KeyState& now, bool independentSpecialKeys);
uint8_t KeyUpFlags(KeyModifierMemory& memory, const KeyState& now, bool independentSpecialKeys);

// UTF-16LE bytes of UTF-8 text.
std::string Utf8ToUtf16le(const std::string& utf8);

// The local-cursor warp's absolute position (0..65535) of a screen point.
int32_t AbsoluteMouseCoordinate(double point, int32_t screenExtent);

}  // namespace Ivra::Video::Viewer
