// The remote-desktop viewer's side of the controller: the viewer connection's events (connected, failed,
// closed), the first frames that show the viewer window, every decoded frame and the remote cursor on
// their way to the viewer window, and the local clipboard on its way to the peer.
//
// Three threads meet here: the GUI thread (the events), the decode thread (frames, the viewer's size) and
// the session's processing thread (cursor); the clipboard listener calls from its own. One lock guards the
// viewer pointer, the kept frame and the cursor: the session's setViewer(nullptr) returns only when no
// call uses the old viewer any more, so the session may delete it then.
#pragma once

#include "IvraDisplayQt/app/controller/IvraControllerPorts.h"
#include "Subsystems/IvraUI/UiSignals.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <mutex>

class IvraSettingsStore;
namespace Ivra::Video::Viewer {
class Ivra_DesktopViewer;
}

namespace IvraController {

class ConnectedControls;

// Told when the viewer window has been shown (fit to screen waits for it).
class ViewerWindowListener {
public:
    virtual ~ViewerWindowListener() = default;
    virtual void viewWindowStarted() = 0;
    // The user finished resizing the window / it entered or left full screen (GUI thread).
    virtual void viewWindowResized() = 0;
    virtual void viewWindowFullscreenChanged() = 0;
};

class ViewerGlue {
public:
    static constexpr int kMaxCursorSide = 256;
    static constexpr int kMaxRemoteSide = 16384;

    ViewerGlue(UiSignals& ui, IvraSettingsStore& settings, EnginePort& engine, SharedState& state,
               ConnectedControls& controls, MessagePort& messages);

    // Fit to screen, made after this object.
    void setWindowListener(ViewerWindowListener* listener) { m_listener = listener; }
    // The viewer window's size changes, passed to fit to screen.
    void windowResized() {
        if (m_listener) m_listener->viewWindowResized();
    }
    void windowFullscreenChanged() {
        if (m_listener) m_listener->viewWindowFullscreenChanged();
    }

    // The session's thread: the viewer of the connection (null: none). Waits for calls that use the old one.
    void setViewer(Ivra::Video::Viewer::Ivra_DesktopViewer* viewer, const QString& connectionId);
    // The viewer is about to go: forgotten when it is the one in use (a newer one stays). Waits likewise.
    void forgetViewer(const Ivra::Video::Viewer::Ivra_DesktopViewer* viewer);
    // Runs fn with the viewer under the lock; false without a viewer.
    template <class F>
    bool withViewer(F&& fn) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_viewer) return false;
        fn(*m_viewer);
        return true;
    }

    // GUI thread: the viewer connection's events.
    void showDesktopViewerWindow();
    void desktopConnectError(const QString& engineText);
    void desktopConnected(const QString& connectionId);
    void desktopConnectionClosed(const QString& connectionId);
    void screenOrientationChanged(int orientation);
    // Closes the viewer window when it shows that connection (or any viewer for the empty id).
    void closeViewerOf(const QString& connectionId);

    // The decode thread.
    void presentFrame(const QImage& frame);
    // Asked for each picture before it is shown: true when the viewer draws the cursor itself, so the
    // picture needs nothing of the glue and may go to the viewer as the decoder's planes (presentFrame is
    // then not called); a cursor that arrived before the viewer is handed to it here.
    bool takesPicturesUnchanged();
    void viewerSize(int& width, int& height);
    // The session's processing thread.
    void setCursorPosition(float x, float y, bool hidden);
    void setCursorImage(const QImage& image, int hotX, int hotY, int remoteWidth, int remoteHeight);
    // The clipboard listener's thread: type 1 is text (bytes with their terminating NUL).
    void clipboardChanged(int type, const void* data, size_t length);
    // The client-connection worker: no frame is kept from an earlier connection.
    void forgetKeptFrame();

    // The message shown for a failed connection: the proxy text when the engine reported the refused relay
    // (its fixed text, in any language of the interface), else "Connection failed.".
    static QString connectErrorText(const QString& engineText);
    // The fixed text with which the engine reports a refused relay connection.
    static const char* const kProxyDisabledText;

    // What is kept (tests and the benchmark read it through their access struct).
    struct Kept {
        bool haveFrame = false;
        bool haveCursorImage = false;
        bool pendingCursorPosition = false;
        QSize cursorSize;
        int hotX = 0, hotY = 0;
    };
    Kept kept();

private:
    void drawCursorIntoFrame(QImage& image);  // under the lock
    // Hands the kept cursor image to the viewer; its pixmap is made on the GUI thread (under the lock).
    void giveCursorImage();
    void givePendingCursor();

    UiSignals& m_ui;
    IvraSettingsStore& m_settings;
    EnginePort& m_engine;
    SharedState& m_state;
    ConnectedControls& m_controls;
    MessagePort& m_messages;
    ViewerWindowListener* m_listener = nullptr;
    QObject m_context;  // the GUI thread's: the cursor images queued to it end with this object

    std::mutex m_mutex;
    Ivra::Video::Viewer::Ivra_DesktopViewer* m_viewer = nullptr;
    QString m_viewerConnection;
    QImage m_lastFrame;
    bool m_haveFrame = false;
    float m_cursorX = 0, m_cursorY = 0;
    bool m_cursorHidden = false;
    bool m_haveCursorPosition = false;
    bool m_pendingCursorPosition = false;
    QImage m_cursor;
    int m_hotX = 0, m_hotY = 0;
    int m_remoteWidth = 1920, m_remoteHeight = 1080;
    bool m_haveCursorImage = false;
    bool m_showingError = false;
};

}  // namespace IvraController
