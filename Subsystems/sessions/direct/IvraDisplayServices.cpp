#include "Subsystems/sessions/direct/IvraDisplayServices.h"

#include <QString>
#include <QVariant>

#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace {
const wchar_t* const kTag = L"ivradisplay";
}

IvraDisplayServices::IvraDisplayServices(IvraSettingsStore& settings, Ivra::Video::Ivra_VideoProgram& videoProgram)
    : m_settings(settings), m_videoProgram(videoProgram) {}

Ivra::Video::Ivra_VideoSession* IvraDisplayServices::videoSession(IvraInstance* session) {
    std::lock_guard<std::mutex> lock(m_videoLock);
    const auto it = m_videoSessions.find(session);
    return it == m_videoSessions.end() ? nullptr : it->second;
}

void IvraDisplayServices::attachVideoSession(IvraInstance* session, Ivra::Video::Ivra_VideoSession* video) {
    std::lock_guard<std::mutex> lock(m_videoLock);
    if (video) m_videoSessions[session] = video;
    else m_videoSessions.erase(session);
}

bool IvraDisplayServices::isStopping(IvraInstance* session) { return session && session->isBeingDestroyed(); }

// The session does not learn its device's model code: not known.
int32_t IvraDisplayServices::deviceModelCode(IvraInstance*) { return -1; }

int32_t IvraDisplayServices::deviceAppVersion(IvraInstance* session) {
    return session ? static_cast<int32_t>(session->clientAppVersion()) : 0;
}

bool IvraDisplayServices::isRemoteDesktopSession(IvraInstance* session) { return session && session->delegate(); }

bool IvraDisplayServices::isDirectSession(IvraInstance* session) { return session && session->link(); }

void IvraDisplayServices::sendAdjustingTrigger(IvraInstance* session) {
    if (session && !session->isBeingDestroyed()) session->sendAdjustingTrigger();
}

Ivra::Video::Ivra_DisplayDriverHandlePtr IvraDisplayServices::displayDriverHandle() {
    std::lock_guard<std::mutex> lock(m_handleLock);
    if (!m_handle) m_handle = Ivra::Video::Ivra_DisplayDriverInterface::OpenDriver();
    return m_handle;
}

void IvraDisplayServices::reportDisplayDriverStatus(bool found) {
    log_m_format(kTag, "Display driver status: %s", found ? "found" : "not found");
}

void IvraDisplayServices::showDisplayDriverNotFoundDialog() {
    log_m(kTag, L"The Ivra Display driver was not found; the virtual monitor cannot start.");
}

void IvraDisplayServices::reportGenericAnalyticEvent(const std::wstring& text) {
    log_m_format(kTag, "Analytics event: %ls", text.c_str());
}

void IvraDisplayServices::sendDeviceDisconnected(const std::wstring& connectionId) {
    log_detailed_m_format(kTag, "Device disconnected [%ls]", connectionId.c_str());
}

int32_t IvraDisplayServices::readSetting(const std::string& key, int32_t defaultValue) {
    return m_settings.value(IvraSettingsStore::MainStore, QString::fromStdString(key), defaultValue).toInt();
}

void IvraDisplayServices::writeSetting(const std::string& key, int32_t value) {
    m_settings.setValue(IvraSettingsStore::MainStore, QString::fromStdString(key), value);
}

void IvraDisplayServices::OnIncompatibleDisplayDriver(const std::wstring& caption, const std::wstring& text) {
    log_m_format(kTag, "%ls: %ls", caption.c_str(), text.c_str());
}
