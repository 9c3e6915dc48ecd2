#include "IvraDisplayQt/app/ports/IvraVideoProgramPort.h"

#include "IvraDisplayQt/app/IvraDisplayQt.h"
#include "IvraDisplayQt/app/IvraHelperParts.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <QMetaObject>

namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }
}  // namespace

bool IvraVideoProgramPort::rdpIsConnected() {
    IvraEngine* engine = m_main.engine();
    return engine && engine->sessionManagerConnected();
}
void IvraVideoProgramPort::rdpRestartStream() {
    if (IvraEngine* engine = m_main.engine()) engine->restartSessionStream();
}
bool IvraVideoProgramPort::mainObjectExists() { return !m_main.shuttingDown(); }
void IvraVideoProgramPort::reportGenericAnalyticEvent(const std::wstring& text) { m_main.reportGenericAnalyticEvent(text); }
void IvraVideoProgramPort::showGPUDriverOutdatedDialog(const std::wstring& message) {
    s_log.Normal("the graphics driver is outdated: %s", Narrow(message).c_str());
    const QString text = QString::fromStdWString(message);
    IvraDisplayQt* main = &m_main;
    QMetaObject::invokeMethod(
        main, [main, text] { if (IvraHelperParts* h = main->helpers()) h->showGpuDriverOutdated(text); },
        Qt::QueuedConnection);
}
void IvraVideoProgramPort::postErrorMessage(const std::wstring& caption, const std::wstring& text) {
    s_log.Normal("error message: %s: %s", Narrow(caption).c_str(), Narrow(text).c_str());
    const QString c = QString::fromStdWString(caption), t = QString::fromStdWString(text);
    IvraDisplayQt* main = &m_main;
    QMetaObject::invokeMethod(
        main, [main, c, t] { if (IvraHelperParts* h = main->helpers()) h->showError(c, t); }, Qt::QueuedConnection);
}
void IvraVideoProgramPort::reportConnectionStreaming(const std::wstring&) {}
void IvraVideoProgramPort::setMainSetting(const char* key, const std::string& value) {
    const QString k = QString::fromUtf8(key);
    const QString v = QString::fromStdString(value);
    IvraDisplayQt* main = &m_main;
    QMetaObject::invokeMethod(
        main, [main, k, v] { main->settings().setValue(IvraSettingsStore::MainStore, k, v); }, Qt::QueuedConnection);
}
void IvraVideoProgramPort::updateStreamInfo(const std::string& country, const std::string& encoder) {
    s_log.Detailed("stream: country %s, encoder %s", country.c_str(), encoder.c_str());
}
