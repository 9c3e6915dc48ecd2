#include "IvraDisplayQt/account/IvraConnectWithCode.h"

#include "IvraDisplayQt/account/IvraAccountSession.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "Subsystems/utility/Ivra_Time.h"
#include "Subsystems/web/IvraWebManager.h"

namespace {
const wchar_t* const kTag = L"IvraConnectWithCode";
// A plain access code of an earlier installation is at most this long; a longer unreadable text is a
// damaged sealed one and is never taken as a code.
constexpr int kLongestPlainCode = 32;
}  // namespace

IvraConnectWithCode::IvraConnectWithCode(IvraWebManager& web, IvraSettingsStore& settings, UiSignals& ui,
                                         IvraAccountSession* session, std::function<int64_t()> monotonicMs,
                                         QObject* parent)
    : QObject(parent),
      m_web(web),
      m_settings(settings),
      m_ui(ui),
      m_session(session),
      m_monotonicMs(monotonicMs ? std::move(monotonicMs) : std::function<int64_t()>(GetMonotonicTimeMs)) {
    loadCodes();
    connect(&m_ui, &UiSignals::getConnectWithCodeDeviceID, this, &IvraConnectWithCode::handleGetConnectWithCodeDeviceID);
    connect(&m_ui, &UiSignals::regenerateDeviceID, this, &IvraConnectWithCode::handleRegenerateConnectWithCodeDeviceID);
    connect(&m_ui, &UiSignals::enableAttendedAccess, this, &IvraConnectWithCode::handleEnableAttendedAccess);
    connect(&m_ui, &UiSignals::enableUnAttendedAccess, this, &IvraConnectWithCode::handleEnableUnAttendedAccess);
    connect(&m_ui, &UiSignals::connectWithCode, this, &IvraConnectWithCode::connectWithSharingCode, Qt::QueuedConnection);
    connect(&m_ui, &UiSignals::connectWithCodeResponse, this, &IvraConnectWithCode::handleConnectWithCodeResponse);
    connect(&m_ui, &UiSignals::cancelConnectWithCode, this, &IvraConnectWithCode::handleCancelConnectWithCode);
}

IvraConnectWithCode::~IvraConnectWithCode() {
    // The start thread uses this object; each web call it makes has its own time-out.
    if (m_startClientThread.IsRunning()) m_startClientThread.WaitForFinish(0xFFFFFFFFu);
}

// Stored codes -------------------------------------------------------------------------------------------

QString IvraConnectWithCode::readCode(const char* key) {
    const QString stored = m_settings.value(IvraSettingsStore::MainStore, QString::fromLatin1(key), QString()).toString();
    if (stored.isEmpty()) return QString();
    std::string plain;
    if (UnprotectString(stored.toStdString(), plain)) return QString::fromStdString(plain);
    if (stored.size() <= kLongestPlainCode) {
        // Kept in clear by an earlier installation: from now on sealed.
        log_m_format(kTag, "Moving the stored %s into the protected form.", key);
        const std::string sealed = ProtectString(stored.toStdString());
        if (!sealed.empty())
            m_settings.setValue(IvraSettingsStore::MainStore, QString::fromLatin1(key), QString::fromStdString(sealed));
        return stored;
    }
    log_m_format(kTag, "WARNING:  The stored %s cannot be read; that access stays off.", key);
    return QString();
}

void IvraConnectWithCode::loadCodes() {
    auto enabled = [&](const char* key) {
        return m_settings.value(IvraSettingsStore::MainStore, QString::fromLatin1(key), false).toBool();
    };
    const QString attended = readCode("AttendedAccessCode"), unattended = readCode("UnAttendedAccessCode");
    if (!m_table.setAttended(enabled("AttendedAccessEnabled"), attended.toStdString()))
        storeAccess("AttendedAccessEnabled", "AttendedAccessCode", false, attended);
    // A short unattended code of an earlier installation stays stored but no longer opens anything.
    const bool unattendedWanted = enabled("UnAttendedAccessEnabled");
    const bool unattendedOn = unattendedWanted && unattendedCodeAllowed(unattended);
    m_table.setUnattended(unattendedOn, unattended.toStdString());
    if (unattendedWanted && !unattendedOn) storeAccess("UnAttendedAccessEnabled", "UnAttendedAccessCode", false, unattended);
}

