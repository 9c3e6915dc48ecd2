// Input in a GNOME Wayland session: the compositor's remote-desktop session (mutter.h's DesktopSession)
// instead of the X server. input.cpp hands each call here while Active().
#pragma once

#include <cstdint>

#include "Platform/input/input.h"

namespace Platform::input::compositor {

// Whether injection goes to the compositor (a Wayland session whose compositor serves remote desktops).
bool Active();
// The evdev key code of a keyboard record (virtual key or scan code; 0 when it has none): input.cpp's.
uint16_t EvdevCodeOf(const KeyboardInput& ki);

uint32_t SendInput(uint32_t count, const Input* inputs);
bool InjectTouch(uint32_t count, const TouchContact* contacts);
bool InjectPen(const PenFrame& frame);
bool DesktopSize(int& width, int& height);
void ReleaseAll();

}  // namespace Platform::input::compositor
