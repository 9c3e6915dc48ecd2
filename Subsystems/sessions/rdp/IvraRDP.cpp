#include "Subsystems/sessions/rdp/IvraRDP.h"

#include "Subsystems/protocol/Ivra_RDSFeatures.h"
#include "Subsystems/protocol/Ivra_RDSPorts.h"
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/Ivra_RDPPublicKeyCrypto.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraSessionDisplay.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_ProcessIdentity.h"
#include "Subsystems/utility/Ivra_Env.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Network.h"
#include "Subsystems/utility/Ivra_Time.h"
#include "Subsystems/utility/machine_identity/Ivra_MachineIdentity.h"

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cwchar>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {
const wchar_t* const kTag = L"ivrardp";

std::string Utf8(const std::wstring& text) { return QString::fromStdWString(text).toStdString(); }

void ApplySessionSocketSettings(int socket) {
    timeval tv{5, 0};
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
}
}  // namespace

namespace {
// Set from the start of the process until a session manager decides (see startedAsSystemOnBoot).
std::atomic<bool> g_startedAsSystemOnBoot{true};

uint64_t BootSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return uint64_t(ts.tv_sec);
}
}  // namespace

bool IvraRDP::startedAsSystemOnBoot() { return g_startedAsSystemOnBoot.load(); }

// What the push checks need of the session manager and the controller.
class IvraRDP::PushHost final : public Ivra::Sessions::Ivra_IRDPPushHost {
public:
    explicit PushHost(IvraRDP& rdp) : m_rdp(rdp) {}
    std::string ownDeviceUuid() override { return m_rdp.m_Uuid; }
    bool isProxyDisabledByPolicy() override { return controller() && controller()->isRDPProxyDisabled(); }
    bool multipleHostConnectionsAllowed() override { return m_rdp.multipleHostConnectionsAllowed(); }
    bool isPrimaryActive() override {
        return m_rdp.withPrimary(false, [](Ivra_RDPSessionDelegate& d) { return d.isConnectionActive(); });
    }
    bool isScreenSharingAllowed() override { return !controller() || controller()->isScreenSharingAllowed(); }
    void resetProxy() override {
        if (m_rdp.m_services.web) m_rdp.m_services.web->ResetProxy();
    }
    bool isAddressAllowed(const std::string& address) override {
        return m_rdp.m_addressFilter.IsAllowed(QString::fromStdString(address).toStdWString());
    }
    void writeEvent(int kind, const std::string& text) override {
        m_rdp.writeEvent(kind, QString::fromStdString(text).toStdWString());
    }
    void startTcpProxyConnection(const IvraProxyRouteInfo& route) override {
        IvraProxyRouteInfo copy = route;
        m_rdp.startTcpProxyConnection(copy);
    }
    void replaceRemoteDevices(const std::vector<IvraWebDevice>& devices) override { m_rdp.replaceRemoteDevices(devices); }
    void devicesUpdated() override {
        if (controller()) controller()->devicesUpdated();
    }
    void desktopConnectError(const std::wstring& text) override {
        if (controller()) controller()->desktopConnectError(text);
    }

private:
    Ivra_RDPControllerInterface* controller() { return m_rdp.m_services.controller; }
    IvraRDP& m_rdp;
};

