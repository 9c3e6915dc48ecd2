// What the viewer asks the X server directly (kept apart: Xlib's macros clash with Qt's names).
#pragma once

namespace Ivra::Video::Viewer {

// Caps Lock's state, from the keyboard's indicators (false without an X server).
bool ViewerCapsLockOn();

}  // namespace Ivra::Video::Viewer
