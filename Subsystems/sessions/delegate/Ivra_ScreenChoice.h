// One monitor of the remote host as the viewer offers it for choice: its thumbnail (pixels in memory, so
// that it can be made on any thread; the interface turns it into a pixmap on the GUI thread), the
// thumbnail as a PNG data URL, and the host's monitor index.
#pragma once

#include <cstdint>
#include <string>

#include "Subsystems/sessions/delegate/Ivra_ViewerPort.h"

struct Ivra_ScreenChoice {
    Ivra_Bitmap thumbnail;  // opaque (alpha 255)
    std::string imageUrl;  // "data:image/png;base64,..."
    int32_t displayId = 0;
};
