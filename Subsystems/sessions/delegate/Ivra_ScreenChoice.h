// One monitor of the remote host as the viewer offers it for choice: its thumbnail (an image, so that
// it can be made on any thread; the interface turns it into a pixmap on the GUI thread), the thumbnail
// as a PNG data URL, and the host's monitor index.
#pragma once

#include <QImage>

#include <cstdint>
#include <string>

struct Ivra_ScreenChoice {
    QImage thumbnail;
    std::string imageUrl;  // "data:image/png;base64,..."
    int32_t displayId = 0;
};