// What the publishing loop needs of the session manager, the account and the controller.
class IvraRDP::PublishHost final : public Ivra::Sessions::Ivra_IRDPPublishHost {
public:
    explicit PublishHost(IvraRDP& rdp) : m_rdp(rdp) {}
    bool isSignedIn() override { return m_rdp.m_user.isSignedIn(); }
    bool isAnySessionActive() override { return m_rdp.isAnySessionActive(); }
    bool multipleHostConnectionsAllowed() override { return m_rdp.multipleHostConnectionsAllowed(); }
    int getNumberOfHostConnections() override { return m_rdp.getNumberOfHostConnections(); }
    bool isRDPDisabledByPolicy() override { return controller() && controller()->isRDPDisabled(); }
    bool publishCallsEnabled() override { return m_rdp.m_publishEnabled.load() && !m_rdp.m_signingOut.load(); }
    void cleanupFinishedExtraDelegates() override {
        std::vector<std::unique_ptr<Ivra_RDPSessionDelegate>> finished;
        {
            std::lock_guard<std::mutex> lock(m_rdp.m_extraDelegatesMutex);
            auto& extras = m_rdp.m_extraDelegates;
            for (auto it = extras.begin(); it != extras.end();) {
                if (!(*it)->isConnectionActive()) {
                    finished.push_back(std::move(*it));
                    it = extras.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Deleted outside the lock: a delegate's destructor waits for its own threads.
    }
    void fillPublishRecord(Ivra::Sessions::IvraRDPPublishRecord& record) override {
        Ivra_RDPControllerInterface* c = controller();
        const bool noHost = m_rdp.getNumberOfHostConnections() == 0;
        record.publicKey = Ivra::Protocol::RDS::GetRDPPublicKeyCrypto().DevicePublicKeyPem();
        record.noScreen = c && !c->isScreenSharingAllowed();
        record.files = c && c->isFileTransferAvailable() && noHost;
        record.filesCwc = c && c->isConnectWithCodeFileTransferAvailable() && noHost;
        record.kms = c && c->isKMSAvailable() && noHost;
        record.cast = c && c->isCastEnabled();
    }
    uint64_t getThisDeviceID() override { return web() ? web()->GetThisDeviceID() : 0; }
    void fetchDeviceID() override {
        if (web()) web()->FetchDeviceID();
    }
    void publishPKIKeys() override { Ivra::Protocol::RDS::Ivra_RDPEncryptionSettings::PublishPKIKeys(); }
    IvraWebResult publishCurrentDevice(const Ivra::Sessions::IvraRDPPublishRecord& record) override {
        IvraDevicePublishData data;
        data.m_publicKey = record.publicKey;
        data.m_internalPort = uint32_t(record.internalPort);
        data.m_publicPort = uint32_t(record.publicPort);
        data.m_noScreen = record.noScreen;
        data.m_files = record.files;
        data.m_filesCwc = record.filesCwc;
        data.m_kms = record.kms;
        data.m_cast = record.cast;
        for (const std::string& a : record.addresses) data.m_localAddresses.insert(QString::fromStdString(a).toStdWString());
        for (const std::string& a : record.thunderboltAddresses)
            data.m_thunderboltAddresses.insert(QString::fromStdString(a).toStdWString());
        {
            std::lock_guard<std::mutex> lock(m_rdp.m_remoteDevicesMutex);
            m_rdp.m_publishData = data;
        }
        if (!web()) return IWR_NOT_SIGNED_IN;
        m_rdp.m_deviceId.store(web()->GetThisDeviceID());
        return web()->PublishCurrentDevice(data);
    }
    void resetCredentials() override { m_rdp.m_user.resetCredentials(); }
    // The account user reads the stored e-mail and password and signs in when both are there.
    void signInWithStoredCredentials() override { m_rdp.m_user.startSignIn(); }
    bool routerMappingAllowed() override { return !controller() || controller()->isRouterPortMappingAllowed(); }

private:
    Ivra_RDPControllerInterface* controller() { return m_rdp.m_services.controller; }
    Ivra_RDPWebServices* web() { return m_rdp.m_services.web; }
    IvraRDP& m_rdp;
};

IvraRDP::IvraRDP(IvraRDPServices services)
    : m_services(std::move(services)),
      m_connectionManager(m_services.web, m_services.localAddresses),
      m_user(m_services.web, m_services.controller, m_services.settings),
      m_pkiDelegate(m_services.web, m_services.settings) {
    Ivra::Protocol::RDS::RequirePlatformPort(m_services.protocolPlatform, "IvraRDP");
    m_eventLogger = m_services.eventLogger;
    if (!m_eventLogger) {
        m_ownEventLogger = std::make_unique<Ivra::Logger::Ivra_WindowsEventLogger>();
        m_eventLogger = m_ownEventLogger.get();
    }
    m_Uuid = getUuid();
    // The router mapping (which holds the ports), the publishing loop and the push checks.
    m_upnpRouter = m_services.makeUpnpRouter ? m_services.makeUpnpRouter() : Ivra::Sessions::MakeMiniUpnpRouter();
    m_natPmpRouter = m_services.makeNatPmpRouter ? m_services.makeNatPmpRouter() : Ivra::Sessions::MakeNatPmpRouter();
    Ivra::Sessions::IvraRDPPublishEnvironment environment = Ivra::Sessions::IvraRDPPublishEnvironment::System();
    const Ivra::Sessions::IvraRDPPublishEnvironment& given = m_services.publishEnvironment;
    if (given.nowMs) environment.nowMs = given.nowMs;
    if (given.defaultRouteAddress) environment.defaultRouteAddress = given.defaultRouteAddress;
    if (given.localAddresses) environment.localAddresses = given.localAddresses;
    m_portMapping = std::make_unique<Ivra::Sessions::IvraRDPPortMapping>(m_upnpRouter.get(), m_natPmpRouter.get(),
                                                                         environment.nowMs);
    m_publishHost = std::make_unique<PublishHost>(*this);
    m_publisher = std::make_unique<Ivra::Sessions::IvraRDPPublisher>(*m_publishHost, *m_portMapping, environment);
    m_pushHost = std::make_unique<PushHost>(*this);
    m_pushHandling = std::make_unique<Ivra::Sessions::IvraRDPPushHandling>(*m_pushHost);

    log_m_format(kTag, "IvraRDP constructing %p", static_cast<void*>(this));
    log_m_format(kTag, "  m_Uuid '%s'", m_Uuid.c_str());
    log_m_format(kTag, "  Initial values:  internalRDPPort = %d, externalRDPPort = %d", internalRDPPort(),
                 externalRDPPort());
    if (m_services.createDelegate) m_primaryDelegate = m_services.createDelegate();
    g_startedAsSystemOnBoot.store(false);
    if (m_services.web) m_services.web->SetThisDeviceUUID(QString::fromStdString(m_Uuid).toStdWString());
    Ivra::Protocol::RDS::Ivra_RDPEncryptionSettings::LoadOrGenerateDeviceKeyPair(&m_pkiDelegate, *m_services.protocolPlatform);
    const uint64_t uptime = m_services.uptimeSeconds ? m_services.uptimeSeconds() : BootSeconds();
    if (uptime < kBootWindowSeconds) {
        const bool system = m_services.isUserSystem ? m_services.isUserSystem() : Ivra_Process::IsUserSystem();
        if (system) {
            g_startedAsSystemOnBoot.store(true);
            log_m_format(kTag, "Ivra started as system on boot, %llu secs after windows",
                         static_cast<unsigned long long>(uptime));
        }
    }
    m_deviceUpdateDelegate.SetOwner(this);
    if (m_services.web) m_services.web->SetDevicePushDelegate(&m_deviceUpdateDelegate);
    m_eventLogger->Open();
}

bool IvraRDP::stopForShutDown() {
    if (!m_shutDownStarted) {
        m_shutDownStarted = true;
        requestStop();
        // No further pushes; the loop ends (our router mappings are removed) and a relay join under way ends.
        if (m_services.web) m_services.web->SetDevicePushDelegate(nullptr);
        m_deviceUpdateDelegate.SetOwner(nullptr);
        m_publisher->Stop();
        m_pushHandling.reset();
    }
    // The worker threads use this object: wait for them, all within one shut-down bound (each web call
    // has its own time-out, which may be longer).
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(Ivra::Utility::Ivra_Thread::kShutdownLimitMs);
    bool ended = true;
    for (Ivra::Utility::Ivra_Thread* t : {&m_deauthorizeThread, &m_signInThread, &m_UnpublishDeviceThread,
                                          &m_getPreferencesThread, &m_checkAuthTokenThread}) {
        if (!t->IsRunning()) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!t->WaitAtShutdown(static_cast<uint32_t>(std::max<int64_t>(left.count(), 1)))) ended = false;
    }
    return ended;
}

void IvraRDP::operator delete(IvraRDP* rdp, std::destroying_delete_t) {
    if (!rdp->stopForShutDown()) {
        log_m_format(kTag, "Keeping IvraRDP %p alive: a worker thread left behind still uses it", static_cast<void*>(rdp));
        return;
    }
    rdp->~IvraRDP();
    ::operator delete(rdp);
}

IvraRDP::~IvraRDP() {
    // Deleted objects got here with their threads ended; one that is not deleted cannot be kept alive.
    while (!stopForShutDown()) log_m_format(kTag, "IvraRDP is destroyed: still waiting for its worker threads");
    destroySessions();
}

void IvraRDP::requestStop() { m_stopping.store(true); }

std::string IvraRDP::getUuid() {
    IvraSettingsStore* s = m_services.settings;
    std::string id = s ? LoadMachineID(*s) : std::string();
    if (id.empty()) {
        std::string token;
        if (s) token = s->value(IvraSettingsStore::MainStore, "IvraRDPAuthToken", QString()).toString().toStdString();
        if (!token.empty()) id = GetRegistryMachineGuid();
        if (id.empty()) id = GenerateRandomMachineID();
        if (s) SaveMachineID(*s, id);
    }
    log_m_format(kTag, "getUuid:  Our unique ID is '%s'", id.c_str());
    return id;
}

bool IvraRDP::handleSignInAuthResponse(const QString& answer) {
    const bool taken = m_user.handleSignInAuthResponse(answer.toStdString());
    if (taken) {
        (void)getUuid();
        startPortRefreshIfSignedIn();
    }
    return taken;
}

void IvraRDP::startSignIn() {
    log_m(kTag, "IvraRDP::startSignIn");
    m_signInThread.CreateThread([this] {
        m_user.startSignIn();
        startPortRefreshIfSignedIn();
    });
}

void IvraRDP::startGetRDPPreferences() {
    log_m(kTag, "startGetRDPPreferences");
    m_getPreferencesThread.CreateThread([this] { m_user.getRDPPreferences(); });
}

void IvraRDP::checkAuthToken() {
    m_checkAuthTokenThread.CreateThread([this] {
        m_user.checkAuthToken();
        startPortRefreshIfSignedIn();
    });
    if (m_checkAuthTokenThread.WaitForFinish(m_services.authCheckWaitMs) != 0)
        log_m(kTag, "checkAuthToken:  the check did not end in time; going on.");
}

void IvraRDP::startPortRefreshIfSignedIn() {
    if (m_stopping.load() || !m_user.isSignedIn() || isPrimaryConnected()) return;
    if (!m_services.web || m_services.web->GetAuthToken().empty()) return;
    startPortRefreshThread();
}

void IvraRDP::startPortRefreshThread() {
    if (m_stopping.load()) return;
    m_publisher->startPortRefreshThread();
}

bool IvraRDP::isPortLoopRunning() const { return m_publisher->loopRunning(); }

void IvraRDP::setPortDataforRDP() { m_publisher->setPortDataforRDP(); }

void IvraRDP::updateRemoteDeviceList(const std::vector<IvraWebDevice>& devices) {
    m_pushHandling->updateRemoteDeviceList(devices);
}

void IvraRDP::remotePeerWantsToConnectViaProxy(const IvraProxyRouteInfo& route) {
    if (m_stopping.load()) return;
    m_pushHandling->remotePeerWantsToConnectViaProxy(route);
}

bool IvraRDP::isAnySessionActive() {
    const bool direct = m_services.directSessionActive && m_services.directSessionActive();
    return direct || isPrimaryConnected();
}

IvraDevicePublishData IvraRDP::publishData() {
    std::lock_guard<std::mutex> lock(m_remoteDevicesMutex);
    return m_publishData;
}

void IvraRDP::startUnpublishDevice(int delayMs) {
    // The delay holds for this start only, so a later sign-out does not wait for it.
    if (!m_UnpublishDeviceThread.IsRunning()) m_UnpublishDeviceThread.m_startDelay = delayMs > 0 ? delayMs : 0;
    log_m(kTag, "IvraRDP::startUnpublishDevice. m_UnpublishDeviceThread.CreateThread(unpublishDeviceLambda);");
    m_UnpublishDeviceThread.CreateThread([this] { unpublishDevice(); });
}

void IvraRDP::unpublishDevice() {
    log_m(kTag, "IvraRDP::startUnpublishDevice. unpublishDevice");
    if (!m_services.web) return;
    const IvraWebResult result = m_services.web->UnpublishCurrentDevice();
    if (result == IWR_NET_ERROR || result == IWR_OTHER_ERROR)
        log_m(kTag, "ERROR: Unable to unpublish device from back end!");
    else if (result == IWR_OK)
        log_m(kTag, "Successfully unpublished device from back end.");
}

void IvraRDP::signOutRDP(bool deauthorize) {
    m_signingOut.exchange(true);
    log_m(kTag, "signOutRDP");
    withPrimary([](Ivra_RDPSessionDelegate& d) { d.stopStream(); });
    startUnpublishDevice(0);
    if (m_UnpublishDeviceThread.WaitForFinish(m_services.signOutWaitMs) != 0)
        log_m(kTag, "signOutRDP:  unpublishing did not end in time; going on.");
    m_user.signOutRDP();
    if (m_services.clearSeenDevices) m_services.clearSeenDevices();
    {
        std::lock_guard<std::mutex> lock(m_remoteDevicesMutex);
        m_remoteDevices.clear();
    }
    if (deauthorize) {
        Ivra::Protocol::RDS::Ivra_RDPPublicKeyCrypto& keys = Ivra::Protocol::RDS::GetRDPPublicKeyCrypto();
        keys.DestroyKeyPair();
        keys.LoadOrGenerateDeviceKeyPair();
        m_publisher->resetPkiPublishTime();
        m_deauthorizeThread.CreateThread([this] {
            Ivra_RDPWebServices* web = m_services.web;
            if (!web) return;
            uint64_t id = web->GetThisDeviceID();
            if (id == 0) {
                web->FetchDeviceID();
                id = web->GetThisDeviceID();
            }
            web->SetThisDeviceID(0);
            web->DeleteCertificate(kIvraCertificateDevice, id);
            web->DeleteCertificate(kIvraCertificateSession, id);
            web->Deauthorize();
        });
    }
    m_signingOut.store(false);
}

// ---- Session registry ------------------------------------------------------------------------------------------

std::shared_ptr<Ivra_RDPSessionDelegate> IvraRDP::primary() {
    std::lock_guard<std::mutex> lock(m_primaryMutex);
    return m_primaryDelegate;
}

void IvraRDP::destroySessions() {
    std::shared_ptr<Ivra_RDPSessionDelegate> primaryDelegate;
    {
        std::lock_guard<std::mutex> lock(m_primaryMutex);
        primaryDelegate.swap(m_primaryDelegate);
    }
    std::vector<std::unique_ptr<Ivra_RDPSessionDelegate>> extras;
    {
        std::lock_guard<std::mutex> lock(m_extraDelegatesMutex);
        extras.swap(m_extraDelegates);
    }
    // Deleted here, outside the locks, or by the last call still running on it.
}

Ivra_RDPSessionDelegate* IvraRDP::getDelegateForConnectionID(const std::wstring& id) {
    const std::shared_ptr<Ivra_RDPSessionDelegate> p = primary();
    if (!p) return nullptr;
    if (!id.empty() && p->connectionId() == id) return p.get();
    {
        std::lock_guard<std::mutex> lock(m_extraDelegatesMutex);
        for (auto& d : m_extraDelegates)
            if (d->connectionId() == id) return d.get();
    }
    const bool direct = m_services.directInstanceExists && m_services.directInstanceExists();
    if (id.empty() && !direct && p->isConnectionActive()) return p.get();
    return nullptr;
}

IvraSessionInstance* IvraRDP::getInstanceForConnectionID(const std::wstring& id) {
    const std::shared_ptr<Ivra_RDPSessionDelegate> p = primary();
    if (!p) return nullptr;
    if (p->connectionId() == id) return p->getInstance();
    {
        std::lock_guard<std::mutex> lock(m_extraDelegatesMutex);
        for (auto& d : m_extraDelegates)
            if (d->connectionId() == id) return d->getInstance();
    }
    const bool direct = m_services.directInstanceExists && m_services.directInstanceExists();
    if (id.empty() && !direct && p->isConnectionActive()) return p->getInstance();
    return nullptr;
}

int IvraRDP::getNumberOfHostConnections() {
    int count = withPrimary(0, [](Ivra_RDPSessionDelegate& d) {
        return d.hasHostConnection() && d.isConnectionActive() ? 1 : 0;
    });
    std::lock_guard<std::mutex> lock(m_extraDelegatesMutex);
    for (auto& d : m_extraDelegates)
        if (d->hasHostConnection() && d->isConnectionActive()) ++count;
    return count;
}

bool IvraRDP::isClientConnected() {
    return withPrimary(false, [](Ivra_RDPSessionDelegate& d) { return d.hasClientConnection() && d.isConnectionActive(); });
}

void IvraRDP::disconnectHostConnections() {
    withPrimary([](Ivra_RDPSessionDelegate& d) {
        if (d.isConnectionActive() && d.hasHostConnection()) d.closeConnection();
    });
    std::lock_guard<std::mutex> lock(m_extraDelegatesMutex);
    for (auto& d : m_extraDelegates) d->closeConnection();
}

void IvraRDP::disconnectClientConnection() {
    withPrimary([](Ivra_RDPSessionDelegate& d) {
        if (d.isConnectionActive() && d.hasClientConnection()) d.closeConnection();
    });
    std::shared_ptr<void> ended;
    std::lock_guard<std::mutex> lock(m_viewerOwnerClaimMutex);
    m_viewerOwnerClaim.swap(ended);
}

bool IvraRDP::isPrimaryConnected() {
    return withPrimary(false, [](Ivra_RDPSessionDelegate& d) { return d.isConnected(); });
}

// ---- Requests and questions passed on to the primary session -----------------------------------------------------

using Session = Ivra_RDPSessionDelegate;

void IvraRDP::selectDisplayToMirror(int32_t i) { withPrimary([&](Session& d) { d.selectDisplayToMirror(i); }); }
void IvraRDP::changeMirroredDisplay(int32_t i) { withPrimary([&](Session& d) { d.changeMirroredDisplay(i); }); }
void IvraRDP::requestDisplayList() { withPrimary([](Session& d) { d.requestDisplayList(); }); }
int32_t IvraRDP::getMirroredDisplay() { return withPrimary(0, [](Session& d) { return d.getMirroredDisplay(); }); }
void IvraRDP::closeConnection() { withPrimary([](Session& d) { d.closeConnection(); }); }
void IvraRDP::sendExtendModifyRequest(int32_t first, int32_t second) {
    withPrimary([&](Session& d) { d.sendExtendModifyRequest(first, second); });
}
void IvraRDP::restartStream() { withPrimary([](Session& d) { d.restartStream(); }); }
void IvraRDP::applyAudioSharingSetting() { withPrimary([](Session& d) { d.applyAudioSharingSetting(); }); }
void IvraRDP::modifyConnectionToMirror() { withPrimary([](Session& d) { d.modifyConnectionToMirror(); }); }
void IvraRDP::modifyConnectionToExtend() { withPrimary([](Session& d) { d.modifyConnectionToExtend(); }); }
void IvraRDP::notifyConnectionStarting() { withPrimary([](Session& d) { d.notifyConnectionStarting(); }); }
void IvraRDP::setClipboardSharingEnabled(bool on) { withPrimary([&](Session& d) { d.SetClipboardSharingEnabled(on); }); }
void IvraRDP::sendPointerEvent(uint32_t touchType, uint32_t buttonType, double x, double y, uint32_t tapCount,
                               uint8_t flags) {
    withPrimary([&](Session& d) { d.sendPointerEvent(touchType, buttonType, x, y, tapCount, flags); });
}
void IvraRDP::sendStylusEvent(uint32_t penPhase, uint32_t buttons, double x, double y, double pressure,
                              double azimuth, double tilt) {
    withPrimary([&](Session& d) { d.sendStylusEvent(penPhase, buttons, x, y, pressure, azimuth, tilt); });
}
void IvraRDP::sendKeyEvent(uint8_t key, const std::string& text, uint8_t flags) {
    withPrimary([&](Session& d) { d.sendKeyEvent(key, std::string(text), flags); });
}
void IvraRDP::sendProtoPacket(uint32_t type, uint32_t subtype, const google::protobuf::MessageLite& message) {
    withPrimary([&](Session& d) { d.sendProtoPacket(type, subtype, message); });
}
void IvraRDP::setConnectWithCodeTexts(const std::string& first, const std::string& second, bool fileTransferOnly) {
    withPrimary([&](Session& d) { d.setConnectWithCodeTexts(first, second, fileTransferOnly); });
}
void IvraRDP::sendKMSStartResponse() { withPrimary([](Session& d) { d.sendKMSStartResponse(); }); }
void IvraRDP::notifyInputDesktopChanged() { withPrimary([](Session& d) { d.notifyInputDesktopChanged(); }); }
void IvraRDP::setSessionLocked(bool locked) { withPrimary([&](Session& d) { d.setSessionLocked(locked); }); }
void IvraRDP::requestCaptureRestart() { withPrimary([](Session& d) { d.requestCaptureRestart(); }); }
void IvraRDP::setBitRateSteps(Ivra_BitRateSteps* steps) { withPrimary([&](Session& d) { d.setBitRateSteps(steps); }); }

void IvraRDP::updateForResolutionChange() {
    auto update = [](Session& d) {
        auto* instance = dynamic_cast<IvraInstance*>(d.getInstance());
        if (!IvraInstance::isActiveWithDisplay(instance)) return;
        if (IvraSessionDisplay* display = instance->display()) display->updateForResolutionChange();
    };
    withPrimary([&](Session& d) {
        if (d.hasHostConnection()) update(d);
    });
    std::lock_guard<std::mutex> lock(m_extraDelegatesMutex);
    for (auto& d : m_extraDelegates) update(*d);
}

void IvraRDP::setVirtualDisplayMirroringDisabled(bool disabled) {
    withPrimary([&](Session&) { m_services.protocolPlatform->SetVirtualDisplayMirroringEnabled(!disabled); });
}
void IvraRDP::reportFileTransferEvent(int32_t kind, const std::wstring& text) {
    if (m_services.controller) m_services.controller->ReportFileTransferEvent(kind, text);
}

bool IvraRDP::isConnected() { return isPrimaryConnected(); }
bool IvraRDP::isViewerConnectionActive() {
    return withPrimary(false, [](Session& d) { return d.isViewerConnectionActive(); });
}
bool IvraRDP::isViewerMirroring() { return withPrimary(false, [](Session& d) { return d.isViewerMirroring(); }); }
bool IvraRDP::isHostMirroring() { return withPrimary(false, [](Session& d) { return d.isHostMirroring(); }); }
bool IvraRDP::isConnectWithCodeConnection() {
    return withPrimary(false, [](Session& d) { return d.isConnectWithCodeConnection(); });
}
bool IvraRDP::isProxyConnection() { return withPrimary(false, [](Session& d) { return d.isProxyConnection(); }); }
bool IvraRDP::isDXGIStreamRunning() { return withPrimary(false, [](Session& d) { return d.IsDXGIStreamRunning(); }); }
int32_t IvraRDP::getCapturedMonitorIndex() {
    return withPrimary(0, [](Session& d) { return d.getCapturedMonitorIndex(); });
}
int32_t IvraRDP::getConnectWithCodeAccessLevel() {
    return withPrimary(0, [](Session& d) { return d.getConnectWithCodeAccessLevel(); });
}
bool IvraRDP::isClientConnectionStarted() {
    return withPrimary(false, [](Session& d) { return d.isClientConnectionStarted(); });
}
bool IvraRDP::remoteSupportsKeyUpEvents() {
    return withPrimary(false, [](Session& d) { return d.remoteSupportsKeyUpEvents(); });
}
bool IvraRDP::remoteSupportsCtrlAltDel() {
    return withPrimary(false, [](Session& d) { return d.remoteSupportsCtrlAltDel(); });
}
bool IvraRDP::remoteSupportsIndependentSpecialKeys() {
    return withPrimary(false, [](Session& d) { return d.remoteSupportsIndependentSpecialKeys(); });
}
bool IvraRDP::remoteRequiresFakePortrait() {
    return withPrimary(false, [](Session& d) { return d.remoteRequiresFakePortrait(); });
}
bool IvraRDP::remoteSupportsCursorPackets() {
    return withPrimary(false, [](Session& d) { return d.remoteSupportsCursorPackets(); });
}
int32_t IvraRDP::getRemoteClientType() { return withPrimary(0, [](Session& d) { return d.getRemoteClientType(); }); }
bool IvraRDP::supportsHiDPI() { return withPrimary(false, [](Session& d) { return d.supportsHiDPI(); }); }
bool IvraRDP::remoteSupportsMirroredScreenSwitching() {
    return withPrimary(false, [](Session& d) { return d.remoteSupportsMirroredScreenSwitching(); });
}
std::wstring IvraRDP::getRemoteApplicationVersion() {
    return withPrimary(std::wstring(), [](Session& d) { return d.getRemoteApplicationVersion(); });
}

size_t IvraRDP::extraDelegateCount() {
    std::lock_guard<std::mutex> lock(m_extraDelegatesMutex);
    return m_extraDelegates.size();
}

void IvraRDP::replaceRemoteDevices(const std::vector<IvraWebDevice>& devices) {
    std::lock_guard<std::mutex> lock(m_remoteDevicesMutex);
    m_remoteDevices = devices;
}

std::vector<IvraWebDevice> IvraRDP::remoteDevices() {
    std::lock_guard<std::mutex> lock(m_remoteDevicesMutex);
    return m_remoteDevices;
}

void IvraRDP::writeEvent(int kind, const std::wstring& text) {
    if (m_eventLogger) m_eventLogger->WriteEvent(kind, text);
}

// ---- Stream connections ----------------------------------------------------------------------------------------

std::wstring IvraRDP::generateConnectionID(bool host) {
    wchar_t buffer[96];
    const unsigned count = host ? unsigned(getNumberOfHostConnections()) : 1u;
    swprintf(buffer, 96, L"%ls_%02u_%lld", host ? L"RDPHost" : L"RDPClient", count,
             static_cast<long long>(GetMonotonicTimeMs()));
    log_m_format(kTag, "Generated new connection ID [%s]", Utf8(buffer).c_str());
    return buffer;
}

Ivra_RDPSessionDelegate* IvraRDP::chooseHostDelegate(bool checkMultiple, const std::wstring& id, bool relayed,
                                                     int socket, const sockaddr_in& peer, bool& started) {
    const std::shared_ptr<Ivra_RDPSessionDelegate> p = primary();
    started = false;
    if (!p) {  // the sessions are gone (shut-down): nobody takes the socket
        close(socket);
        return nullptr;
    }
    if (checkMultiple && !multipleHostConnectionsAllowed()) {
        p->setConnectionId(id);
        started = p->startHostConnectionChecked(relayed, &m_pkiDelegate, socket, peer);
        return p.get();
    }
    std::lock_guard<std::mutex> lock(m_extraDelegatesMutex);
    if (!p->isConnectionActive() || !m_services.createDelegate) {
        p->setConnectionId(id);
        started = p->startHostConnectionChecked(relayed, &m_pkiDelegate, socket, peer);
        return p.get();
    }
    std::unique_ptr<Ivra_RDPSessionDelegate> extra = m_services.createDelegate();
    extra->setConnectionId(id);
    started = extra->startHostConnectionChecked(relayed, &m_pkiDelegate, socket, peer);
    m_extraDelegates.push_back(std::move(extra));
    return m_extraDelegates.back().get();
}

bool IvraRDP::rdpHost_ListenForTcpChecked() {
    log_detailed_m(kTag, "rdpHost_ListenForTcp");
    const std::shared_ptr<Ivra_RDPSessionDelegate> p = primary();
    if (m_stopping.load() || !p) return false;
    if (!multipleHostConnectionsAllowed() && p->isConnected()) {
        log_detailed_m(kTag, "WARNING:  rdpHost_ListenForTcp already in receive mode!");
        return false;
    }
    static std::once_flag once;
    static int disabled = 0;
    std::call_once(once, [] { disabled = GetEnvInt("IVRA_RDP_HOST_DISABLE_TCP_LOCAL"); });
    if (disabled > 0) {
        log_detailed_m(kTag, "WARNING:  Listening for local TCP connections from RDP clients is disabled by "
                             "IVRA_RDP_HOST_DISABLE_TCP_LOCAL!");
        return false;
    }
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    const std::string service = std::to_string(internalRDPPort());
    const int gai = getaddrinfo(nullptr, service.c_str(), &hints, &results);
    if (gai != 0 || !results) {
        log_m(kTag, L"getaddrinfo failed with error", int32_t(gai));
        return false;
    }
    const int listener = socket(results->ai_family, results->ai_socktype | SOCK_CLOEXEC, results->ai_protocol);
    if (listener < 0) {
        log_m(kTag, L"socket failed with error", int32_t(errno));
        freeaddrinfo(results);
        return false;
    }
    int zero = 0, one = 1;
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));  // only for an IPv6 socket
    setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The port is bound again by the next call at once, also while an earlier session's socket lingers.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const sockaddr_in bindAddress = *reinterpret_cast<const sockaddr_in*>(results->ai_addr);
    log_m_format(kTag, "Binding TCP listening socket %d to %s", listener, Utf8(SockAddrToString(bindAddress)).c_str());
    bool bound = bind(listener, results->ai_addr, results->ai_addrlen) == 0;
    if (!bound && errno == EADDRINUSE && internalRDPPort() != 0) {
        // Another program (another user's session on this machine) holds the port: a free one is bound and
        // published in its place, never the port that this listener does not own.
        log_m_format(kTag, "Port %d is in use: binding a free port instead", internalRDPPort());
        sockaddr_in any = bindAddress;
        any.sin_port = 0;
        bound = bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) == 0;
    }
    if (!bound) {
        log_m(kTag, L"bind failed with error", int32_t(errno));
        freeaddrinfo(results);
        close(listener);
        return false;
    }
    freeaddrinfo(results);
    if (listen(listener, SOMAXCONN) != 0) {
        log_m(kTag, L"listen failed with error", int32_t(errno));
        close(listener);
        return false;
    }
    sockaddr_in boundAddress{};
    socklen_t boundLength = sizeof(boundAddress);
    getsockname(listener, reinterpret_cast<sockaddr*>(&boundAddress), &boundLength);
    const int boundPort = ntohs(boundAddress.sin_port);
    if (internalRDPPort() != 0 && boundPort != internalRDPPort()) {
        log_m_format(kTag, "Listening on port %d: it is published from now on", boundPort);
        m_portMapping->setPorts(boundPort, boundPort);
    }
    m_listeningPort.store(boundPort);
    if (m_services.controller) m_services.controller->ReportGenericAnalyticEvent(L"RDP Listening for Incoming TCP Connection");

    auto closeListener = [&] {
        m_listeningPort.store(0);
        close(listener);
    };
    int client = -1;
    sockaddr_in peer{};
    while (client < 0) {
        pollfd fd{listener, POLLIN, 0};
        const int n = poll(&fd, 1, kAcceptPollMs);
        if (m_stopping.load()) {
            closeListener();
            return false;
        }
        if (n < 0 && errno != EINTR) {
            log_m(kTag, L"accept failed with error", int32_t(errno));
            closeListener();
            return false;
        }
        if (n <= 0) continue;
        socklen_t peerLength = sizeof(peer);
        client = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (client < 0 && errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
            log_m(kTag, L"accept failed with error", int32_t(errno));
            closeListener();
            return false;
        }
    }
    const std::wstring clientText = IPv4AddressToString(peer);
    if (!m_addressFilter.IsAllowed(clientText)) {
        log_m_format(kTag,
                     "Client IP address %s is not allowed to connect to connect based on current registry configuration!",
                     Utf8(clientText).c_str());
        close(client);
        closeListener();
        writeEvent(3, clientText);
        return false;
    }
    log_m_format(kTag, "Accepted TCP connection from %s", Utf8(SockAddrToString(peer)).c_str());
    if (m_services.controller) m_services.controller->ReportGenericAnalyticEvent(L"RDP Incoming TCP Connection Accepted");
    writeEvent(4, clientText);
    closeListener();
    p->resetConnectWithCodeState();
    if (!multipleHostConnectionsAllowed() && isPrimaryConnected()) {
        close(client);
        return false;
    }
    ApplySessionSocketSettings(client);
    // Checked while the socket is still ours: the session owns (and may close) it once handed over.
    detectThunderboltConnection(client);
    const std::wstring id = generateConnectionID(true);
    bool started = false;
    chooseHostDelegate(true, id, false, client, peer, started);
    log_m_format(kTag, "rdpHost_ListenForTcp got a connection, returning %d", started ? 1 : 0);
    return started;
}

