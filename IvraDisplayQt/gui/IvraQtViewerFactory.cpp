#include "IvraDisplayQt/gui/IvraQtViewerFactory.h"

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QQuickWindow>  // the viewer's window pointer

#include "Subsystems/IvraVideo/Viewer/Ivra_QtDesktopViewerQML.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_VideoDecodePipeline.h"

using Ivra::Video::Decoder::Ivra_VideoDecodePipeline;
using Ivra::Video::Viewer::Ivra_QtDesktopViewerQML;

IvraQtViewerWindow::IvraQtViewerWindow(IvraQtViewerFactory& factory, std::unique_ptr<Ivra_QtDesktopViewerQML> viewer)
    : m_factory(factory), m_alive(std::make_shared<std::atomic<bool>>(true)), m_viewer(std::move(viewer)) {}

IvraQtViewerWindow::~IvraQtViewerWindow() {
    m_factory.windowGone(this);
    *m_alive = false;
    m_pipeline.reset();  // joins the decode thread, which presents into the viewer
    m_viewer.reset();
}

bool IvraQtViewerWindow::configureStream(int32_t width, int32_t height, int32_t codec) {
    if (m_pipeline) {
        m_pipeline->ReleaseDecoder();
        m_pipeline->ConfigureDecoder(width, height, codec);
    } else {
        // Decoded pictures go through the host (the program's glue paints the remote cursor into them).
        m_pipeline = std::make_unique<Ivra_VideoDecodePipeline>(m_viewer.get(), m_factory.m_host);
        m_pipeline->ConfigureDecoder(width, height, codec);
    }
    m_viewer->Initialize(width, height, m_factory.m_sessionEngine);
    return m_pipeline->HasDecoder();
}

void IvraQtViewerWindow::show() { m_viewer->Start(); }

void IvraQtViewerWindow::presentFrame(const uint8_t* bytes, size_t length, uint64_t frameNumber) {
    if (m_pipeline) m_pipeline->ProcessFrame(bytes, length, frameNumber);
}

void IvraQtViewerWindow::setCursorPosition(double x, double y, bool hidden) {
    if (m_factory.m_route && m_factory.m_route->cursorPosition(*this, x, y, hidden)) return;
    m_viewer->SetCursorPosition(float(x), float(y), hidden);
}

void IvraQtViewerWindow::setCursorImage(const Ivra_Bitmap& image, uint32_t hotX, uint32_t hotY, uint32_t sourceWidth,
                                        uint32_t sourceHeight) {
    if (image.isNull()) return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // Straight-alpha BGRA in memory is ARGB32 on a little-endian machine; copied, since the call returns.
    const QImage copy =
        QImage(image.bgra.data(), image.width, image.height, image.width * 4, QImage::Format_ARGB32).copy();
    if (m_factory.m_route &&
        m_factory.m_route->cursorImage(*this, copy, int(hotX), int(hotY), int(sourceWidth), int(sourceHeight)))
        return;
    // The pixmap is made on the GUI thread.
    std::weak_ptr<std::atomic<bool>> alive = m_alive;
    Ivra_QtDesktopViewerQML* viewer = m_viewer.get();
    QMetaObject::invokeMethod(
        app,
        [alive, viewer, copy, hotX, hotY, sourceWidth, sourceHeight] {
            auto a = alive.lock();
            if (!a || !*a) return;
            viewer->SetCursorImage(QPixmap::fromImage(copy), int32_t(hotX), int32_t(hotY), int32_t(sourceWidth),
                                   int32_t(sourceHeight));
        },
        Qt::QueuedConnection);
}

// Both move their work to the GUI thread themselves.
void IvraQtViewerWindow::showSecureDesktopLock() { m_viewer->ShowSecureDesktopLock(); }
void IvraQtViewerWindow::showProtectedContentWarning() { m_viewer->ShowProtectedContentWarning(); }

IvraQtViewerFactory::IvraQtViewerFactory(Ivra::Video::Viewer::Ivra_DesktopViewerHost& host,
                                         Ivra::Video::Viewer::Ivra_ViewerUi& ui, IvraQtViewerRoute* route,
                                         void* sessionEngine)
    : m_host(host), m_ui(ui), m_route(route), m_sessionEngine(sessionEngine) {}

IvraQtViewerFactory::~IvraQtViewerFactory() = default;

std::unique_ptr<Ivra_ViewerWindow> IvraQtViewerFactory::createViewer(float, const std::wstring& connectionId,
                                                                    Ivra::Video::Viewer::Ivra_ViewerSession& session) {
    auto viewer = std::make_unique<Ivra_QtDesktopViewerQML>(m_host, session, m_ui);
    std::unique_ptr<IvraQtViewerWindow> window(new IvraQtViewerWindow(*this, std::move(viewer)));
    std::lock_guard<std::recursive_mutex> l(m_lock);
    m_current = window.get();
    if (m_route) m_route->windowMade(*window, connectionId);
    return window;
}

void IvraQtViewerFactory::withCurrentWindow(const std::function<void(IvraQtViewerWindow*)>& f) {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    f(m_current);
}

void IvraQtViewerFactory::windowGone(IvraQtViewerWindow* window) {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    if (m_current == window) m_current = nullptr;
    if (m_route) m_route->windowGone(*window);
}