void IvraConnectWithCode::storeAccess(const char* enabledKey, const char* codeKey, bool enabled, const QString& code) {
    m_settings.setValue(IvraSettingsStore::MainStore, QString::fromLatin1(enabledKey), enabled);
    const std::string sealed = code.isEmpty() ? std::string() : ProtectString(code.toStdString());
    if (!code.isEmpty() && sealed.empty()) log_m_format(kTag, "WARNING:  Sealing the %s failed; it is not stored.", codeKey);
    m_settings.setValue(IvraSettingsStore::MainStore, QString::fromLatin1(codeKey), QString::fromStdString(sealed));
}

void IvraConnectWithCode::pushAccessToUi() {
    const IvraCwcAccessTable::Access a = m_table.attended(), u = m_table.unattended();
    emit m_ui.toUI_setConnectWithCodeAccess(a.enabled, QString::fromStdString(a.code), u.enabled,
                                            QString::fromStdString(u.code));
}

bool IvraConnectWithCode::screenSharingAllowed() {
    return m_settings.value(IvraSettingsStore::MainStore, QStringLiteral("IvraAllowScreenSharing"), true).toBool();
}

// Device id and the service's switch ---------------------------------------------------------------------

void IvraConnectWithCode::handleGetConnectWithCodeDeviceID() {
    log_m(kTag, "handleGetConnectWithCodeDeviceID");
    std::string code, link;
    bool enabled = false;
    IvraWebResult result = m_web.GetConnectCode(code, link, enabled, false);
    if (result == IWR_OK) {
        m_enabledAtService.store(enabled);
        log_m_format(kTag, "handleGetConnectWithCodeDeviceID, Retrieved Device ID from WebAPI. Device ID: %s", code.c_str());
    } else {
        log_m_format(kTag, "handleGetConnectWithCodeDeviceID, Failed to retrieve Device ID from WebAPI, returned %d", int(result));
        log_m(kTag, "Trying to create Device ID.");
        code.clear();
        result = m_web.GetConnectCode(code, link, enabled, true);
        if (result == IWR_OK) {
            m_enabledAtService.store(enabled);
            log_m_format(kTag, "handleGetConnectWithCodeDeviceID, Created Device ID with WebAPI. Device ID: %s", code.c_str());
        } else {
            code.clear();
            log_m_format(kTag, "handleGetConnectWithCodeDeviceID, Failed to create or retrieve Device ID, returned %d",
                         int(result));
        }
    }
    if (!code.empty()) {
        std::lock_guard<std::mutex> lock(m_deviceIdLock);
        m_deviceId = QString::fromStdString(code);
    }
    emit m_ui.toUI_setConnectWithCodeDeviceID(QString::fromStdString(code), false);
}

QString IvraConnectWithCode::thisDeviceId() const {
    std::lock_guard<std::mutex> lock(m_deviceIdLock);
    return m_deviceId;
}

void IvraConnectWithCode::handleRegenerateConnectWithCodeDeviceID() {
    log_m(kTag, "handleRegenerateConnectWithCodeDeviceID");
    const IvraWebResult result = m_web.DeleteConnectCode();
    log_m_format(kTag, "  m_ivraWebApi.DeleteConnectCode() returned %d", int(result));
    handleGetConnectWithCodeDeviceID();
}

void IvraConnectWithCode::enableConnectWithCode(bool enabled) {
    if (m_firstEnable) {
        std::string code, link;
        bool current = false;
        const IvraWebResult result = m_web.GetConnectCode(code, link, current, false);
        if (result != IWR_OK) {
            log_m_format(kTag, "Error from EnableConnectWithCode (firstTime): %d", int(result));
            return;
        }
        m_firstEnable = false;
        m_lastSentEnable = current;
        m_enabledAtService.store(current);
    }
    log_m_format(kTag, "enableConnectWithCode: current value: %s, new value: %s", m_lastSentEnable ? "true" : "false",
                 enabled ? "true" : "false");
    if (enabled == m_lastSentEnable) return;
    const IvraWebResult result = m_web.EnableConnectWithCode(enabled);
    if (result != IWR_OK) {
        // The service keeps its state: the next call tries again.
        log_m_format(kTag, "Error from EnableConnectWithCode: %d", int(result));
        return;
    }
    m_lastSentEnable = enabled;
    m_enabledAtService.store(enabled);
}