void IvraRDP::startTcpProxyConnection(IvraProxyRouteInfo& route) {
    // Host names are converted to UTF-8 as a whole (an international name stays intact).
    const std::string host = Utf8(route.m_address);
    log_m_format(kTag, "startTcpProxyConnection  IP='%s' port=%d", host.c_str(), route.m_port);
    const uint64_t peerId =
        route.m_senderDeviceId == m_deviceId.load() ? route.m_receiverDeviceId : route.m_senderDeviceId;
    log_m_format(kTag, "  relay peer device %llu", static_cast<unsigned long long>(peerId));
    Ivra_RDPControllerInterface* controller = m_services.controller;
    if (controller) controller->ReportProxyConnection(route.m_address, route.m_port);
    if (m_stopping.load() || !primary()) return;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        log_m(kTag, L"socket failed with error", int32_t(errno));
        if (controller) controller->ReportProxyFailure(L"socket", errno);
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    const std::string port = std::to_string(route.m_port);
    const int gai = host.empty() || route.m_port <= 0 || route.m_port > 65535
                        ? EAI_NONAME
                        : getaddrinfo(host.c_str(), port.c_str(), &hints, &results);
    if (gai != 0 || !results) {
        if (controller) controller->ReportProxyFailure(L"getaddrinfo", gai);
        log_m(kTag, "getaddrinfo failed!");
        close(s);
        return;
    }
    sockaddr_in peer = *reinterpret_cast<const sockaddr_in*>(results->ai_addr);
    peer.sin_port = htons(uint16_t(route.m_port));
    freeaddrinfo(results);
    timeval tv{5, 0};  // also bounds the blocking connect
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
        const int error = errno;
        log_m(kTag, L"WSAConnect failed.  WSAGetLastError", int32_t(error));
        if (controller) controller->ReportProxyFailure(L"WSAConnect", error);
        close(s);
        return;
    }
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    detectThunderboltConnection(s);  // before the hand-over, as above
    const std::wstring id = generateConnectionID(true);
    bool started = false;
    chooseHostDelegate(false, id, true, s, peer, started);
}

