// The second desktop viewer: a plain window that stretches the picture over its client area from a
// CPU staging buffer (the swap chain of the original is a software window here), with its own mouse, wheel,
// pen and key handling; a window dragged to another size keeps the stream's aspect. Nothing in the program creates it; it keeps the viewer interface's second
// implementation honest.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QPointer>

#include <atomic>
#include <memory>
#include <mutex>

#include "Subsystems/IvraVideo/Viewer/Ivra_D3D11ViewerLogic.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_DesktopViewer.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerSeams.h"

class QRasterWindow;
class QTabletEvent;

namespace Ivra::Video::Viewer {

class SoftwareSwapWindow;

class Ivra_D3D11DesktopViewer : public Ivra_DesktopViewer {
public:
    // The ports outlive the viewer.
    Ivra_D3D11DesktopViewer(Ivra_DesktopViewerHost& host, Ivra_ViewerSession& session);
    ~Ivra_D3D11DesktopViewer() override;

    void Start() override;
    void Hide() override {}
    void Close() override;
    void ResetFrame() override;
    void PresentImage(QImage* image) override;
    void SetCursorImage(const QPixmap& pixmap, int32_t hotX, int32_t hotY, int32_t sourceWidth,
                        int32_t sourceHeight) override;
    void SetCursorPosition(float x, float y, bool hidden) override;
    int GetWidth() override { return m_screenWidth; }
    int GetHeight() override { return m_screenHeight; }
    void SetDisplayOrientation(int32_t orientation) override { m_orientation = orientation; }
    QImage* CreateFrameImage(int32_t width, int32_t height) override;
    bool PreservesAspectRatio() override { return false; }
    // Copies the bytes (rows of viewer width x 4) into the staging buffer and shows them.
    bool PresentDecodedFrame(void* picture, uint64_t size) override;
    void ShowSecureDesktopLock() override;

    QRasterWindow* GetWindow() const;
    bool IsReady() const { return m_ready; }
    PointerTrail& Trail() { return m_trail; }

private:
    friend class SoftwareSwapWindow;
    void DrawOverlays(QImage& frame);
    void Redraw();
    // The window's pen (tablet events; the window is width x height): stylus events and the trail.
    void OnTablet(QTabletEvent* e, int width, int height);
    // A size the user dragged the window to is put back to the stream's aspect (on the GUI thread).
    void OnUserResize(const QSize& from, const QSize& to);
    bool PenFeaturesOn() const;

    Ivra_DesktopViewerHost& m_host;
    Ivra_ViewerSession& m_session;
    std::shared_ptr<std::atomic<bool>> m_alive;
    QPointer<SoftwareSwapWindow> m_window;
    std::mutex m_renderMutex;
    QImage m_staging;  // what the window shows, at the viewer size
    QImage m_lastFrame;
    QImage m_cursor;
    int m_cursorHotX = 0, m_cursorHotY = 0;
    float m_cursorX = 0, m_cursorY = 0;
    bool m_drawCursor = false;
    int32_t m_orientation = 0;
    std::atomic<bool> m_ready{false};
    PointerTrail m_trail;
    uint64_t m_lastPenMoveMs = 0;  // the pen's own limit of one move every 9 ms
    QSize m_aspectTarget;          // the size the last aspect correction asked for
};

}  // namespace Ivra::Video::Viewer