void IvraConnectWithCode::handleEnableAttendedAccess(bool enabled, QString code, QString deviceID) {
    (void)deviceID;
    const bool taken = m_table.setAttended(enabled, code.toStdString());
    storeAccess("AttendedAccessEnabled", "AttendedAccessCode", m_table.attended().enabled, code);
    if (!taken) {
        log_m(kTag, "Attended access stays off: an empty access code is never enabled.");
        pushAccessToUi();
    }
    enableConnectWithCode(screenSharingAllowed() && m_table.anyEnabled());
}

void IvraConnectWithCode::handleEnableUnAttendedAccess(bool enabled, QString code, QString deviceID) {
    (void)deviceID;
    const bool on = enabled && unattendedCodeAllowed(code);
    m_table.setUnattended(on, code.toStdString());
    storeAccess("UnAttendedAccessEnabled", "UnAttendedAccessCode", on, code);
    if (enabled && !on) {
        if (code.isEmpty())
            log_m(kTag, "Unattended access stays off: an empty access code is never enabled.");
        else
            log_m_format(kTag, "Unattended access stays off: its access code must have at least %d characters.",
                         kMinUnattendedCodeLength);
        pushAccessToUi();
    }
    enableConnectWithCode(screenSharingAllowed() && m_table.anyEnabled());
}

// Outgoing -----------------------------------------------------------------------------------------------

void IvraConnectWithCode::connectWithSharingCode(QString deviceId, QString accessCode, QString requesterDeviceID,
                                                 bool cwcFileTransferOnly) {
    log_m_format(kTag, "connectWithSharingCode, looking up device id: %s", deviceId.toStdString().c_str());
    if (m_startClientThread.IsRunning()) {
        log_m(kTag, "Ignoring additional CWC connection attempt due to a connection in process");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_pendingDeviceId = deviceId;
        m_pendingRequesterId = requesterDeviceID;
    }
    const std::string identifier =
        m_settings.value(IvraSettingsStore::MainStore, QStringLiteral("IvraEmailForRDP"), QString()).toString().toStdString();
    const std::string code = accessCode.toStdString(), device = deviceId.toStdString();
    log_m(kTag, "Starting CWC Connection...");
    m_startClientThread.CreateThread([this, device, code, identifier, cwcFileTransferOnly, deviceId, requesterDeviceID] {
        IvraCwcDeviceInfo info;
        if (m_web.ConnectWithSharingCode(device, info) != IWR_OK) {
            log_m(kTag, "connectWithSharingCode, failed to find device!");
            UiSignals::ConnectWithCodeDetails details;
            details.senderDeviceID = deviceId;
            details.requesterDeviceID = requesterDeviceID;
            details.attended = false;
            details.control = true;
            {
                std::lock_guard<std::mutex> lock(m_pendingLock);
                m_pendingDetails = details;
            }
            emit m_ui.toUI_connectWithCodeResponse(UiSignals::ConnectWithCodeInvalid, details, QString());
            return;
        }
        log_m_format(kTag, "connectWithSharingCode, Starting connection to %s, UUID = %s", info.m_deviceName.c_str(),
                     info.m_deviceUuid.c_str());
        emit m_ui.toUI_startingConnection(QString::fromStdString(info.m_deviceName), false);
        if (!m_session) {
            log_m(kTag, "StartConnectWithCodeConnection, ivraRDP is set to nullptr");
            return;
        }
        m_session->startConnectWithCode(info, code, identifier, cwcFileTransferOnly);
    });
    log_m(kTag, "Started CWC Connection");
}

// Incoming -----------------------------------------------------------------------------------------------

