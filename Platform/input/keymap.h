// Keyboard layouts: which key and shift state type a character, what a key gives with a shift state, the
// local lock and modifier state. Keys are named by virtual-key codes; on X they stand for key positions
// (the code of the key that carries that label on a US keyboard), so a code reaches the same physical key
// whatever the layout, and a character looked up in a French layout comes back as the position that types
// it there. The X layout is read with xkbcommon from the server's current keymap and follows its changes.
// Keys also give their text by X key code, with dead keys and compose sequences through the compose table
// of a locale (KeyText).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Platform::input {

// Shift-state bits of a key scan result (high byte), as the key lookup reports them.
constexpr uint8_t kShiftStateShift = 0x1;
constexpr uint8_t kShiftStateCtrl = 0x2;
constexpr uint8_t kShiftStateAlt = 0x4;
constexpr uint8_t kShiftStateHankaku = 0x8;

class Keymap {
public:
    virtual ~Keymap() = default;
    // Low byte the virtual key, high byte the shift state that types the character; -1 (0xFFFF) when no
    // key of the layout types it.
    virtual int16_t VkKeyScan(char32_t c) = 0;
    // The character the key gives with Shift and Caps Lock as given: 1 and the character, 0 when it gives
    // none, -1 for a dead key (the character is then the dead key's spacing form).
    virtual int ToUnicode(uint16_t vk, bool shift, bool capsLock, char32_t& out) = 0;
    // Caps Lock's toggle state on this machine.
    virtual bool CapsLockOn() = 0;
    // Whether the key is held down on this machine now (any device).
    virtual bool IsKeyDown(uint16_t vk) = 0;

    // The text of a key (X key code) under the current modifier, lock and group state, as UTF-16 units in
    // the order the key gives them, at most two: the unit count; -1 for a dead key or a compose sequence
    // that is not complete yet (no text); 0 when the key gives no text. A key down moves the compose state
    // on; a key up does not. The server's keymap reads the server's state at every key; a keymap from names
    // keeps its own, fed with UpdateKey. Without a compose table, dead keys give -1 and never compose.
    virtual int KeyText(uint32_t keycode, bool down, std::u16string& out) {
        (void)keycode, (void)down;
        out.clear();
        return 0;
    }
    // Feeds a key (X key code) to the keymap's own state (keymaps from names; the server's ignores it).
    virtual void UpdateKey(uint32_t keycode, bool down) { (void)keycode, (void)down; }
};

// The keymap of the X server that DISPLAY names; null without a server. In a GNOME Wayland session: the
// layout of the user's input source (mutter.h's KeyboardLayout), with a state of its own.
std::unique_ptr<Keymap> OpenXKeymap();
// The same with the compose table of a locale ("en_US.UTF-8"; empty: the user's, from LC_ALL, LC_CTYPE or
// LANG) for KeyText.
std::unique_ptr<Keymap> OpenXKeymap(const std::string& composeLocale);
// A keymap by layout names ("us", "de" ...; variant may be empty) with its own state and the compose table
// of a locale (as above); null when xkbcommon has no such layout.
std::unique_ptr<Keymap> OpenNamedKeymap(const std::string& layout, const std::string& variant,
                                        const std::string& composeLocale);

// Virtual key <-> evdev key code (the X key code is 8 more); 0 when there is none.
uint16_t EvdevCodeOfVirtualKey(uint16_t vk);
uint16_t VirtualKeyOfEvdevCode(uint16_t code);

}  // namespace Platform::input
