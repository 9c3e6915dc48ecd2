// What the viewer role of a session asks of the program: a viewer window that decodes the remote host's
// stream and shows it with the host's cursor. The program implements the factory (its Qt viewer) and hands
// it to the sessions through the delegate's controller; the factory outlives every session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ivra::Video::Viewer {
class Ivra_ViewerSession;
}

// A picture in memory: top-down rows of 32-bit pixels, bytes B, G, R, A (straight alpha), width * 4 bytes a
// row. Null when it has no pixels.
struct Ivra_Bitmap {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> bgra;
    bool isNull() const { return width <= 0 || height <= 0 || bgra.size() < size_t(width) * size_t(height) * 4; }
};

// One viewer window, made at a stream's first frame and deleted when the stream ends (its window closes
// then). Called on the viewer connection's threads, one call at a time; the implementation moves the GUI's
// work to the GUI thread and may be deleted on any thread while the GUI thread runs its event loop.
class Ivra_ViewerWindow {
public:
    virtual ~Ivra_ViewerWindow() = default;
    // The stream starts or changes its picture size or codec (1 H.264, 2 HEVC): the decoder is configured
    // for it. False when no decoder takes the stream (it is tried again with the next frame).
    virtual bool configureStream(int32_t width, int32_t height, int32_t codec) = 0;
    // The first picture of the stream (or of its new size) is on its way: the window shows.
    virtual void show() = 0;
    // A received frame (copied before the call returns), decoded and shown in order.
    virtual void presentFrame(const uint8_t* bytes, size_t length, uint64_t frameNumber) = 0;
    // The host's cursor: x and y are fractions (0..1) of the remote picture.
    virtual void setCursorPosition(double x, double y, bool hidden) = 0;
    // sourceWidth x sourceHeight: the host's picture the image belongs to.
    virtual void setCursorImage(const Ivra_Bitmap& image, uint32_t hotX, uint32_t hotY, uint32_t sourceWidth,
                                uint32_t sourceHeight) = 0;
    // The host shows its secure desktop (sign-in, elevation prompt), which it does not stream: the window
    // shows a lock over the picture until the next picture arrives.
    virtual void showSecureDesktopLock() = 0;
    // Part of the host's picture is masked out as protected content: the window tells the user (once).
    virtual void showProtectedContentWarning() = 0;
};

class Ivra_ViewerFactory {
public:
    virtual ~Ivra_ViewerFactory() = default;
    // A window for the session with this connection id, whose stream has this aspect (width / height);
    // null when none can be made. The window sends its input and asks about the connection through session,
    // which outlives it.
    virtual std::unique_ptr<Ivra_ViewerWindow> createViewer(float aspectRatio, const std::wstring& connectionId,
                                                            Ivra::Video::Viewer::Ivra_ViewerSession& session) = 0;
};