void IvraConnectWithCode::checkConnectWithCodeAccess(const QString& code, const QString& identifier,
                                                     const QString& requesterAddress, bool& accepted, bool& attended,
                                                     bool fileTransferOnly, const QString& connectionID) {
    const IvraCwcAccessTable::Decision d =
        m_table.decide(code.toStdString(), requesterAddress.toStdString(), thisDeviceId().toStdString(), m_monotonicMs());
    accepted = d.accepted();
    attended = d.attended();
    QString deviceId, requesterId;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_pendingDetails.requesterIdentifier = identifier;
        m_pendingDetails.attended = attended;
        if (d.outcome == IvraCwcAccessTable::Outcome::Unattended) m_pendingDetails.control = true;
        if (attended) m_promptedConnections.insert(connectionID);
        deviceId = m_pendingDeviceId;
        requesterId = m_pendingRequesterId;
    }
    switch (d.outcome) {
        case IvraCwcAccessTable::Outcome::LockedOut:
            log_m(kTag, "Refused a connect-with-code request: too many wrong access codes from this requester.");
            break;
        case IvraCwcAccessTable::Outcome::DeviceLockedOut:
            log_m(kTag, "Refused a connect-with-code request: too many wrong access codes for this Device ID in the "
                        "last hour.");
            break;
        case IvraCwcAccessTable::Outcome::Refused:
            log_m(kTag, "Refused a connect-with-code request: the access code does not open any enabled access.");
            break;
        case IvraCwcAccessTable::Outcome::Attended:
            log_m(kTag, "Connect-with-code request for attended access: asking the user.");
            emit m_ui.toUI_promptForConnectWithCode(deviceId, requesterId, identifier, fileTransferOnly, connectionID);
            break;
        case IvraCwcAccessTable::Outcome::Unattended:
            log_m(kTag, "Connect-with-code request accepted for unattended access.");
            emit unattendedAccessGranted(connectionID);
            break;
    }
}

void IvraConnectWithCode::handleConnectWithCodeResponse(UiSignals::ConnectWithCodeResult result,
                                                        UiSignals::ConnectWithCodeDetails details, QString connectionID) {
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        if (!m_promptedConnections.remove(connectionID)) {
            log_m(kTag, "Ignoring an answer for a connect-with-code request the user was not asked about.");
            return;
        }
        m_pendingDetails.attended = true;
        m_pendingDetails.control = details.control;
    }
    if (!m_session) {
        log_m(kTag, "handleConnectWithCodeResponse, ivraRDP is set to nullptr");
        return;
    }
    const bool accept = result == UiSignals::ConnectWithCodeSuccess;
    if (!m_session->respondToConnectWithCodeRequest(connectionID, accept, !details.control))
        log_m(kTag, "handleConnectWithCodeResponse: no session has that connection id.");
}

void IvraConnectWithCode::handleCancelConnectWithCode(QString deviceId, QString accessCode, QString requesterDeviceID,
                                                      QString connectionID) {
    (void)deviceId, (void)accessCode, (void)requesterDeviceID;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_promptedConnections.remove(connectionID);
    }
    if (m_session) m_session->closeConnection(connectionID);
}

bool IvraConnectWithCode::authorizeConnectWithCode(uint64_t deviceId, const std::string& email,
                                                   const std::string& ipAddress, int& httpStatus) {
    bool authorized = false;
    httpStatus = 0;
    const IvraWebResult result = m_web.AuthorizeConnectWithCode(deviceId, email, ipAddress, httpStatus, authorized);
    if (result != IWR_OK) {
        log_m_format(kTag, "Error from AuthorizeConnectWithCode: %d", int(result));
        return false;
    }
    return authorized;
}

void IvraConnectWithCode::sendConnectWithCodeResponse(int result, bool attended, bool viewOnly) {
    UiSignals::ConnectWithCodeDetails details;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_pendingDetails.senderDeviceID = m_pendingDeviceId;
        m_pendingDetails.requesterDeviceID = m_pendingRequesterId;
        m_pendingDetails.requesterIdentifier.clear();
        m_pendingDetails.attended = attended;
        m_pendingDetails.control = !viewOnly;
        details = m_pendingDetails;
    }
    if (viewOnly) emit m_ui.toUI_fileTransferAccessible(false);
    emit m_ui.toUI_connectWithCodeResponse(UiSignals::ConnectWithCodeResult(result), details, QString());
}

UiSignals::ConnectWithCodeDetails IvraConnectWithCode::pendingDetails() const {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    return m_pendingDetails;
}
