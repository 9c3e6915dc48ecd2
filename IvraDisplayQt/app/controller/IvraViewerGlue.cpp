#include "IvraDisplayQt/app/controller/IvraViewerGlue.h"

#include "IvraDisplayQt/app/controller/IvraConnectedControls.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_DesktopViewer.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPixmap>
#include <QThread>

#include <algorithm>
#include <cmath>

using Ivra::Video::Viewer::Ivra_DesktopViewer;

namespace IvraController {
namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
QString tr(const char* text) { return QCoreApplication::translate("IvraDisplayQt", text); }
}  // namespace

const char* const ViewerGlue::kProxyDisabledText = "Connection failed: RDP Proxy connections are disabled.";

ViewerGlue::ViewerGlue(UiSignals& ui, IvraSettingsStore& settings, EnginePort& engine, SharedState& state,
                       ConnectedControls& controls, MessagePort& messages)
    : m_ui(ui), m_settings(settings), m_engine(engine), m_state(state), m_controls(controls), m_messages(messages) {}

void ViewerGlue::setViewer(Ivra_DesktopViewer* viewer, const QString& connectionId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_viewer = viewer;
    m_viewerConnection = viewer ? connectionId : QString();
}

void ViewerGlue::forgetViewer(const Ivra_DesktopViewer* viewer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!viewer || m_viewer != viewer) return;
    m_viewer = nullptr;
    m_viewerConnection.clear();
}

void ViewerGlue::giveCursorImage() {
    if (!m_viewer || m_cursor.isNull()) return;
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) {
        m_viewer->SetCursorImage(QPixmap::fromImage(m_cursor), m_hotX, m_hotY, m_remoteWidth, m_remoteHeight);
        return;
    }
    if (!app) return;
    // Pixmaps belong to the GUI thread: the image goes there, to the viewer that is in use then.
    Ivra_DesktopViewer* viewer = m_viewer;
    QMetaObject::invokeMethod(
        &m_context,
        [this, viewer, image = m_cursor, hotX = m_hotX, hotY = m_hotY, w = m_remoteWidth, h = m_remoteHeight] {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_viewer == viewer) m_viewer->SetCursorImage(QPixmap::fromImage(image), hotX, hotY, w, h);
        },
        Qt::QueuedConnection);
}

ViewerGlue::Kept ViewerGlue::kept() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Kept k;
    k.haveFrame = m_haveFrame;
    k.haveCursorImage = m_haveCursorImage;
    k.pendingCursorPosition = m_pendingCursorPosition;
    k.cursorSize = m_cursor.size();
    k.hotX = m_hotX;
    k.hotY = m_hotY;
    return k;
}

// Events (GUI thread) ----------------------------------------------------------------------------------

void ViewerGlue::showDesktopViewerWindow() {
    s_log.Detailed("IvraDisplayQt::showDesktopViewerWindow");
    const bool shown = withViewer([](Ivra_DesktopViewer& v) {
        v.ResetFrame();
        v.Start();
    });
    if (!shown) {
        s_log.Normal("ViewerWindow is null");
        return;
    }
    if (m_listener) m_listener->viewWindowStarted();
}

QString ViewerGlue::connectErrorText(const QString& engineText) {
    const QString proxy = tr(kProxyDisabledText);
    if (engineText == QLatin1String(kProxyDisabledText) || engineText == proxy) return proxy;
    return tr("Connection failed.");
}

void ViewerGlue::desktopConnectError(const QString& engineText) {
    s_log.Normal("IvraDisplayQt::handleDesktopConnectError");
    // One dialog at a time: a second failure reported while the first dialog waits ends the starting state
    // but shows no second dialog over the first.
    if (!m_showingError) {
        m_showingError = true;
        m_messages.showGenericMessage(QStringLiteral("Ivra Display"), connectErrorText(engineText));
        m_showingError = false;
    }
    desktopConnectionClosed(QString());
}

void ViewerGlue::desktopConnected(const QString& connectionId) {
    const ConnectionState c = m_engine.connection(connectionId);
    if (!c.session) {
        s_log.Normal("Unable to find connection for connection ID %s", connectionId.toStdString().c_str());
        return;
    }
    s_log.Normal("IvraDisplayQt::handleDesktopConnected");
    emit m_ui.toUI_connectionStarted(m_controls.buildConnectionProperties(connectionId), connectionId);
}

void ViewerGlue::desktopConnectionClosed(const QString& connectionId) {
    s_log.Normal("IvraDisplayQt::handleDesktopConnectionClosed");
    emit m_ui.toUI_connectionEnded(connectionId);
    m_state.connectionStarting = false;
    closeViewerOf(connectionId);
    m_engine.stopClipboard();
}

void ViewerGlue::screenOrientationChanged(int orientation) {
    withViewer([orientation](Ivra_DesktopViewer& v) { v.SetDisplayOrientation(orientation); });
}

void ViewerGlue::closeViewerOf(const QString& connectionId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_viewer) return;
    if (!connectionId.isEmpty() && !m_viewerConnection.isEmpty() && connectionId != m_viewerConnection) return;
    m_viewer->Close();
}

// Frames and cursor (engine threads) -------------------------------------------------------------------

void ViewerGlue::forgetKeptFrame() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_haveFrame = false;
    m_lastFrame = QImage();
}

void ViewerGlue::drawCursorIntoFrame(QImage& image) {
    if (!m_haveCursorPosition) return;
    if (m_cursorHidden) {
        s_log.Detailed("Not drawing cursor!");
        return;
    }
    if (!m_engine.remoteSupportsCursorPackets()) {
        m_cursorHidden = true;
        return;
    }
    if (!m_haveCursorImage || m_cursor.isNull()) return;
    const int x = static_cast<int>(image.width() * m_cursorX) - m_hotX;
    const int y = static_cast<int>(image.height() * m_cursorY) - m_hotY;
    QPainter p(&image);
    p.drawImage(x, y, m_cursor);
}