void IvraRDP::setRDPState(int clientType) {
    log_m_format(kTag, "setRDPState:  Setting m_RDPState = %d", clientType);
    m_RDPState.store(clientType);
}

void IvraRDP::rdpClient_SetDeviceToConnect(const QString& deviceUuid) {
    log_m_format(kTag, "rdpClient_SetDeviceToConnect deviceUUID=%s", deviceUuid.toStdString().c_str());
    {
        std::lock_guard<std::mutex> lock(m_remoteDevicesMutex);
        m_CurrentDevicetoConnectUUID = deviceUuid;
        m_isConnectWithCode = false;
    }
    withPrimary([](Ivra_RDPSessionDelegate& d) { d.resetConnectWithCodeState(); });
}

void IvraRDP::connectWithCode_SetDeviceToConnect(const IvraWebDevice& device, const QString& first,
                                                 const QString& second) {
    log_m_format(kTag, "connectWithCode_SetDeviceToConnect deviceUUID=%s", device.m_uuid.c_str());
    withPrimary([&](Ivra_RDPSessionDelegate& d) {
        d.resetConnectWithCodeState();
        d.setConnectWithCodeTexts(first.toStdString(), second.toStdString(), m_cwcFileTransferOnly.load());
    });
    std::lock_guard<std::mutex> lock(m_remoteDevicesMutex);
    m_isConnectWithCode = true;
    m_CurrentDevicetoConnectUUID = QString::fromStdString(device.m_uuid);
    m_cwcDevice = device;
    m_cwcDevice.m_connectWithCode = true;
}

