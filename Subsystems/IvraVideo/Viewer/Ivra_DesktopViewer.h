// The viewer interface through which the decode pipeline, the session layer and the application
// controller drive a desktop viewer window.
#pragma once

#include <cstdint>

#include "Subsystems/IvraVideo/Decoder/Ivra_VideoDecoder.h"

class QImage;
class QPixmap;

namespace Ivra::Video::Viewer {

// Pixel formats of the pictures a viewer receives (DXGI numbers).
constexpr int32_t kPixelFormatBGRA = 87;
constexpr int32_t kPixelFormatNV12 = 103;

class Ivra_DesktopViewer {
public:
    Ivra_DesktopViewer();
    Ivra_DesktopViewer(const Ivra_DesktopViewer&) = delete;
    Ivra_DesktopViewer& operator=(const Ivra_DesktopViewer&) = delete;
    virtual ~Ivra_DesktopViewer();

    virtual void Initialize(int32_t width, int32_t height, void* sessionEngine);
    virtual void Start() = 0;
    virtual void Hide() = 0;
    virtual void Close() = 0;
    virtual void ResetFrame() = 0;
    // Ownership of the image passes to the viewer.
    virtual void PresentImage(QImage* image) = 0;
    virtual void SetCursorImage(const QPixmap& pixmap, int32_t hotX, int32_t hotY, int32_t sourceWidth,
                                int32_t sourceHeight) = 0;
    // x and y are fractions (0..1) of the remote picture.
    virtual void SetCursorPosition(float x, float y, bool hidden) = 0;
    virtual int GetWidth() = 0;
    virtual int GetHeight() = 0;
    virtual void SetDisplayOrientation(int32_t orientation) = 0;
    // A new 32-bit RGB image; the caller owns it.
    virtual QImage* CreateFrameImage(int32_t width, int32_t height) = 0;
    virtual bool PreservesAspectRatio() = 0;
    // A picture that is not copied into an image; false: nothing shown.
    virtual bool PresentDecodedFrame(void* picture, uint64_t size);
    // Whether the viewer shows a decoder's 4:2:0 planes itself, converting their colours as it draws them:
    // the decode pipeline then hands it the planes with PresentPlanes instead of converting the pictures
    // into images. The answer does not change once the viewer's window exists.
    virtual bool PresentsPlanes() { return false; }
    // Copies the planes (valid only during the call) and shows them; false: nothing shown.
    virtual bool PresentPlanes(const Decoder::PicturePlanes& planes);
    // Whether the viewer converts a decoded picture itself straight into its window's picture as it draws
    // it: the decode pipeline then hands it the picture kept from the decoder with PresentHeldPicture
    // instead of converting it into an image first. The answer does not change once the window exists.
    virtual bool PresentsHeldPictures() { return false; }
    // Shows the picture (kept as long as the viewer needs it); false: nothing shown.
    virtual bool PresentHeldPicture(std::shared_ptr<Decoder::Ivra_HeldPicture> picture);
    virtual void ShowSecureDesktopLock() = 0;
    virtual void ShowProtectedContentWarning() {}
    virtual int GetScreenWidth() { return m_screenWidth; }
    virtual int GetScreenHeight() { return m_screenHeight; }
    virtual void SetPixelFormat(int32_t format) { m_pixelFormat = format; }

    int32_t GetPixelFormat() const { return m_pixelFormat; }
    int32_t GetStreamWidth() const { return m_streamWidth; }
    int32_t GetStreamHeight() const { return m_streamHeight; }

protected:
    int32_t m_streamHeight = 0;
    int32_t m_streamWidth = 0;
    void* m_sessionEngine = nullptr;
    int32_t m_screenWidth = 0;
    int32_t m_screenHeight = 0;
    int32_t m_pixelFormat = kPixelFormatBGRA;
};

}  // namespace Ivra::Video::Viewer
