// The desktop viewer window: a Qt Quick window loaded from "qrc:/qml/DesktopViewer.qml" whose context
// object "controller" carries the video surface and the scene's state. It shows the decoded pictures, the
// remote cursor, the secure-desktop lock and the resolution overlay, and captures the local mouse, wheel,
// pen and keys for the remote side.
//
// The viewer is made with its three ports (the application controller, the session manager's viewer
// connection and the interface's signals), which outlive it.
//
// Threads: the window, the scene controller's properties, the images and the cursor pixmaps are touched
// only on the GUI thread. Calls from other threads (PresentImage, SetCursorImage, SetCursorPosition,
// ShowSecureDesktopLock, ShowProtectedContentWarning) are queued to it. Destroy the viewer on the GUI
// thread or on a thread while the GUI thread runs its event loop.
#pragma once

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QVideoFrame>

#include <array>
#include <mutex>
#include <set>
#include <vector>
#include <atomic>
#include <functional>
#include <memory>

#include "Subsystems/IvraVideo/Viewer/Ivra_DesktopViewer.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerInputMapping.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerSeams.h"

class QEvent;
class QKeyEvent;
class QMouseEvent;
class QQmlApplicationEngine;
class QQuickWindow;
class QTabletEvent;
class QTimer;
class QVideoSurfaceFormat;
class QWheelEvent;
class DesktopViewerController;

namespace Ivra::Video::Viewer {

class Ivra_ViewerPictureItem;
class Ivra_ViewerPlaneFrames;

class Ivra_QtDesktopViewerQML : public QObject, public Ivra_DesktopViewer {
public:
    static constexpr int kRingSize = 6;
    // Larger cursor images from the peer are scaled down to this before use.
    static constexpr int kMaxCursorSize = 256;
    // Window menu commands.
    static constexpr int kCommandExitKeyEsc = 1001;
    static constexpr int kCommandExitKeyF11 = 1002;
    static constexpr int kCommandCtrlAltDel = 1003;

    Ivra_QtDesktopViewerQML(Ivra_DesktopViewerHost& host, Ivra_ViewerSession& session, Ivra_ViewerUi& ui);
    ~Ivra_QtDesktopViewerQML() override;

    void Start() override;
    void Hide() override;
    void Close() override;
    void ResetFrame() override;
    void PresentImage(QImage* image) override;
    void SetCursorImage(const QPixmap& pixmap, int32_t hotX, int32_t hotY, int32_t sourceWidth,
                        int32_t sourceHeight) override;
    void SetCursorPosition(float x, float y, bool hidden) override;
    int GetWidth() override;
    int GetHeight() override;
    void SetDisplayOrientation(int32_t orientation) override;
    QImage* CreateFrameImage(int32_t width, int32_t height) override;
    bool PreservesAspectRatio() override { return true; }
    // NV12 pictures of the stream's size (a Media Foundation decoder's output) are copied into a video
    // frame of that format and shown; anything else is refused.
    bool PresentDecodedFrame(void* picture, uint64_t size) override;
    // On the OpenGL scene graph the video output converts a decoder's planes in its shader: they are copied
    // into a frame of a small pool and shown, the newest winning as with PresentImage. The software scene
    // graph takes images only.
    bool PresentsPlanes() override { return m_presentsPlanes.load(); }
    bool PresentPlanes(const Decoder::PicturePlanes& planes) override;
    // On the software scene graph the picture item converts a decoder's picture straight into the window's
    // backing store as it draws it (no image in between, no copy of it into the window); the newest wins.
    bool PresentsHeldPictures() override { return m_presentsHeld.load(); }
    bool PresentHeldPicture(std::shared_ptr<Decoder::Ivra_HeldPicture> picture) override;
    void ShowSecureDesktopLock() override;
    void ShowProtectedContentWarning() override;
    void setFitScreenOverlayVisible(bool visible);
    // What the interface's "scale the mirrored peer's cursor" signal sets (on by default).
    void SetScaleMacCursorOnMirror(bool on);

    // The window menu: the commands it offers now (Ctrl+Alt+Del only to a mirrored peer that takes it), and
    // running one. False for a command it does not have.
    std::vector<int> MenuCommands();
    bool HandleMenuCommand(int command);
    int GetExitFullScreenKey() const;  // 0 ESC, 1 F11
    // The menu over the picture that offers them (Ctrl+Alt+Shift+M, kept from the remote side, opens it).
    bool IsWindowMenuOpen() const;

