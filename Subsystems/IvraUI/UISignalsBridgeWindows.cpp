// Windows the bridge makes from QML files at run time, and the title bars of every interface window, which
// follow the theme.
#include <QDebug>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

#include "Platform/windows/windows.h"
#include "Subsystems/IvraUI/ScreenChoiceModel.h"
#include "Subsystems/IvraUI/UISignalsBridge.h"
#include "Subsystems/IvraUI/WindowPlacement.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace {

const Ivra::Logger::UnitLog s_log(L"UISignalsBridge");
// The window is left out of what screen capture sees.
constexpr uint32_t kDisplayAffinityExcludeFromCapture = 0x11;

QRect PrimaryScreenGeometry() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry() : QRect();
}

}  // namespace

QWindow* UISignalsBridge::makeWindow(const char* fileName, bool logToProgramLog) {
    QObject* object = nullptr;
    if (m_engine) {
        QQmlComponent component(m_engine, QUrl(QStringLiteral("qrc:/qml/") + QString::fromLatin1(fileName)));
        object = component.create();
        if (component.isError()) qWarning().noquote() << component.errorString();
    }
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window) {
        const QString text = QStringLiteral("Error creating QQmlComponent for ") + QString::fromLatin1(fileName);
        if (logToProgramLog)
            s_log.Normal(L"%ls", text.toStdWString().c_str());
        else
            qWarning().noquote() << Q_FUNC_INFO << text;
        delete object;
        return nullptr;
    }
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    return window;
}

// The floating connection window -------------------------------------------------------------------------

void UISignalsBridge::showFloatingWindow(QString deviceName, QString connectionType, bool excludeFromCapture) {
    setCwcConnectedDevice(deviceName);
    setCwcConnectionType(connectionType);
    if (m_floatingWindow) return;
    QWindow* window = makeWindow("FloatingConnectionWindow.qml", false);
    if (!window) return;
    m_floatingWindow = window;
    window->setPosition(Ivra::UI::NearTopCentre(PrimaryScreenGeometry(), window->size()));
    window->show();
    if (excludeFromCapture)
        Platform::windows::SetWindowDisplayAffinity(static_cast<uint32_t>(window->winId()),
                                                    kDisplayAffinityExcludeFromCapture);
}

void UISignalsBridge::closeFloatingWindow() {
    if (!m_floatingWindow) return;
    QWindow* window = m_floatingWindow;
    m_floatingWindow = nullptr;
    window->close();
    window->deleteLater();
}

// Mirror-display selection -------------------------------------------------------------------------------

void UISignalsBridge::handle_toUI_showMirrorSelectionDialog() {
    if (m_mirrorSelectionDialog || !m_screenChoiceModel || m_screenChoiceModel->rowCount() < 2) return;
    QWindow* window = makeWindow("MirrorDisplaySelectionDialog.qml", false);
    if (!window) return;
    m_mirrorSelectionDialog = window;
    window->setPosition(Ivra::UI::CentredOn(PrimaryScreenGeometry(), window->size()));
    setMirrorDisplayDialogOpen(true);
    window->show();
}

void UISignalsBridge::closeMirrorSelectionDialog() {
    if (!mirrorDisplayDialogOpen()) return;
    QWindow* window = m_mirrorSelectionDialog;
    m_mirrorSelectionDialog = nullptr;
    if (window) {
        window->close();
        window->deleteLater();
    }
    setMirrorDisplayDialogOpen(false);
}

// Notices ------------------------------------------------------------------------------------------------

void UISignalsBridge::handle_toUI_showProtectedContentDialog(int screenNumber) {
    if (m_protectedContentDialog && m_protectedContentDialog->isVisible()) return;
    if (!m_protectedContentDialog) m_protectedContentDialog = makeWindow("ProtectedContentDialog.qml", true);
    if (!m_protectedContentDialog) return;
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screenNumber < 0 || screenNumber >= screens.size()) {
        s_log.Normal("Invalid screen number: %d", screenNumber);
        return;
    }
    m_protectedContentDialog->setPosition(
        Ivra::UI::TopRightCorner(screens.at(screenNumber)->geometry(), m_protectedContentDialog->size()));
    m_protectedContentDialog->show();
}

