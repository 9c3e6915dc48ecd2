// The two desktops a duplication can read (duplication.cpp chooses between them): an X screen
// (duplication_x11.cpp) and the GNOME compositor's screen-cast service (duplication_mutter.cpp).
#pragma once

#include "Platform/gfx/duplication.h"

namespace Platform::gfx {

// The X display that SetDesktopName named ("" when none was).
std::string DesktopName();

HRESULT X11GrabDesktop(int32_t x, int32_t y, uint32_t width, uint32_t height, std::vector<uint8_t>* bgra);
HRESULT X11EnumOutputs(uint32_t index, OutputDesc* desc);
HRESULT X11DuplicateOutput(uint32_t index, std::unique_ptr<OutputDuplication>* out);

HRESULT MutterGrabDesktop(int32_t x, int32_t y, uint32_t width, uint32_t height, std::vector<uint8_t>* bgra);
HRESULT MutterEnumOutputs(uint32_t index, OutputDesc* desc);
HRESULT MutterDuplicateOutput(uint32_t index, std::unique_ptr<OutputDuplication>* out);

}  // namespace Platform::gfx