    // For the window's owner and tests.
    QQuickWindow* GetWindow() const { return m_window; }
    DesktopViewerController* GetController() const { return m_controller; }
    bool IsKeyboardGrabbed() const { return m_keyboardGrabbed; }
    int LiveImageCount() const;
    // Pictures handed over from another thread that a newer one replaced before the window could show
    // them: the window shows the newest decoded picture and counts the rest here.
    uint64_t DroppedPictureCount() const { return m_droppedPictures.load(); }
    PictureBounds GetPictureBounds() const { return m_bounds; }
    // How the held pictures were drawn: straight into the window's backing store, and through an image.
    std::pair<uint64_t, uint64_t> HeldPictureDraws() const;
    // Called on the GUI thread right after each picture went to the video surface.
    void SetPresentedCallback(std::function<void()> cb) { m_presented = std::move(cb); }

private:
    friend struct QtDesktopViewerTestAccess;  // tests/viewer_test_access.h
    void CreateWindow();
    void DestroyOnGui();
    void RunOnGui(std::function<void()> fn);
    void ShowAndSize();
    void Remeasure();
    void SwapViewerSize();
    // The local display changed size (its screen's geometry signal).
    void OnDisplayChange(int width, int height);
    ViewerGeometry Geometry(bool forQtEvents) const;
    void PresentOnGui(QImage* image);
    void PresentFrameOnGui(const QVideoFrame& frame, const QSize& size);
    void PresentPlanesOnGui(const QVideoFrame& frame);
    void PresentHeldOnGui(std::shared_ptr<Decoder::Ivra_HeldPicture> picture);
    void PostPresentPending();
    // A picture of this size as the window shows it: fitted into the viewer's size, its aspect kept (the
    // size the decoder would scale it to).
    QSize FittedSize(const QSize& picture);
    void SetCursorImageOnGui(const QImage& image, int32_t hotX, int32_t hotY, int32_t sourceWidth,
                             int32_t sourceHeight);
    void SetCursorPositionOnGui(float x, float y, bool hidden);
    void ApplyLocalCursor();
    void WarpLocalCursor(bool hidden);
    void OnActiveChanged();
    void ReleaseKeyboardGrab(const char* logLine);
    void OnWindowEvent(QObject* watched, QEvent* event);
    void OnMouse(QMouseEvent* e);
    void OnWheel(QWheelEvent* e);
    void OnTablet(QTabletEvent* e);
    bool OnKey(QKeyEvent* e);
    bool OnWindowMenuKey(const QKeyEvent* e, bool down, uint32_t virtualKey);
    void OpenWindowMenu();
    void CloseWindowMenu();
    void HandleKeyPressEvent(bool down, uint32_t virtualKey, const QString& text, const QKeyEvent* e);
    void HandleKeyPressEventOld(bool down, uint32_t virtualKey, const QString& text, const QKeyEvent* e);
    bool PenFeaturesOn();
    bool SendPointer(uint32_t touchType, uint32_t button, double x, double y, uint32_t pressure, uint32_t tap,
                     bool limited);

    std::shared_ptr<std::atomic<bool>> m_alive;  // cleared on the GUI thread when destruction begins
    Ivra_DesktopViewerHost& m_host;
    Ivra_ViewerSession& m_session;
    Ivra_ViewerUi& m_ui;
    QPointer<QQuickWindow> m_window;
    std::shared_ptr<QQmlApplicationEngine> m_engine;
    DesktopViewerController* m_controller = nullptr;
    std::atomic<int> m_viewerWidth{0}, m_viewerHeight{0};  // read by the decode thread
    int m_referenceWidth = 0, m_referenceHeight = 0;
    int m_monitorWidth = 0, m_monitorHeight = 0;
    double m_dpiScale = 1.0;
    bool m_highDpiScaling = false;

    QSize m_shownSize;  // of the picture shown, in the window's pixels (the images' own size)
    std::array<QImage*, kRingSize> m_images{};
    std::array<QVideoFrame*, kRingSize> m_frames{};
    int m_ringIndex = 0;
    Ivra_ViewerPictureItem* m_picture = nullptr;  // the software scene graph's picture, in the window
    // Pictures that left the ring, kept for the decoder's next ones of the same size (no frame-sized
    // allocation per frame; one still shared elsewhere is copied by Qt before it is written).
    static constexpr size_t kSpareImages = 2;
    std::mutex m_spareLock;
    std::vector<QImage*> m_spareImages;
    void KeepSpare(QImage* image);
    // The newest picture handed over from another thread and not shown yet, and whether a call to show
    // it is on its way to the GUI thread.
    std::mutex m_pendingLock;
    QImage* m_pendingImage = nullptr;
    bool m_presentPosted = false;
    std::atomic<uint64_t> m_droppedPictures{0};
    // Planes waiting for the window (under m_pendingLock), the frames' pool, and whether the window
    // takes planes (set once it exists).
    QVideoFrame m_pendingPlanes;
    std::shared_ptr<Decoder::Ivra_HeldPicture> m_pendingHeld;
    std::shared_ptr<Ivra_ViewerPlaneFrames> m_planeFrames;
    std::atomic<bool> m_presentsPlanes{false};
    std::atomic<bool> m_presentsHeld{false};
    void PresentPending();
    QVideoSurfaceFormat* m_format = nullptr;
    PictureBounds m_bounds;

    QImage m_cursorImage;  // as received (capped)
    int m_cursorHotX = 0, m_cursorHotY = 0, m_cursorSourceWidth = 0, m_cursorSourceHeight = 0;
    QPixmap m_scaledCursor;
    int m_scaledHotX = 0, m_scaledHotY = 0;
    bool m_HideLocalCursor = false;
    bool m_ScaleMacCursorOnMirror = true;

    bool m_ProtectedWarningDone = false;
    bool m_Resizing = false;
    QTimer* m_resizeTimer = nullptr;
    bool m_FitScreenFullScreen = false;

    bool m_PenRecent = false;
    int64_t m_LastPenMs = 0;
    bool m_LocalInputRecent = false;
    bool m_CursorWarped = false;
    uint32_t m_InputTick = 0;
    uint32_t m_TapCount = 1;
    bool m_keyboardGrabbed = false;
    KeyModifierMemory m_modifiers;
    std::set<uint32_t> m_menuKeysDown;  // keys pressed in the window menu whose release is not sent
    std::function<void()> m_presented;
};

}  // namespace Ivra::Video::Viewer
