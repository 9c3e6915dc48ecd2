#include "Subsystems/IvraVideo/Viewer/Ivra_QtDesktopViewerQML.h"

#include <QAbstractVideoSurface>
#include <QBuffer>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QtQml/qqml.h>
#include <QQuickWindow>
#include <QScreen>
#include <QTabletEvent>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <QVideoFrame>
#include <QVideoSurfaceFormat>
#include <QWheelEvent>

#include <cmath>
#include <cstring>
#include <future>
#include <mutex>

#include "Subsystems/IvraVideo/Viewer/DesktopViewerController.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerPictureItem.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerPlaneFrames.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerPresentPath.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerSeams.h"
#include "Platform/windows/windows.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_PrivacyMode.h"
#include "Subsystems/utility/Ivra_Time.h"

static void InitViewerResources() { Q_INIT_RESOURCE(viewer); }

namespace Ivra::Video::Viewer {

namespace {

constexpr wchar_t kTag[] = L"Ivra_QtDesktopViewerQML";
const Ivra::Logger::UnitLog g_log(kTag);

// Process-wide input state: the last pointer event sent, whether the local cursor was last outside the
// picture, and the exit-full-screen key (0 ESC, 1 F11).
std::atomic<uint64_t> g_lastPointerSendMs{0};
std::atomic<bool> g_cursorWasOutside{false};
std::atomic<int> g_exitFullScreenKey{0};

constexpr uint64_t kPointerIntervalMs = 9;
constexpr int64_t kPenHoldOffMs = 300;
constexpr uint32_t kWarpHoldOffMs = 500;

uint32_t TickCount() { return static_cast<uint32_t>(GetTimeMs()); }

bool OnGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace

Ivra_QtDesktopViewerQML::Ivra_QtDesktopViewerQML(Ivra_DesktopViewerHost& host, Ivra_ViewerSession& session,
                                                 Ivra_ViewerUi& ui)
    : m_alive(std::make_shared<std::atomic<bool>>(true)), m_host(host), m_session(session), m_ui(ui),
      m_planeFrames(Ivra_ViewerPlaneFrames::Create()) {
    log_m(kTag, L"Ivra_QtDesktopViewerQML constructing");
    m_highDpiScaling = QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling);
    // The present path before the window exists (the scene graph is chosen with the process's first Qt
    // Quick window), on the GUI thread, which its probe's surface needs.
    RunOnGui([this] {
        ChoosePresentPath();
        CreateWindow();
    });
}

Ivra_QtDesktopViewerQML::~Ivra_QtDesktopViewerQML() {
    if (OnGuiThread() || !QCoreApplication::instance()) {
        DestroyOnGui();
    } else {
        // Waited for through a promise of our own, so that what the GUI thread did is seen as done
        // before the members go (also by the thread sanitizer, which does not see into Qt).
        std::promise<void> destroyed;
        std::future<void> done = destroyed.get_future();
        QMetaObject::invokeMethod(QCoreApplication::instance(), [this, &destroyed] {
            DestroyOnGui();
            destroyed.set_value();
        }, Qt::QueuedConnection);
        done.wait();
    }
    // A picture handed over while the window went away.
    QVideoFrame planes;
    std::shared_ptr<Decoder::Ivra_HeldPicture> held;
    std::lock_guard<std::mutex> l(m_pendingLock);
    delete m_pendingImage;
    m_pendingImage = nullptr;
    planes = m_pendingPlanes;  // released after the lock (its buffer goes back to the pool)
    m_pendingPlanes = QVideoFrame();
    held.swap(m_pendingHeld);
}

void Ivra_QtDesktopViewerQML::DestroyOnGui() {
    *m_alive = false;
    m_presentsPlanes = false;
    m_presentsHeld = false;
    if (m_keyboardGrabbed && m_window) ReleaseKeyboardGrab("Unregistering low level keyboard hook");
    if (m_controller) {
        if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(m_controller);
        if (m_window) m_window->removeEventFilter(m_controller);
        m_controller->setEventCallback(nullptr);
        m_controller->setNativeEventCallback(nullptr);
    }
    if (m_resizeTimer) {
        m_resizeTimer->stop();
        delete m_resizeTimer;
        m_resizeTimer = nullptr;
    }
    if (m_window) {
        m_window->hide();
        delete m_window.data();  // the engine's root object
    }
    if (m_engine) {
        m_engine->clearComponentCache();
        m_engine->rootContext()->setContextProperty("controller", nullptr);
    }
    delete m_controller;
    m_controller = nullptr;
    m_picture = nullptr;
    m_engine.reset();
    delete m_format;
    m_format = nullptr;
    for (int i = 0; i < kRingSize; ++i) {
        delete m_frames[i];
        delete m_images[i];
        m_frames[i] = nullptr;
        m_images[i] = nullptr;
    }
    QVideoFrame planes;
    {
        std::lock_guard<std::mutex> l(m_pendingLock);
        delete m_pendingImage;
        m_pendingImage = nullptr;
        planes = m_pendingPlanes;  // QVideoFrame copies share; the slot is emptied below
        m_pendingPlanes = QVideoFrame();
    }
    std::lock_guard<std::mutex> l(m_spareLock);
    for (QImage* i : m_spareImages) delete i;
    m_spareImages.clear();
}

void Ivra_QtDesktopViewerQML::RunOnGui(std::function<void()> fn) {
    if (OnGuiThread()) {
        fn();
        return;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    std::weak_ptr<std::atomic<bool>> alive = m_alive;
    QMetaObject::invokeMethod(app, [alive, fn = std::move(fn)] {
        auto a = alive.lock();
        if (a && *a) fn();
    }, Qt::QueuedConnection);
}

void Ivra_QtDesktopViewerQML::CreateWindow() {
    InitViewerResources();
    m_engine = std::make_shared<QQmlApplicationEngine>();
    m_controller = new DesktopViewerController();
    m_controller->setNativeEventCallback([](const QByteArray&, void*, long*) { return false; });
    QCoreApplication::instance()->installNativeEventFilter(m_controller);
    const int theme = QString::fromStdString(m_host.settingValue("Theme")).toInt();
    m_engine->rootContext()->setContextProperty("viewerTheme", theme);
    m_engine->rootContext()->setContextProperty("viewerDisplayScale", 1.0);
    m_engine->rootContext()->setContextProperty("controller", m_controller);
    static std::once_flag registered;
    std::call_once(registered, [] { qmlRegisterType<Ivra_ViewerPictureItem>("Ivra.Viewer", 1, 0, "ViewerPicture"); });
    const bool software = QQuickWindow::sceneGraphBackend() == QLatin1String("software");
    m_engine->rootContext()->setContextProperty("softwarePresent", software);
    m_engine->load(QUrl(QStringLiteral("qrc:/qml/DesktopViewer.qml")));
    if (m_engine->rootObjects().isEmpty()) {
        log_m(kTag, L"DesktopViewer.qml has no root object: no viewer window");
        return;
    }
    m_window = qobject_cast<QQuickWindow*>(m_engine->rootObjects().first());
    if (!m_window) return;
    m_picture = software ? m_window->findChild<Ivra_ViewerPictureItem*>(QStringLiteral("softwarePicture")) : nullptr;
    m_presentsPlanes = !software;
    m_presentsHeld = m_picture != nullptr;
    QObject::connect(m_window, &QWindow::visibilityChanged, m_window, [this](QWindow::Visibility v) {
        if (v == QWindow::Maximized && m_window) m_window->showFullScreen();
    });
    QObject::connect(m_window, &QWindow::widthChanged, m_window, [this] { Remeasure(); });
    QObject::connect(m_window, &QWindow::heightChanged, m_window, [this] { Remeasure(); });
    QObject::connect(m_window, &QWindow::activeChanged, m_window, [this] { OnActiveChanged(); });
    m_controller->setEventCallback([this](QObject* w, QEvent* e) { OnWindowEvent(w, e); });
    QObject::connect(m_controller, &DesktopViewerController::windowMenuItemChosen, m_window, [this](int command) {
        CloseWindowMenu();
        HandleMenuCommand(command);
    });
    m_window->installEventFilter(m_controller);
    m_window->setIcon(QIcon(QStringLiteral(":/Icons/ivra_icon.png")));
    // A change of the local display: a portrait display asks the peer for a portrait extension.
    if (QScreen* primary = QGuiApplication::primaryScreen()) {
        QObject::connect(primary, &QScreen::geometryChanged, m_window, [this](const QRect& g) { OnDisplayChange(g.width(), g.height()); });
    }
    // The window stays unmapped (the scene's visible is false) until Start has sized it.
}

void Ivra_QtDesktopViewerQML::OnDisplayChange(int width, int height) {
    if (!m_controller || width <= 0 || height <= 0) return;
    const bool portrait = width < height && m_session.remoteSupports(kFeatureRequiresFakePortrait);
    if (portrait == m_controller->viewerInFakePortraitOrientation()) return;
    m_session.sendExtendModifyRequest(width, height);
    m_controller->setViewerInFakePortraitOrientation(portrait);
}

int Ivra_QtDesktopViewerQML::LiveImageCount() const {
    int n = 0;
    for (QImage* i : m_images) n += i != nullptr;
    return n;
}

void Ivra_QtDesktopViewerQML::Start() {
    RunOnGui([this] {
        Ivra_ViewerSession& s = m_session;
        if (s.isViewerConnectedOrConnecting() && s.viewerMode() == 2 && !s.isViewerClosing()) {
            if (m_window) m_window->showFullScreen();
        } else {
            ShowAndSize();
        }
        ApplyLocalCursor();
        m_HideLocalCursor = !s.remoteSupports(kFeatureSupportsCursorPackets);
        m_PenRecent = false;
        const int hide = QString::fromStdString(m_host.settingValue("HideProtectedContentWarningPrompt")).toInt();
        m_ProtectedWarningDone = hide > 0;
        log_m_format(kTag, "Starting Desktop Viewer with Protected Content Warning Shown = %d", m_ProtectedWarningDone ? 1 : 0);
        // The window menu's exit-full-screen key.
        const int key = QString::fromStdString(m_host.settingValue("IvraViewerExitFullScreenKey")).toInt();
        g_exitFullScreenKey = key == 1 ? 1 : 0;
    });
}

void Ivra_QtDesktopViewerQML::ShowAndSize() {
    if (!m_window) return;
    int sw = 0, sh = 0;
    if (!m_session.streamSize(sw, sh)) {
        sw = m_streamWidth;
        sh = m_streamHeight;
    }
    if (sw < 1 || sh < 1) {
        sw = 1280;
        sh = 720;
    }
    QScreen* screen = m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
    int rw = m_referenceWidth, rh = m_referenceHeight;
    if ((rw <= 0 || rh <= 0) && screen) {
        rw = screen->geometry().width();
        rh = screen->geometry().height();
    }
    if (m_host.isFitScreenEnabled()) {
        if (sw == rw && sh == rh) {
            m_window->showMaximized();
        } else {
            m_window->showNormal();
        }
        return;
    }
    const int t = m_controller ? m_controller->displayOrientation() : 0;
    int w = sw, h = sh;
    if (t == 1 || t == 3) {
        w = sh;
        h = sw;
    } else if (!(sw < rw && sh < rh) && rw > 0 && rh > 0) {
        const double f = (5.0 / 6.0) / std::max(static_cast<double>(sh) / rh, static_cast<double>(sw) / rw);
        w = static_cast<int>(sw * f);
        h = static_cast<int>(sh * f);
    }
    m_window->resize(w, h);
    if (screen) {
        const QRect a = screen->availableGeometry();
        const int x = a.x() + (a.width() - w) / 2;
        int y = a.y() + a.height() / 2 - h / 2;
        const int top = a.y() + m_window->frameMargins().top();
        if (y < top) y = top;
        m_window->setPosition(x, y);
    }
    m_window->showNormal();
}

void Ivra_QtDesktopViewerQML::Hide() {
    RunOnGui([this] {
        if (m_engine && m_window) m_window->hide();
    });
}

void Ivra_QtDesktopViewerQML::Close() {
    RunOnGui([this] {
        if (m_engine && m_window) m_window->close();
    });
}

void Ivra_QtDesktopViewerQML::ResetFrame() {
    RunOnGui([this] {
        m_cursorImage = QImage();
        m_scaledCursor = QPixmap();
        m_cursorHotX = m_cursorHotY = m_scaledHotX = m_scaledHotY = 0;
        if (m_window) {
            m_viewerWidth = m_window->width();
            m_viewerHeight = m_window->height();
            QScreen* screen = m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
            QRect r = screen ? screen->geometry() : QRect();
            if (r.isEmpty() && QGuiApplication::primaryScreen()) r = QGuiApplication::primaryScreen()->geometry();
            m_monitorWidth = r.width();
            m_monitorHeight = r.height();
            if (screen) m_dpiScale = screen->logicalDotsPerInch() / 96.0;
        }
        m_referenceWidth = m_monitorWidth;
        m_referenceHeight = m_monitorHeight;
        if (!m_controller) return;
        m_controller->setDisplayOrientation(0);
        int32_t o = 0;
        if (m_session.viewerOrientation(o)) m_controller->setDisplayOrientation(o);
        m_controller->setViewerInFakePortraitOrientation(false);
        if (m_viewerWidth < m_viewerHeight && m_session.remoteSupports(kFeatureRequiresFakePortrait)) {
            m_controller->setViewerInFakePortraitOrientation(true);
            SwapViewerSize();
        } else if (m_controller->displayOrientation() == 1 || m_controller->displayOrientation() == 3) {
            SwapViewerSize();
        }
    });
}

void Ivra_QtDesktopViewerQML::SwapViewerSize() {
    const int w = m_viewerWidth;
    m_viewerWidth = m_viewerHeight.load();
    m_viewerHeight = w;
}

int Ivra_QtDesktopViewerQML::GetWidth() {
    const int w = m_viewerWidth;
    return w > 0 ? w : 1280;
}
int Ivra_QtDesktopViewerQML::GetHeight() {
    const int h = m_viewerHeight;
    return h > 0 ? h : 720;
}

void Ivra_QtDesktopViewerQML::Remeasure() {
    if (!m_window || !m_controller) return;
    m_viewerWidth = m_window->width();
    m_viewerHeight = m_window->height();
    const int t = m_controller->displayOrientation();
    if (m_controller->viewerInFakePortraitOrientation() || t == 1 || t == 3) SwapViewerSize();
    m_bounds = ComputePictureBounds(Geometry(false));
}

ViewerGeometry Ivra_QtDesktopViewerQML::Geometry(bool forQtEvents) const {
    ViewerGeometry g;
    if (!m_window || !m_controller) return g;
    g.windowWidth = m_window->width();
    g.windowHeight = m_window->height();
    g.orientation = m_controller->displayOrientation();
    g.fakePortrait = m_controller->viewerInFakePortraitOrientation();
    if (forQtEvents && g.fakePortrait) std::swap(g.windowWidth, g.windowHeight);
    g.imageWidth = m_shownSize.width();
    g.imageHeight = m_shownSize.height();
    return g;
}

void Ivra_QtDesktopViewerQML::SetDisplayOrientation(int32_t orientation) {
    RunOnGui([this, orientation] {
        if (!m_controller) return;
        m_controller->setDisplayOrientation(orientation);
        if (!m_shownSize.isEmpty() && m_window) {
            if (orientation == 1 || orientation == 3) {
                m_window->resize(m_shownSize.height(), m_shownSize.width());
            } else {
                m_window->resize(m_shownSize.width(), m_shownSize.height());
            }
        }
        Remeasure();
    });
}

QImage* Ivra_QtDesktopViewerQML::CreateFrameImage(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return nullptr;
    {
        std::lock_guard<std::mutex> l(m_spareLock);
        for (auto it = m_spareImages.begin(); it != m_spareImages.end(); ++it) {
            if ((*it)->width() == width && (*it)->height() == height) {
                QImage* image = *it;
                m_spareImages.erase(it);
                return image;
            }
        }
    }
    return new QImage(width, height, QImage::Format_RGB32);
}

void Ivra_QtDesktopViewerQML::KeepSpare(QImage* image) {
    if (!image) return;
    std::lock_guard<std::mutex> l(m_spareLock);
    if (m_spareImages.size() < kSpareImages) {
        m_spareImages.push_back(image);
    } else {
        delete image;
    }
}

void Ivra_QtDesktopViewerQML::PresentImage(QImage* image) {
    if (!image) return;
    if (OnGuiThread()) {
        PresentOnGui(image);
        return;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        delete image;
        return;
    }
    // The newest picture wins: one that still waits for a slow window is replaced (and counted as
    // dropped) instead of queueing behind it, so the window never falls further behind than one picture.
    QImage* replaced = nullptr;
    bool post = false;
    {
        std::lock_guard<std::mutex> l(m_pendingLock);
        replaced = m_pendingImage;
        m_pendingImage = image;
        post = !m_presentPosted;
        m_presentPosted = true;
    }
    if (replaced) {
        m_droppedPictures.fetch_add(1);
        KeepSpare(replaced);
    }
    if (post) PostPresentPending();
}

void Ivra_QtDesktopViewerQML::PostPresentPending() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    std::weak_ptr<std::atomic<bool>> alive = m_alive;
    QMetaObject::invokeMethod(app, [this, alive] {
        auto a = alive.lock();
        if (a && *a) PresentPending();
    }, Qt::QueuedConnection);
}

void Ivra_QtDesktopViewerQML::PresentPending() {
    QImage* image = nullptr;
    QVideoFrame planes;
    std::shared_ptr<Decoder::Ivra_HeldPicture> held;
    {
        std::lock_guard<std::mutex> l(m_pendingLock);
        image = m_pendingImage;
        m_pendingImage = nullptr;
        planes = m_pendingPlanes;  // QVideoFrame copies share; the slot is emptied below
        m_pendingPlanes = QVideoFrame();
        held.swap(m_pendingHeld);
        m_presentPosted = false;
    }
    if (image) PresentOnGui(image);
    if (planes.isValid()) PresentPlanesOnGui(planes);
    if (held) PresentHeldOnGui(std::move(held));
}

bool Ivra_QtDesktopViewerQML::PresentPlanes(const Decoder::PicturePlanes& planes) {
    if (!m_presentsPlanes) return false;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    QVideoFrame frame = m_planeFrames->Copy(planes);
    if (!frame.isValid()) return false;
    if (OnGuiThread()) {
        PresentPlanesOnGui(frame);
        return true;
    }
    // The newest picture wins, as with PresentImage: planes still waiting for the window are replaced
    // (their buffer goes back to the pool) and counted as dropped.
    QVideoFrame replaced;
    bool post = false;
    {
        std::lock_guard<std::mutex> l(m_pendingLock);
        replaced = m_pendingPlanes;
        m_pendingPlanes = frame;
        post = !m_presentPosted;
        m_presentPosted = true;
    }
    if (replaced.isValid()) m_droppedPictures.fetch_add(1);
    if (post) PostPresentPending();
    return true;
}

bool Ivra_QtDesktopViewerQML::PresentHeldPicture(std::shared_ptr<Decoder::Ivra_HeldPicture> picture) {
    if (!m_presentsHeld || !picture || !QCoreApplication::instance()) return false;
    if (OnGuiThread()) {
        PresentHeldOnGui(std::move(picture));
        return true;
    }
    // The newest picture wins, as with PresentImage.
    std::shared_ptr<Decoder::Ivra_HeldPicture> replaced;
    bool post = false;
    {
        std::lock_guard<std::mutex> l(m_pendingLock);
        replaced = std::move(m_pendingHeld);
        m_pendingHeld = std::move(picture);
        post = !m_presentPosted;
        m_presentPosted = true;
    }
    if (replaced) m_droppedPictures.fetch_add(1);
    if (post) PostPresentPending();
    return true;
}

std::pair<uint64_t, uint64_t> Ivra_QtDesktopViewerQML::HeldPictureDraws() const {
    if (!m_picture) return {0, 0};
    return {m_picture->directDraws(), m_picture->imageDraws()};
}

void Ivra_QtDesktopViewerQML::PresentHeldOnGui(std::shared_ptr<Decoder::Ivra_HeldPicture> picture) {
    if (!m_engine || !m_picture || !picture) return;
    const QSize shown = FittedSize(QSize(picture->Width(), picture->Height()));
    if (shown != m_shownSize) {
        m_shownSize = shown;
        m_bounds = ComputePictureBounds(Geometry(false));
    }
    m_picture->setHeldPicture(std::move(picture));
    if (m_controller && m_controller->secureDesktopLockVisible()) m_controller->setSecureDesktopLockVisible(false);
    if (m_presented) m_presented();
}

QSize Ivra_QtDesktopViewerQML::FittedSize(const QSize& picture) {
    int vw = GetWidth(), vh = GetHeight();
    if (picture.isEmpty() || vw <= 0 || vh <= 0) return picture;
    // As the decode pipeline sizes the images it converts.
    const float r = static_cast<float>(picture.width()) / static_cast<float>(picture.height());
    const float v = static_cast<float>(vw) / static_cast<float>(vh);
    if (v > r) {
        vw = static_cast<int>(static_cast<float>(vh) * r);
    } else if (v < r) {
        vh = static_cast<int>(static_cast<float>(vw) / r);
    }
    return QSize(vw, vh);
}

void Ivra_QtDesktopViewerQML::PresentPlanesOnGui(const QVideoFrame& frame) {
    QAbstractVideoSurface* surface = m_controller ? m_controller->videoSurface() : nullptr;
    if (!m_engine || !surface || !frame.isValid()) return;
    const QSize size = frame.size();
    // The colours the decoder's own conversion gives these samples: BT.601, in the stream's range (which
    // the frames' format tells, see Ivra_ViewerPlaneFrames::Copy).
    const QVideoFrame::PixelFormat pixelFormat = frame.pixelFormat();
    const QVideoSurfaceFormat::YCbCrColorSpace space = pixelFormat == QVideoFrame::Format_YV12
                                                           ? QVideoSurfaceFormat::YCbCr_JPEG
                                                           : QVideoSurfaceFormat::YCbCr_BT601;
    const QVideoSurfaceFormat current = surface->surfaceFormat();
    bool measure = false;
    if (!surface->isActive() || current.pixelFormat() != pixelFormat || current.frameSize() != size ||
        current.yCbCrColorSpace() != space) {
        if (surface->isActive()) surface->stop();
        QVideoSurfaceFormat wanted(size, pixelFormat);
        wanted.setYCbCrColorSpace(space);
        if (!surface->start(wanted)) return;
        measure = true;
    }
    const QSize shown = FittedSize(size);
    if (shown != m_shownSize) {
        m_shownSize = shown;
        measure = true;
    }
    if (measure) m_bounds = ComputePictureBounds(Geometry(false));
    surface->present(frame);
    if (m_controller->secureDesktopLockVisible()) m_controller->setSecureDesktopLockVisible(false);
    if (m_presented) m_presented();
}

void Ivra_QtDesktopViewerQML::PresentOnGui(QImage* image) {
    QAbstractVideoSurface* surface = m_controller ? m_controller->videoSurface() : nullptr;
    if (!m_engine || !surface) {
        delete image;
        return;
    }
    delete m_frames[m_ringIndex];
    m_frames[m_ringIndex] = nullptr;
    KeepSpare(m_images[m_ringIndex]);
    m_images[m_ringIndex] = image;
    m_shownSize = image->size();
    QVideoFrame* frame = new QVideoFrame(*image);
    m_frames[m_ringIndex] = frame;
    m_ringIndex = (m_ringIndex + 1) % kRingSize;
    if (surface->isActive() && surface->surfaceFormat().pixelFormat() != QVideoFrame::Format_RGB32) surface->stop();
    if (!surface->isActive()) {
        if (!m_format) m_format = new QVideoSurfaceFormat(image->size(), QVideoFrame::Format_RGB32);
        surface->start(*m_format);
        // The first picture gives the bounds their size too (before it they have none).
        m_bounds = ComputePictureBounds(Geometry(false));
    }
    if (m_format && m_format->frameSize() != image->size()) {
        if (surface->isActive()) surface->stop();
        QVideoSurfaceFormat* old = m_format;
        m_format = new QVideoSurfaceFormat(image->size(), QVideoFrame::Format_RGB32);
        surface->start(*m_format);
        m_bounds = ComputePictureBounds(Geometry(false));
        QMetaObject::invokeMethod(m_controller, [old] { delete old; }, Qt::QueuedConnection);
    }
    surface->present(*frame);
    if (m_picture) m_picture->setPicture(*image);
    if (m_controller->secureDesktopLockVisible()) m_controller->setSecureDesktopLockVisible(false);
    if (m_presented) m_presented();
}

bool Ivra_QtDesktopViewerQML::PresentDecodedFrame(void* picture, uint64_t size) {
    const int w = m_streamWidth, h = m_streamHeight;
    if (!picture || m_pixelFormat != kPixelFormatNV12 || w <= 0 || h <= 0 || w % 2 || h % 2 ||
        size != static_cast<uint64_t>(w) * h * 3 / 2) {
        return false;
    }
    // The decoder's buffer lives only during its callback: the frame gets its own copy.
    QVideoFrame frame(static_cast<int>(size), QSize(w, h), w, QVideoFrame::Format_NV12);
    if (!frame.map(QAbstractVideoBuffer::WriteOnly)) return false;
    std::memcpy(frame.bits(), picture, static_cast<size_t>(size));
    frame.unmap();
    RunOnGui([this, frame] { PresentFrameOnGui(frame, QSize(m_streamWidth, m_streamHeight)); });
    return true;
}

void Ivra_QtDesktopViewerQML::PresentFrameOnGui(const QVideoFrame& frame, const QSize& size) {
    QAbstractVideoSurface* surface = m_controller ? m_controller->videoSurface() : nullptr;
    if (!m_engine || !surface) return;
    m_shownSize = size;  // the input mapping needs the picture's size only
    const QVideoSurfaceFormat wanted(size, QVideoFrame::Format_NV12);
    if (!surface->isActive() || surface->surfaceFormat().pixelFormat() != QVideoFrame::Format_NV12 ||
        surface->surfaceFormat().frameSize() != size) {
        if (surface->isActive()) surface->stop();
        if (!surface->start(wanted)) return;
        m_bounds = ComputePictureBounds(Geometry(false));
    }
    surface->present(frame);
    // The software scene graph draws RGB pictures only: the planes are converted for it here.
    if (m_picture) m_picture->setPicture(QVideoFrame(frame).image());
    if (m_controller->secureDesktopLockVisible()) m_controller->setSecureDesktopLockVisible(false);
    if (m_presented) m_presented();
}

void Ivra_QtDesktopViewerQML::ShowSecureDesktopLock() {
    RunOnGui([this] {
        if (m_controller) m_controller->setSecureDesktopLockVisible(true);
    });
}

void Ivra_QtDesktopViewerQML::setFitScreenOverlayVisible(bool visible) {
    RunOnGui([this, visible] {
        if (m_controller) m_controller->setFitScreenOverlayVisible(visible);
    });
}

void Ivra_QtDesktopViewerQML::SetScaleMacCursorOnMirror(bool on) {
    RunOnGui([this, on] {
        if (m_engine) m_ScaleMacCursorOnMirror = on;
    });
}

void Ivra_QtDesktopViewerQML::ShowProtectedContentWarning() {
    RunOnGui([this] {
        if (m_ProtectedWarningDone) {
            g_log.Detailed("Ignoring protected content warning prompt because either we have already shown it or "
                           "configured not to show.");
            return;
        }
        m_ProtectedWarningDone = true;
        log_m(kTag, L"Showing Protected Content Warning");
        m_host.ReportGenericAnalyticEvent("Protected Content Detected");
        if (m_host.GetBoolFeatureFlag("pc-protected-content-warning-enabled", false)) {
            m_host.ReportGenericAnalyticEvent("Protected Content Warning Shown");
            log_m(kTag, L"Protected Content Warning Shown");
            int index = -1;
            if (m_window) index = QGuiApplication::screens().indexOf(m_window->screen());
            m_ui.toUI_showProtectedContentDialog(index);
        } else {
            m_host.ReportGenericAnalyticEvent("Protected Content Warning Disabled by Feature Flag");
            log_m(kTag, L"Protected Content Warning Disabled by Feature Flag");
        }
    });
}

// Cursor ---------------------------------------------------------------------------------------------

void Ivra_QtDesktopViewerQML::SetCursorImage(const QPixmap& pixmap, int32_t hotX, int32_t hotY, int32_t sourceWidth,
                                             int32_t sourceHeight) {
    QImage image = pixmap.toImage();
    RunOnGui([this, image, hotX, hotY, sourceWidth, sourceHeight] {
        SetCursorImageOnGui(image, hotX, hotY, sourceWidth, sourceHeight);
    });
}

void Ivra_QtDesktopViewerQML::SetCursorImageOnGui(const QImage& received, int32_t hotX, int32_t hotY,
                                                  int32_t sourceWidth, int32_t sourceHeight) {
    if (!m_window || received.isNull()) return;
    QImage image = received;
    if (image.width() > kMaxCursorSize || image.height() > kMaxCursorSize) {
        // A peer's cursor larger than any real one: scaled down, its hot spot with it.
        const QImage capped = image.scaled(kMaxCursorSize, kMaxCursorSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        hotX = static_cast<int32_t>(static_cast<int64_t>(hotX) * capped.width() / image.width());
        hotY = static_cast<int32_t>(static_cast<int64_t>(hotY) * capped.height() / image.height());
        image = capped;
    }
    hotX = std::clamp(hotX, 0, image.width() - 1);
    hotY = std::clamp(hotY, 0, image.height() - 1);
    m_cursorImage = image;
    m_cursorHotX = hotX;
    m_cursorHotY = hotY;
    m_cursorSourceWidth = sourceWidth;
    m_cursorSourceHeight = sourceHeight;

    double sx = 1, sy = 1;
    const bool full = m_window->visibility() == QWindow::FullScreen;
    const int t = m_controller ? m_controller->displayOrientation() : 0;
    const bool portrait = (m_controller && m_controller->viewerInFakePortraitOrientation()) || t == 1 || t == 3;
    int rw = m_referenceWidth, rh = m_referenceHeight;
    if (portrait) std::swap(rw, rh);
    if (!full && rw > 0 && rh > 0) {
        sx = static_cast<double>(m_window->width()) / rw;
        sy = static_cast<double>(m_window->height()) / rh;
    }
    if (m_highDpiScaling && m_dpiScale > 0) {
        sx /= m_dpiScale;
        sy /= m_dpiScale;
    }
    if (m_monitorWidth > 0 && m_monitorHeight > 0 && sourceWidth > 0 && sourceHeight > 0) {
        const double k = std::min(static_cast<double>(m_monitorWidth) / sourceWidth,
                                  static_cast<double>(m_monitorHeight) / sourceHeight);
        sx *= k;
        sy *= k;
    }
    Ivra_ViewerSession* s = &m_session;
    if (s->viewerMode() == 1 && m_ScaleMacCursorOnMirror) {
        const uint32_t type = s->getRemoteClientType();
        if (type == 1 || type == 2) {
            sx *= 0.5;
            sy *= 0.5;
            if (s->remoteSupports(kFeatureSupportsHiDPI) && !s->isRelayed()) {
                const double f = (m_dpiScale - 1) * 0.5 + 1;
                sx *= f;
                sy *= f;
            }
        }
    }
    const double k = std::min(sx, sy);
    const int tw = static_cast<int>(std::round(image.width() * k));
    const int th = static_cast<int>(std::round(image.height() * k));
    if (tw == image.width() && th == image.height()) {
        m_scaledCursor = QPixmap::fromImage(image);
        m_scaledHotX = hotX;
        m_scaledHotY = hotY;
    } else if (tw > 0 && th > 0) {
        m_scaledCursor = QPixmap::fromImage(image.scaled(tw, th, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        m_scaledHotX = tw * hotX / image.width();
        m_scaledHotY = th * hotY / image.height();
    }
    ApplyLocalCursor();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    m_scaledCursor.save(&buffer, "PNG");
    const QString url = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
    if (m_controller) m_controller->setCursorImage(url);
}

void Ivra_QtDesktopViewerQML::ApplyLocalCursor() {
    if (!m_window || m_cursorImage.isNull()) return;
    if (m_HideLocalCursor) {
        m_window->setCursor(Qt::BlankCursor);
    } else if (!m_scaledCursor.isNull()) {
        m_window->setCursor(QCursor(m_scaledCursor, m_scaledHotX, m_scaledHotY));
    }
}

void Ivra_QtDesktopViewerQML::SetCursorPosition(float x, float y, bool hidden) {
    RunOnGui([this, x, y, hidden] { SetCursorPositionOnGui(x, y, hidden); });
}

void Ivra_QtDesktopViewerQML::SetCursorPositionOnGui(float x, float y, bool hidden) {
    if (!m_window || !m_controller || m_shownSize.isEmpty()) return;
    int iw = m_shownSize.width(), ih = m_shownSize.height();
    const int t = m_controller->displayOrientation();
    if (t == 1 || t == 3) std::swap(iw, ih);
    m_controller->setCursorX(static_cast<float>(iw * x + (m_window->width() - iw) / 2.0));
    m_controller->setCursorY(static_cast<float>(ih * y + (m_window->height() - ih) / 2.0));
    m_controller->setDrawCursor(!hidden);
    if (hidden != m_HideLocalCursor) {
        m_HideLocalCursor = hidden;
        ApplyLocalCursor();
    }
    WarpLocalCursor(hidden);
}

void Ivra_QtDesktopViewerQML::WarpLocalCursor(bool hidden) {
    if (m_LocalInputRecent && TickCount() - m_InputTick < kWarpHoldOffMs) return;
    m_LocalInputRecent = false;
    const QPoint local = m_window->mapFromGlobal(QCursor::pos());
    const bool inside = local.x() >= 0 && local.y() >= 0 && local.x() <= m_window->width() && local.y() <= m_window->height();
    if (inside && !m_controller->localCursorIsOutsideImageBounds() && m_window->isActive()) {
        m_CursorWarped = true;
        m_InputTick = TickCount();
        if (!hidden) {
            const QPoint target = m_window->mapToGlobal(
                QPoint(static_cast<int>(m_controller->cursorX()), static_cast<int>(m_controller->cursorY())));
            QScreen* screen = m_window->screen();
            const QRect sg = screen ? screen->virtualGeometry() : QRect(0, 0, 1, 1);
            Ivra::Utility::PrivacyMode::INPUT in;
            in.type = Platform::input::kInputMouse;
            in.mi.flags = Platform::input::kMouseMove | Platform::input::kMouseAbsolute;
            in.mi.dx = AbsoluteMouseCoordinate(target.x(), sg.width());
            in.mi.dy = AbsoluteMouseCoordinate(target.y(), sg.height());
            Ivra::Utility::PrivacyMode::sendInput(1, &in, sizeof(in));
        }
    } else {
        ApplyLocalCursor();
    }
}

// Keyboard grab --------------------------------------------------------------------------------------

void Ivra_QtDesktopViewerQML::OnActiveChanged() {
    if (!m_window) return;
    if (m_window->isActive()) {
        const int mode = m_session.viewerMode();
        if ((mode == 1 || mode == 2) && !m_session.isViewerClosing() && !m_keyboardGrabbed) {
            log_m(kTag, L"Registering low-level keyboard hook");
            g_log.Detailed("Registering low level keyboard hook");
            if (m_window->setKeyboardGrabEnabled(true)) {
                m_keyboardGrabbed = true;
            } else {
                log_m_format(kTag, "Error registering low level keyboard hook: %d", 1);
            }
        }
    } else if (m_keyboardGrabbed) {
        ReleaseKeyboardGrab("Unregistering low-level keyboard hook");
    }
}

void Ivra_QtDesktopViewerQML::ReleaseKeyboardGrab(const char* logLine) {
    log_m(kTag, logLine);
    if (m_window) m_window->setKeyboardGrabEnabled(false);
    m_keyboardGrabbed = false;
}

// Window events --------------------------------------------------------------------------------------

void Ivra_QtDesktopViewerQML::OnWindowEvent(QObject* watched, QEvent* event) {
    if (watched != m_window) return;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
        OnMouse(static_cast<QMouseEvent*>(event));
        break;
    case QEvent::Wheel:
        OnWheel(static_cast<QWheelEvent*>(event));
        break;
    case QEvent::TabletMove:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
        OnTablet(static_cast<QTabletEvent*>(event));
        break;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        if (OnKey(static_cast<QKeyEvent*>(event))) event->accept();
        break;
    case QEvent::Resize:
        if (m_FitScreenFullScreen) {
            m_FitScreenFullScreen = false;
            if (m_resizeTimer) {
                m_resizeTimer->stop();
                delete m_resizeTimer;
                m_resizeTimer = nullptr;
            }
        } else if (QGuiApplication::mouseButtons() == Qt::LeftButton) {
            m_Resizing = true;
            if (!m_resizeTimer) {
                m_resizeTimer = new QTimer();
                m_resizeTimer->setInterval(100);
                QObject::connect(m_resizeTimer, &QTimer::timeout, [this] {
                    if (QGuiApplication::mouseButtons() != Qt::NoButton) return;
                    m_Resizing = false;
                    m_host.userResizeViewWindowFinished();
                    m_resizeTimer->stop();
                    m_resizeTimer->deleteLater();
                    m_resizeTimer = nullptr;
                });
            }
            m_resizeTimer->start();
        }
        break;
    case QEvent::WindowStateChange: {
        if (m_window && m_host.isFitScreenEnabled() && m_window->width() == m_referenceWidth &&
            m_window->height() == m_referenceHeight) {
            m_FitScreenFullScreen = true;
            m_host.viewWindowFullscreenChange();
        }
        break;
    }
    case QEvent::Close: {
        if (m_controller && m_controller->videoSurface()) m_controller->videoSurface()->stop();
        if (QCoreApplication::instance()) {
            Ivra_ViewerSession* session = &m_session;  // outlives the viewer
            QMetaObject::invokeMethod(QCoreApplication::instance(), [session] { session->closeConnection(); },
                                      Qt::QueuedConnection);
        }
        if (m_keyboardGrabbed) ReleaseKeyboardGrab("Unregistering low level keyboard hook");
        break;
    }
    default:
        break;
    }
}

bool Ivra_QtDesktopViewerQML::SendPointer(uint32_t touchType, uint32_t button, double x, double y,
                                          uint32_t pressure, uint32_t tap, bool limited) {
    const uint64_t now = GetTimeMs();
    if (limited && now - g_lastPointerSendMs < kPointerIntervalMs) return false;
    g_lastPointerSendMs = now;
    if (g_log.Enabled(3)) {
        g_log.Extreme("sendTouch touchType=%d buttonType=%d x=%f y=%f tapCount=%d", touchType, button, x, y, tap);
    }
    m_session.sendPointerEvent(touchType, button, x, y, pressure, tap);
    return true;
}

void Ivra_QtDesktopViewerQML::OnMouse(QMouseEvent* e) {
    // The open window menu takes the mouse (the scene's items get the events); nothing goes out.
    if (IsWindowMenuOpen()) return;
    const int64_t nowMs = GetMonotonicTimeMs();
    if (e->type() == QEvent::MouseMove) {
        if (m_CursorWarped && TickCount() - m_InputTick < kWarpHoldOffMs) return;
        m_CursorWarped = false;
    }
    if (m_PenRecent && nowMs - m_LastPenMs < kPenHoldOffMs) return;
    m_PenRecent = false;

    if (e->type() != QEvent::MouseMove) {
        const uint32_t button = e->button() == Qt::RightButton ? 1 : e->button() == Qt::MiddleButton ? 2 : 0;
        const char* name = e->type() == QEvent::MouseButtonPress     ? "mousePressEvent"
                           : e->type() == QEvent::MouseButtonRelease ? "mouseReleaseEvent"
                                                                     : "mouseDoubleClickEvent";
        if (g_log.Enabled(3)) {
            g_log.Extreme("%s x=%d y=%d button=%d", name, static_cast<int>(e->localPos().x()),
                          static_cast<int>(e->localPos().y()), static_cast<int>(button));
        }
        if (e->type() == QEvent::MouseButtonPress) m_TapCount = 1;
        if (e->type() == QEvent::MouseButtonDblClick) m_TapCount = 2;
        double x = 0, y = 0;
        if (!MapWindowPointToPicture(Geometry(true), e->localPos().x(), e->localPos().y(), x, y)) return;
        if (e->type() == QEvent::MouseButtonRelease) {
            SendPointer(2, button, x, y, 128, m_TapCount, false);
        } else {
            SendPointer(0, button, x, y, 128, e->type() == QEvent::MouseButtonDblClick ? 2 : 1, false);
        }
        return;
    }
    if (!m_window || !m_window->isActive() || !m_controller) return;
    const int px = static_cast<int>(e->localPos().x()), py = static_cast<int>(e->localPos().y());
    const bool outside = IsOutsidePicture(m_bounds, Geometry(false), px, py);
    m_controller->setLocalCursorIsOutsideImageBounds(outside);
    if (outside) {
        g_cursorWasOutside = true;
        return;
    }
    if (g_cursorWasOutside && !m_cursorImage.isNull()) {
        SetCursorImageOnGui(m_cursorImage, m_cursorHotX, m_cursorHotY, m_cursorSourceWidth, m_cursorSourceHeight);
    }
    g_cursorWasOutside = false;
    m_LocalInputRecent = true;
    m_InputTick = TickCount();
    const uint32_t button = e->buttons() == Qt::LeftButton ? 0 : 3;
    double x = 0, y = 0;
    if (!MapWindowPointToPicture(Geometry(true), e->localPos().x(), e->localPos().y(), x, y)) return;
    SendPointer(1, button, x, y, 128, 1, true);
}

void Ivra_QtDesktopViewerQML::OnWheel(QWheelEvent* e) {
    if (IsWindowMenuOpen()) return;
    const double delta = e->angleDelta().y();
    const int t = m_controller ? m_controller->displayOrientation() : 0;
    const double x = (t == 1 || t == 3) ? delta : 0;
    const double y = (t == 1 || t == 3) ? 0 : delta;
    SendPointer(4, 0, x, y, 0, 1, true);
}

bool Ivra_QtDesktopViewerQML::PenFeaturesOn() {
    const QString v = QString::fromStdString(m_host.settingValue("IvraEnablePenFeatures")).toLower();
    return v == "true" || v == "1";
}

void Ivra_QtDesktopViewerQML::OnTablet(QTabletEvent* e) {
    if (g_log.Enabled(3)) {
        g_log.Extreme("tabletEvent  globalX=%d  globalY=%d", e->globalX(), e->globalY());
        g_log.Extreme("  pressure=%G  rotation=%G  tangentialPressure=%G", e->pressure(), e->rotation(),
                      e->tangentialPressure());
        g_log.Extreme("  x=%d  y=%d  xTilt=%d  yTilt=%d  z=%d", e->x(), e->y(), e->xTilt(), e->yTilt(), e->z());
    }
    double u = 0, w = 0;
    if (!PenFeaturesOn() || !MapWindowPointToPicture(Geometry(true), e->posF().x(), e->posF().y(), u, w)) {
        e->ignore();  // Qt turns it into mouse events
        return;
    }
    const int t = m_controller ? m_controller->displayOrientation() : 0;
    if (t == 1 || t == 3) std::swap(u, w);  // the pen takes the fractions unexchanged
    uint32_t action = 2;
    bool hover = false;
    if (e->type() == QEvent::TabletPress) {
        action = 0;
    } else if (e->type() == QEvent::TabletMove) {
        if (e->pressure() > 0 || (e->buttons() & Qt::LeftButton)) {
            action = 1;
        } else {
            hover = true;
        }
    }
    const bool barrel = (e->buttons() & (Qt::MiddleButton | Qt::RightButton)) != 0;
    const uint32_t pressure = static_cast<uint32_t>(std::lround(std::clamp(e->pressure(), 0.0, 1.0) * 1024));
    m_session.handlePenEvent(action, barrel, u, w, pressure, e->xTilt(), e->yTilt(), hover, 2);
    m_PenRecent = true;
    m_LastPenMs = GetMonotonicTimeMs();
    m_LocalInputRecent = true;
    m_InputTick = TickCount();
    e->accept();
}

// Keys -----------------------------------------------------------------------------------------------

int Ivra_QtDesktopViewerQML::GetExitFullScreenKey() const { return g_exitFullScreenKey; }

bool Ivra_QtDesktopViewerQML::OnKey(QKeyEvent* e) {
    // Only the viewer window's own keys, and only while it is the active window: what is typed anywhere
    // else in the program never leaves the machine.
    if (!m_window || !m_window->isActive()) return false;
    const bool down = e->type() == QEvent::KeyPress;
    const uint32_t key = VirtualKeyFromKeysym(e->nativeVirtualKey(), m_keyboardGrabbed);
    if (OnWindowMenuKey(e, down, key)) return true;
    const uint32_t exitKey = g_exitFullScreenKey == 1 ? vk::F11 : vk::ESCAPE;
    if (key == exitKey && m_window->visibility() == QWindow::FullScreen) {
        if (down) {
            m_window->showNormal();
            m_FitScreenFullScreen = false;
            m_host.viewWindowFullscreenChange();
        }
        return true;
    }
    Ivra_ViewerSession* s = &m_session;
    if (key == vk::F9) {
        if (down && s->viewerMode() == 1 && s->remoteSupports(kFeatureSupportsMirroredScreenSwitching)) {
            m_ui.queryMirroredDisplay();
            m_ui.requestDisplayList();
            m_ui.toUI_showMirrorDisplaySelectionDialog();
        }
        return true;
    }
    if (s->remoteSupports(kFeatureSupportsKeyUpEvents)) {
        HandleKeyPressEvent(down, key, e->text(), e);
    } else {
        HandleKeyPressEventOld(down, key, e->text(), e);
    }
    return true;
}

void Ivra_QtDesktopViewerQML::HandleKeyPressEventOld(bool down, uint32_t key, const QString& text,
                                                     const QKeyEvent* e) {
    g_log.Detailed("HandleKeyPressEventOld");
    if (down && key != vk::SHIFT) HandleKeyPressEvent(true, key, text, e);
}

void Ivra_QtDesktopViewerQML::HandleKeyPressEvent(bool down, uint32_t key, const QString& text, const QKeyEvent* e) {
    g_log.Detailed("HandleKeyPressEvent");
    Ivra_ViewerSession* s = &m_session;
    // The keyboard as it is after this key: the event's modifiers, corrected for the key itself.
    KeyState now;
    const Qt::KeyboardModifiers m = e->modifiers();
    now.shift = m & Qt::ShiftModifier;
    now.ctrl = m & Qt::ControlModifier;
    now.alt = m & Qt::AltModifier;
    now.windows = m & Qt::MetaModifier;
    auto is = [&](std::initializer_list<uint32_t> keys) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
    if (is({vk::SHIFT, vk::LSHIFT, vk::RSHIFT})) now.shift = down;
    if (is({vk::CONTROL, vk::LCONTROL, vk::RCONTROL})) now.ctrl = down;
    if (is({vk::MENU, vk::LMENU, vk::RMENU})) now.alt = down;
    if (is({vk::LWIN, vk::RWIN})) now.windows = down;
    now.capsLockOn = Platform::windows::CapsLockOn();
    const bool independent = s->remoteSupports(kFeatureSupportsIndependentSpecialKeys);
    const uint8_t flags = down ? KeyDownFlags(m_modifiers, now, independent) : KeyUpFlags(m_modifiers, now, independent);
    // The text once per event: Qt delivers each repeat as an event of its own.
    std::string bytes;
    if (!text.isEmpty()) {
        const QByteArray utf8 = text.toUtf8();
        bytes = Utf8ToUtf16le(std::string(utf8.constData(), static_cast<size_t>(utf8.size())));
    }
    s->sendKeyEvent(SpecialKeyCode(key), bytes, flags);
}

// The window menu from the keyboard: the viewer keeps Ctrl+Alt+Shift+M for itself (never sent), which
// opens the menu over the picture; there Up and Down choose, Return or Space runs the item and Escape (or
// the combination again) closes it. While it is open no key goes out, except the releases of modifier keys
// whose presses did, so that the remote side holds no key.
bool Ivra_QtDesktopViewerQML::IsWindowMenuOpen() const { return m_controller && m_controller->windowMenuVisible(); }

void Ivra_QtDesktopViewerQML::OpenWindowMenu() {
    if (!m_controller) return;
    QVariantList items;
    for (int command : MenuCommands()) {
        QVariantMap item;
        item.insert(QStringLiteral("command"), command);
        switch (command) {
        case kCommandCtrlAltDel: item.insert(QStringLiteral("text"), QStringLiteral("Send Ctrl+Alt+Del")); break;
        case kCommandExitKeyEsc:
            item.insert(QStringLiteral("text"),
                        qApp->translate("DesktopViewer", "Exit Full Screen Key") + QStringLiteral(": ESC"));
            break;
        case kCommandExitKeyF11:
            item.insert(QStringLiteral("text"),
                        qApp->translate("DesktopViewer", "Exit Full Screen Key") + QStringLiteral(": F11"));
            break;
        default: continue;
        }
        item.insert(QStringLiteral("checked"), (command == kCommandExitKeyEsc && g_exitFullScreenKey == 0) ||
                                                   (command == kCommandExitKeyF11 && g_exitFullScreenKey == 1));
        items.push_back(item);
    }
    log_m(kTag, L"Opening the window menu");
    m_controller->setWindowMenu(true, items, 0);
}

void Ivra_QtDesktopViewerQML::CloseWindowMenu() {
    if (m_controller) m_controller->closeWindowMenu();
}

bool Ivra_QtDesktopViewerQML::OnWindowMenuKey(const QKeyEvent* e, bool down, uint32_t key) {
    const bool modifier = e->key() == Qt::Key_Shift || e->key() == Qt::Key_Control || e->key() == Qt::Key_Alt ||
                          e->key() == Qt::Key_Meta || e->key() == Qt::Key_AltGr;
    const Qt::KeyboardModifiers held = e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    const bool combination =
        key == 'M' && held == (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    if (!IsWindowMenuOpen()) {
        // The release of a key the menu took (the one that ran or closed it) stays here too.
        if (!down && m_menuKeysDown.erase(key)) return true;
        if (!combination) return false;
        if (down && !e->isAutoRepeat()) OpenWindowMenu();
        return true;
    }
    if (modifier) return down;  // releases go out as their presses did: the remote side holds no key
    if (!down) {
        m_menuKeysDown.erase(key);
        return true;
    }
    m_menuKeysDown.insert(key);
    const QVariantList items = m_controller->windowMenuItems();
    const int count = static_cast<int>(items.size());
    int index = m_controller->windowMenuIndex();
    if (combination || key == vk::ESCAPE) {
        CloseWindowMenu();
    } else if (key == vk::UP || key == vk::DOWN) {
        if (count > 0) index = (index + (key == vk::DOWN ? 1 : count - 1)) % count;
        m_controller->setWindowMenu(true, items, index);
    } else if (key == vk::RETURN || key == vk::SPACE) {
        CloseWindowMenu();
        if (index >= 0 && index < count) HandleMenuCommand(items[index].toMap().value(QStringLiteral("command")).toInt());
    }
    return true;
}

std::vector<int> Ivra_QtDesktopViewerQML::MenuCommands() {
    std::vector<int> out;
    if (m_session.remoteSupports(kFeatureSupportsCtrlAltDel) && m_session.viewerMode() == 1) out.push_back(kCommandCtrlAltDel);
    out.push_back(kCommandExitKeyEsc);
    out.push_back(kCommandExitKeyF11);
    return out;
}

bool Ivra_QtDesktopViewerQML::HandleMenuCommand(int command) {
    switch (command) {
    case kCommandExitKeyEsc:
    case kCommandExitKeyF11:
        g_exitFullScreenKey = command == kCommandExitKeyF11 ? 1 : 0;
        m_host.setSettingValue("IvraViewerExitFullScreenKey", std::to_string(g_exitFullScreenKey.load()));
        return true;
    case kCommandCtrlAltDel: {
        const std::vector<int> offered = MenuCommands();
        if (std::find(offered.begin(), offered.end(), kCommandCtrlAltDel) == offered.end()) return false;
        log_m(kTag, L"Sending Ctrl+Alt+Del to remote system");
        m_session.sendKeyEvent(9, std::string(), kKeyFlagCtrl | kKeyFlagAlt);
        return true;
    }
    default:
        return false;
    }
}

}  // namespace Ivra::Video::Viewer