void UISignalsBridge::handle_toUI_showAdobeAutofixDialog(int screenNumber) {
    if (m_adobeAutofixDialog && m_adobeAutofixDialog->isVisible()) return;
    if (!m_adobeAutofixDialog) m_adobeAutofixDialog = makeWindow("AdobeAutofixDialog.qml", false);
    if (!m_adobeAutofixDialog) return;
    const QList<QScreen*> screens = QGuiApplication::screens();
    const QRect geometry = screenNumber >= 0 && screenNumber < screens.size() ? screens.at(screenNumber)->geometry()
                                                                               : PrimaryScreenGeometry();
    m_adobeAutofixDialog->setPosition(Ivra::UI::CentredOn(geometry, m_adobeAutofixDialog->size()));
    m_adobeAutofixDialog->show();
}

void UISignalsBridge::handle_toUI_showGPUDriverOutdatedDialog(QString message) {
    if (m_gpuDriverDialogShown) return;  // once per run
    QWindow* window = makeWindow("GPUDriverOutdatedDialog.qml", false);
    if (!window) return;
    m_gpuDriverDialogShown = true;
    m_gpuDriverDialog = window;
    window->setProperty("labelText", message);
    window->setPosition(Ivra::UI::CentredOn(PrimaryScreenGeometry(), window->size()));
    window->show();
}

// The generic message box, which the controller waits on -------------------------------------------------

void UISignalsBridge::releaseMessageBoxEventLoop() {
    // The caller waits in this loop until the box goes: whatever takes the box away ends the wait.
    if (QEventLoop* loop = m_messageBoxEventLoop) loop->quit();
    m_messageBoxEventLoop = nullptr;
}

void UISignalsBridge::handle_toUI_showGenericMessageBoxDialog(QString title, QString message, QEventLoop* eventLoop) {
    if (QWindow* old = m_genericMessageBox) {
        m_genericMessageBox = nullptr;
        old->disconnect(this);
        delete old;
    }
    releaseMessageBoxEventLoop();
    m_messageBoxEventLoop = eventLoop;
    QWindow* window = makeWindow("GenericMessageBoxDialog.qml", false);
    if (!window) {
        releaseMessageBoxEventLoop();
        return;
    }
    m_genericMessageBox = window;
    window->setProperty("title", title);
    window->setProperty("labelText", message);
    window->setPosition(Ivra::UI::CentredOn(PrimaryScreenGeometry(), window->size()));
    connect(window, &QWindow::visibleChanged, this, [this, window](bool visible) {
        if (!visible && m_genericMessageBox == window) releaseMessageBoxEventLoop();
    });
    window->show();
}

void UISignalsBridge::unblockEventLoop() { releaseMessageBoxEventLoop(); }

// Title bars ---------------------------------------------------------------------------------------------

void UISignalsBridge::themeTitleBar(qulonglong id) {
    if (id && m_titleBarThemer) m_titleBarThemer(id, theme() == QLatin1String("dark"));
}

void UISignalsBridge::registerWindowId(qulonglong& slot, qulonglong id) {
    if (slot) m_windowIDs.removeOne(slot);
    slot = id;
    if (!id) return;  // a window without its native surface has no title bar to theme
    m_windowIDs.append(id);
    themeTitleBar(id);
}

void UISignalsBridge::setWindowID(qulonglong id) { registerWindowId(m_windowID, id); }
void UISignalsBridge::setAmdsDialogId(qulonglong id) { registerWindowId(m_amdsDialogId, id); }
void UISignalsBridge::setSignoutDialogId(qulonglong id) { registerWindowId(m_signoutDialogId, id); }
void UISignalsBridge::setAdobeAutofixDialogId(qulonglong id) { registerWindowId(m_adobeAutofixDialogId, id); }
void UISignalsBridge::setProtectedContentDialogId(qulonglong id) { registerWindowId(m_protectedContentDialogId, id); }

void UISignalsBridge::applyThemeToAllWindowTitleBars() {
    for (qulonglong id : m_windowIDs) themeTitleBar(id);
}