void ViewerGlue::presentFrame(const QImage& frame) {
    if (frame.isNull()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    QImage shown = frame;
    if (!m_state.viewerDrawsCursor.load()) {
        m_lastFrame = frame;
        m_haveFrame = true;
        drawCursorIntoFrame(shown);
    }
    if (!m_viewer) return;
    m_viewer->PresentImage(new QImage(std::move(shown)));
    givePendingCursor();
}

bool ViewerGlue::takesPicturesUnchanged() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_state.viewerDrawsCursor.load()) return false;
    givePendingCursor();
    return true;
}

void ViewerGlue::givePendingCursor() {
    if (!m_viewer || !m_pendingCursorPosition) return;
    if (m_haveCursorImage) {
        s_log.Normal("Setting cursor image that was sent before desktop viewer initialization\n");
        giveCursorImage();
    }
    s_log.Normal("Setting cursor location that was sent before desktop viewer initialization\n");
    m_viewer->SetCursorPosition(m_cursorX, m_cursorY, false);
    m_pendingCursorPosition = false;
}

void ViewerGlue::viewerSize(int& width, int& height) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_viewer) return;
    width = m_viewer->GetWidth();
    height = m_viewer->GetHeight();
}

void ViewerGlue::setCursorPosition(float x, float y, bool hidden) {
    // A position from the peer outside the picture is held at its edge.
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    x = std::clamp(x, 0.0f, 1.0f);
    y = std::clamp(y, 0.0f, 1.0f);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state.viewerDrawsCursor.load()) {
        if (m_viewer) {
            m_viewer->SetCursorPosition(x, y, hidden);
        } else {
            s_log.Normal("Received cursor location before desktop viewer was initialized. Saving location.");
            m_cursorX = x;
            m_cursorY = y;
            m_cursorHidden = hidden;
            m_pendingCursorPosition = true;
        }
        return;
    }
    m_cursorX = x;
    m_cursorY = y;
    m_cursorHidden = hidden;
    m_haveCursorPosition = true;
    if (!m_haveFrame || !m_viewer) return;
    // A cursor move repaints the last frame without waiting for a new one.
    QImage* image = m_viewer->CreateFrameImage(m_lastFrame.width(), m_lastFrame.height());
    if (!image) return;
    {
        QPainter p(image);
        p.drawImage(0, 0, m_lastFrame);
    }
    drawCursorIntoFrame(*image);
    if (m_engine.remoteSupportsCursorPackets())
        m_viewer->PresentImage(image);
    else
        delete image;
}

void ViewerGlue::setCursorImage(const QImage& image, int hotX, int hotY, int remoteWidth, int remoteHeight) {
    // The image and its sizes come from the peer: an empty or oversized image is ignored, sizes are held
    // within what a screen can be.
    if (image.isNull() || image.width() < 1 || image.height() < 1 || image.width() > kMaxCursorSide ||
        image.height() > kMaxCursorSide) {
        s_log.Detailed("Cursor image of %dx%d ignored.", image.width(), image.height());
        return;
    }
    remoteWidth = std::clamp(remoteWidth, 1, kMaxRemoteSide);
    remoteHeight = std::clamp(remoteHeight, 1, kMaxRemoteSide);
    hotX = std::clamp(hotX, 0, image.width() - 1);
    hotY = std::clamp(hotY, 0, image.height() - 1);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state.viewerDrawsCursor.load()) {
        m_cursor = image;
        m_hotX = hotX;
        m_hotY = hotY;
        m_remoteWidth = remoteWidth;
        m_remoteHeight = remoteHeight;
        if (m_viewer && m_engine.remoteSupportsCursorPackets()) giveCursorImage();
    } else {
        const double scale = m_haveFrame ? double(m_lastFrame.width()) / remoteWidth : 1.0;
        const int w = std::max(1, int(std::lround(image.width() * scale)));
        const int h = std::max(1, int(std::lround(image.height() * scale)));
        hotX = int(std::lround(hotX * double(w) / image.width()));
        hotY = int(std::lround(hotY * double(h) / image.height()));
        m_cursor = image.scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    m_hotX = hotX;
    m_hotY = hotY;
    m_remoteWidth = remoteWidth;
    m_remoteHeight = remoteHeight;
    m_haveCursorImage = true;
}

// Clipboard ------------------------------------------------------------------------------------------------

void ViewerGlue::clipboardChanged(int type, const void* data, size_t length) {
    if (type != 1) {
        s_log.Normal("Invalid clipboard data type: %d", type);
        return;
    }
    if (!data || length <= 1 || !m_engine.sessionManagerExists()) return;
    // The local clipboard may hold passwords: it leaves this PC only when the user allows the sync, the
    // machine policy does not forbid it and the peer was not granted view-only access.
    if (!m_state.allowClipboardSync.load() || m_settings.m_disableClipboardSync ||
        m_engine.connectWithCodeAccessLevel() == 1) {
        s_log.Detailed("Clipboard sync is off for this connection; the change is not sent.");
        return;
    }
    // The stream protocol's packet carries at most this much text.
    constexpr size_t kMaxClipboardBytes = 16u << 20;
    if (length > kMaxClipboardBytes) {
        s_log.Normal("Clipboard text of %zu bytes is too large to send.", length);
        return;
    }
    const char* bytes = static_cast<const char*>(data);
    size_t n = length;
    if (bytes[n - 1] == '\0') --n;
    m_engine.sendClipboardText(QByteArray(bytes, int(n)));
}

}  // namespace IvraController