bool IvraRDP::rdpClient_StartDeviceConnect() {
    Ivra_RDPControllerInterface* controller = m_services.controller;
    IvraWebDevice target;
    bool found = false;
    QString uuid;
    {
        std::lock_guard<std::mutex> lock(m_remoteDevicesMutex);
        uuid = m_CurrentDevicetoConnectUUID;
        log_m(kTag, "rdpClient_StartDeviceConnect");
        log_m(kTag, "  On entering StartDeviceConnect:");
        log_m_format(kTag, "    m_CurrentDevicetoConnectUUID=%s", uuid.toStdString().c_str());
        log_m_format(kTag, "    internalRDPPort = %d, externalRDPPort = %d", internalRDPPort(), externalRDPPort());
        if (m_isConnectWithCode) {
            target = m_cwcDevice;
            target.m_ipv6.clear();
            target.m_addresses.clear();
            target.m_connectWithCode = true;
            found = true;
        } else {
            for (const IvraWebDevice& d : m_remoteDevices) {
                if (QString::fromStdString(d.m_uuid).compare(uuid, Qt::CaseInsensitive) == 0) {
                    target = d;
                    found = true;
                    break;
                }
            }
        }
    }
    if (!found) {
        const std::wstring message = L"Not found in device list!  m_Uuid = " + uuid.toStdWString();
        log_m(kTag, message);
        if (controller) {
            controller->desktopConnectError(message);
            controller->EndTransaction();
        }
        return false;
    }
    if (!target.m_connectWithCode && m_services.web) target.m_userId = int64_t(m_services.web->GetThisUserID());
    if (!m_connectionManager.ConnectToDevice(target)) {
        const std::wstring message = L"Unable to connect to remote client!";
        log_m(kTag, message);
        if (controller) controller->desktopConnectError(message);
        return false;
    }
    const bool relayed = m_connectionManager.m_connectedRoute.load() == kIvraRouteRelay;
    const int clientType = m_RDPState.load();
    const int socket = m_connectionManager.GetConnectedSocket();
    if (clientType < 1 || clientType > 4) {
        // Nothing can start on the socket: close it, tell the user and stay in the device list.
        log_m(kTag, "Invalid RDP Client type specified!");
        if (socket >= 0) close(socket);
        if (controller) controller->desktopConnectError(L"Invalid RDP Client type specified!");
        return false;
    }
    // The peer's keys are accepted only from the account expected behind this device.
    {
        std::shared_ptr<void> claim =
            target.m_userId != 0 ? m_pkiDelegate.ExpectPeerOwner(uint64_t(target.m_deviceId), uint64_t(target.m_userId))
                                 : nullptr;
        std::lock_guard<std::mutex> lock(m_viewerOwnerClaimMutex);
        m_viewerOwnerClaim.swap(claim);
    }
    const std::shared_ptr<Ivra_RDPSessionDelegate> p = primary();
    if (!p) {
        if (socket >= 0) close(socket);
        return false;
    }
    detectThunderboltConnection(socket);  // before the hand-over, as above
    p->setConnectionId(generateConnectionID(false));
    p->startClientConnection(clientType, relayed, target.m_deviceId, target.m_publicToken,
                                             &m_pkiDelegate, socket, m_connectionManager.GetConnectedAddress());
    log_m(kTag, L"rdpClient_StartDeviceConnect returning", int32_t(1));
    startUnpublishDevice(relayed ? 5000 : 0);
    if (controller) controller->EndTransaction();
    return true;
}

bool IvraRDP::detectThunderboltConnection(int socket) {
    bool result = false;
    std::set<std::wstring> addresses;
    {
        std::lock_guard<std::mutex> lock(m_remoteDevicesMutex);
        addresses = m_publishData.m_thunderboltAddresses;
    }
    if (!addresses.empty()) {
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        char text[INET_ADDRSTRLEN] = {0};
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            log_m_format(kTag, " could not determine if RDP connection is thunderbolt. getsockname failure, error = %d",
                         errno);
        } else if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text))) {
            log_m_format(kTag, " could not determine if RDP connection is thunderbolt. inet_ntop failure, error = %d",
                         errno);
        } else {
            result = addresses.count(QString::fromLatin1(text).toStdWString()) > 0;
        }
    }
    if (m_services.controller) m_services.controller->thunderboltStatusDetected(result, std::wstring());
    return result;
}
