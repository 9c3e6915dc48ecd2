// Keyboard layouts: which key and shift state type a character, what a key gives with a shift state, the
// local lock and modifier state. Keys are named by virtual-key codes; on X they stand for key positions
// (the code of the key that carries that label on a US keyboard), so a code reaches the same physical key
// whatever the layout, and a character looked up in a French layout comes back as the position that types
// it there. The X layout is read with xkbcommon from the server's current keymap and follows its changes.
#pragma once

#include <cstdint>
#include <memory>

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
};

// The keymap of the X server that DISPLAY names; null without a server.
std::unique_ptr<Keymap> OpenXKeymap();

// Virtual key <-> evdev key code (the X key code is 8 more); 0 when there is none.
uint16_t EvdevCodeOfVirtualKey(uint16_t vk);
uint16_t VirtualKeyOfEvdevCode(uint16_t code);

}  // namespace Platform::input
