#include "IvraDisplayQt/app/IvraViewerPorts.h"

#include "IvraDisplayQt/app/controller/IvraViewerGlue.h"

#include <QImage>
#include <QQuickWindow>

#include "Subsystems/IvraUI/UiSignals.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_DesktopViewer.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_QtDesktopViewerQML.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_VideoDecodePipeline.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate_rdp.h"
#include "Subsystems/sessions/rdp/IvraRDP.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
}  // namespace

IvraViewerPorts::IvraViewerPorts(IvraSettingsStore& settings, std::function<IvraRDP*()> sessionManager)
    : m_settings(settings), m_sessionManager(std::move(sessionManager)) {
    m_factory = std::make_unique<IvraQtViewerFactory>(*this, *this, static_cast<IvraQtViewerRoute*>(this));
}

IvraViewerPorts::~IvraViewerPorts() = default;

void IvraViewerPorts::attachGlue(IvraController::ViewerGlue* glue) {
    m_factory->withCurrentWindow([&](IvraQtViewerWindow* w) {
        std::lock_guard<std::mutex> l(m_glueLock);
        if (m_glue && w) m_glue->forgetViewer(&w->viewer());
        m_glue = glue;
        if (m_glue && w) m_glue->setViewer(&w->viewer(), QString::fromStdWString(m_currentConnection));
    });
}

void IvraViewerPorts::windowMade(IvraQtViewerWindow& window, const std::wstring& connectionId) {
    std::lock_guard<std::mutex> l(m_glueLock);
    m_currentConnection = connectionId;
    if (m_glue) m_glue->setViewer(&window.viewer(), QString::fromStdWString(connectionId));
}

void IvraViewerPorts::windowGone(IvraQtViewerWindow& window) {
    std::lock_guard<std::mutex> l(m_glueLock);
    if (m_glue) m_glue->forgetViewer(&window.viewer());
}

bool IvraViewerPorts::cursorPosition(IvraQtViewerWindow&, double x, double y, bool hidden) {
    std::lock_guard<std::mutex> l(m_glueLock);
    if (!m_glue) return false;
    m_glue->setCursorPosition(float(x), float(y), hidden);
    return true;
}

bool IvraViewerPorts::cursorImage(IvraQtViewerWindow&, const QImage& image, int hotX, int hotY, int sourceWidth,
                                  int sourceHeight) {
    std::lock_guard<std::mutex> l(m_glueLock);
    if (!m_glue) return false;
    m_glue->setCursorImage(image, hotX, hotY, sourceWidth, sourceHeight);
    return true;
}

void IvraViewerPorts::getDesktopViewerSize(int32_t& width, int32_t& height) {
    width = height = 0;
    {
        std::lock_guard<std::mutex> l(m_glueLock);
        if (m_glue) {
            int w = 0, h = 0;
            m_glue->viewerSize(w, h);
            width = w, height = h;
            return;
        }
    }
    m_factory->withCurrentWindow([&](IvraQtViewerWindow* w) {
        if (!w) return;
        width = w->viewer().GetWidth();
        height = w->viewer().GetHeight();
    });
}

void IvraViewerPorts::presentDesktopViewerFrame(QImage* image) {
    {
        std::lock_guard<std::mutex> l(m_glueLock);
        if (m_glue) {
            // The glue keeps the frame (the cursor is painted into it when the viewer does not draw it)
            // and presents a copy.
            std::unique_ptr<QImage> frame(image);
            m_glue->presentFrame(*frame);
            return;
        }
    }
    bool presented = false;
    m_factory->withCurrentWindow([&](IvraQtViewerWindow* w) {
        if (!w) return;
        w->viewer().PresentImage(image);
        presented = true;
    });
    if (!presented) delete image;
}

bool IvraViewerPorts::passesPicturesUnchanged() {
    std::lock_guard<std::mutex> l(m_glueLock);
    return !m_glue || m_glue->takesPicturesUnchanged();
}

// The key fit to screen writes, and only while the viewer connection mirrors.
bool IvraViewerPorts::isFitScreenEnabled() {
    if (!m_settings.value(IvraSettingsStore::MainStore, QStringLiteral("IvraFitScreen"), false).toBool()) return false;
    IvraRDP* rdp = m_sessionManager();
    return rdp && rdp->isViewerMirroring();
}

void IvraViewerPorts::userResizeViewWindowFinished() {
    std::lock_guard<std::mutex> l(m_glueLock);
    if (m_glue) m_glue->windowResized();
}

void IvraViewerPorts::viewWindowFullscreenChange() {
    std::lock_guard<std::mutex> l(m_glueLock);
    if (m_glue) m_glue->windowFullscreenChanged();
}

void IvraViewerPorts::ReportGenericAnalyticEvent(const std::string& event) { s_log.Detailed("analytic event: %s", event.c_str()); }

std::string IvraViewerPorts::settingValue(const std::string& key) {
    return m_settings.value(IvraSettingsStore::MainStore, QString::fromStdString(key), QString()).toString().toStdString();
}

void IvraViewerPorts::setSettingValue(const std::string& key, const std::string& value) {
    m_settings.setValue(IvraSettingsStore::MainStore, QString::fromStdString(key), QString::fromStdString(value));
}

void IvraViewerPorts::toUI_showProtectedContentDialog(int32_t screenIndex) {
    emit UiSignals::instance()->toUI_showProtectedContentDialog(screenIndex);
}
void IvraViewerPorts::queryMirroredDisplay() { emit UiSignals::instance()->queryMirroredDisplay(); }
void IvraViewerPorts::requestDisplayList() { emit UiSignals::instance()->requestDisplayList(); }
void IvraViewerPorts::toUI_showMirrorDisplaySelectionDialog() {
    emit UiSignals::instance()->toUI_showMirrorDisplaySelectionDialog();
}
