// Recording doubles for the controller's tests: the engine (which would need connected peers), the clock,
// the tray, the messages, the services, the lock flags, the viewer window, and a recorder of what reaches
// the interface.
#pragma once

#include "IvraDisplayQt/app/controller/IvraControllerPorts.h"
#include "IvraDisplayQt/app/controller/IvraControllerSettings.h"
#include "IvraDisplayQt/app/controller/IvraFitScreen.h"
#include "Subsystems/IvraUI/UiSignals.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_DesktopViewer.h"
#include "Subsystems/utility/IvraSettingsStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMap>
#include <QPixmap>
#include <QTemporaryDir>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ControllerTest {

using namespace IvraController;

inline QGuiApplication* App() {
    static int argc = 1;
    static char name[] = "app_controller_tests";
    static char* argv[] = {name, nullptr};
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication* app = [] {
        auto* a = new QGuiApplication(argc, argv);
        UiSignals::registerMetaTypes();
        return a;
    }();
    return app;
}

// A settings store in a folder of its own.
struct FreshStore {
    QTemporaryDir dir;
    std::unique_ptr<IvraSettingsStore> store;
    FreshStore() {
        App();
        qputenv("IVRA_ROOT", dir.path().toUtf8());
        store = std::make_unique<IvraSettingsStore>();
    }
    QString iniPath() const { return QString::fromStdWString(store->iniFilePath()); }
    QString iniText() const {
        QFile f(iniPath());
        if (!f.open(QIODevice::ReadOnly)) return QString();
        return QString::fromUtf8(f.readAll());
    }
};

inline std::string Text(bool b) { return b ? "true" : "false"; }
inline std::string Text(int i) { return std::to_string(i); }
inline std::string Text(const QString& s) { return "\"" + s.toStdString() + "\""; }
inline std::string Text(const QStringList& l) { return "[" + l.join(QLatin1Char('|')).toStdString() + "]"; }
template <class T>
std::string Text(const T& v) {
    if constexpr (std::is_enum_v<T>)
        return std::to_string(int(v));
    else
        return "{}";
}

// What the controller told the interface, in order: "name(arg,arg)".
class UiRecorder : public QObject {
public:
    explicit UiRecorder(UiSignals& ui) : m_ui(ui) {
        rec(&UiSignals::toUI_changeSettingsCheckbox, "toUI_changeSettingsCheckbox");
        rec(&UiSignals::toUI_setTheme, "toUI_setTheme");
        rec(&UiSignals::toUI_isRunningAsSystem, "toUI_isRunningAsSystem");
        rec(&UiSignals::toUI_localizationCode, "toUI_localizationCode");
        rec(&UiSignals::toUI_registryRDPDisabled, "toUI_registryRDPDisabled");
        rec(&UiSignals::toUI_registryIvraMorvaDisabled, "toUI_registryIvraMorvaDisabled");
        rec(&UiSignals::toUI_registryAutoUpdateDisabled, "toUI_registryAutoUpdateDisabled");
        rec(&UiSignals::toUI_RegistryDisabledRunAsSystemService, "toUI_RegistryDisabledRunAsSystemService");
        rec(&UiSignals::toUI_setFileTransferSetting, "toUI_setFileTransferSetting");
        rec(&UiSignals::toUI_enableMorvaFromFeatureFlag, "toUI_enableMorvaFromFeatureFlag");
        rec(&UiSignals::toUI_enableIvraMorvaBackup, "toUI_enableIvraMorvaBackup");
        rec(&UiSignals::toUI_userSignedIn, "toUI_userSignedIn");
        rec(&UiSignals::toUI_showPreventSleepSetting, "toUI_showPreventSleepSetting");
        rec(&UiSignals::toUI_setRDPLockValue, "toUI_setRDPLockValue");
        rec(&UiSignals::toUI_updateVersionNumber, "toUI_updateVersionNumber");
        rec(&UiSignals::toUI_setApplicationName, "toUI_setApplicationName");
        rec(&UiSignals::toUI_showSecureLoginTip, "toUI_showSecureLoginTip");
        rec(&UiSignals::toUI_setConnectWithCodeAccess, "toUI_setConnectWithCodeAccess");
        rec(&UiSignals::toUI_showRestartMessage, "toUI_showRestartMessage");
        rec(&UiSignals::toUI_hasScreenSaverPassword, "toUI_hasScreenSaverPassword");
        rec(&UiSignals::toUI_hideClipboardSettings, "toUI_hideClipboardSettings");
        rec(&UiSignals::toUI_setFrameRateIndex, "toUI_setFrameRateIndex");
        rec(&UiSignals::toUI_setKMSDirectionIndex, "toUI_setKMSDirectionIndex");
        rec(&UiSignals::setDisplayPerformaceIndex, "setDisplayPerformaceIndex");
        rec(&UiSignals::toUI_setDisplayPerformanceIndex, "toUI_setDisplayPerformanceIndex");
        rec(&UiSignals::toUI_setResolutionIndex, "toUI_setResolutionIndex");
        rec(&UiSignals::toUI_setResolutionOptions, "toUI_setResolutionOptions");
        rec(&UiSignals::toUI_setScalingIndex, "toUI_setScalingIndex");
        rec(&UiSignals::toUI_setScalingOptions, "toUI_setScalingOptions");
        rec(&UiSignals::toUI_setMonitorOrientationAnimationButtonVisible, "toUI_setMonitorOrientationAnimationButtonVisible");
        rec(&UiSignals::toUI_startingConnection, "toUI_startingConnection");
        rec(&UiSignals::toUI_connectionEnded, "toUI_connectionEnded");
        rec(&UiSignals::toUI_connectionIsKMS, "toUI_connectionIsKMS");
        rec(&UiSignals::toUI_reportMirroredDisplay, "toUI_reportMirroredDisplay");
        rec(&UiSignals::toUI_updatedMorvaDevices, "toUI_updatedMorvaDevices");
        rec(&UiSignals::toUI_updatedRdpDevices, "toUI_updatedRdpDevices");
        connect(&m_ui, &UiSignals::toUI_connectionStarted, this,
                [this](UiSignals::ConnectionProperties p, QString id) {
                    started.push_back(p);
                    push("toUI_connectionStarted(" + Text(id) + ")");
                });
        connect(&m_ui, &UiSignals::toUI_updatedMorvaDevices, this,
                [this](QList<UiSignals::DeviceDetails> l) { morva = l; });
        connect(&m_ui, &UiSignals::toUI_updatedRdpDevices, this, [this](QList<UiSignals::DeviceDetails> l) { rdp = l; });
    }

    std::vector<std::string> calls;
    std::vector<UiSignals::ConnectionProperties> started;
    QList<UiSignals::DeviceDetails> morva, rdp;

    // The recorded calls whose name starts with prefix.
    std::vector<std::string> only(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
    int count(const std::string& prefix) const { return int(only(prefix).size()); }
    void clear() {
        calls.clear();
        started.clear();
    }

private:
    void push(const std::string& s) {
        std::lock_guard<std::mutex> l(m_lock);
        calls.push_back(s);
    }
    template <typename... Args>
    void rec(void (UiSignals::*sig)(Args...), const char* name) {
        connect(&m_ui, sig, this, [this, name](Args... a) {
            std::string s = std::string(name) + "(";
            bool first = true;
            ((s += (first ? "" : ","), s += Text(a), first = false), ...);
            push(s + ")");
        }, Qt::DirectConnection);
    }
    UiSignals& m_ui;
    std::mutex m_lock;
};

// The engine: connections as the test sets them, every call recorded.
class RecordingEngine final : public EnginePort {
public:
    std::vector<std::string> calls;
    std::map<QString, ConnectionState> connections;
    bool rdp = true, rdpConnected = true, cursorPackets = true, wireless = false, wired = false, resolves = true;
    bool kms = false, mirrored = false, system = false, primary = true, usbResult = true;
    int kmsPosition = 0, accessLevel = 0;
    QStringList resolutions;
    QString resolutionKey;
    int dpi[4] = {100, 100, 100, 100};
    bool dpiOk = true, dpiSetOk = true;
    QList<QPair<QString, QString>> seen;
    QList<AccountDevice> account;
    bool accountReady = true;
    std::vector<QByteArray> clipboard;
    // The client-connection worker blocks here until released (busy tests).
    std::mutex gate;

    void log(std::string s) {
        std::lock_guard<std::mutex> l(m_lock);
        calls.push_back(std::move(s));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> l(m_lock);
        return calls;
    }
    static std::string Q(const QString& s) { return s.toStdString(); }

    bool sessionManagerExists() override { return rdp; }
    bool sessionManagerConnected() override { return rdpConnected; }
    void setRDPState(int kind) override { log("setRDPState " + std::to_string(kind)); }
    void setDeviceToConnect(const QString& uuid) override { log("setDeviceToConnect " + Q(uuid)); }
    bool startDeviceConnect() override {
        std::lock_guard<std::mutex> g(gate);
        log("startDeviceConnect");
        return true;
    }
    void modifyConnectionToMirror() override { log("modifyConnectionToMirror"); }
    void modifyConnectionToExtend() override { log("modifyConnectionToExtend"); }
    void selectDisplayToMirror(int id) override { log("selectDisplayToMirror " + std::to_string(id)); }
    void changeMirroredDisplay(int id) override { log("changeMirroredDisplay " + std::to_string(id)); }
    int mirroredDisplay() override { return 2; }
    void requestDisplayList() override { log("requestDisplayList"); }
    bool remoteSupportsMirroredScreenSwitching() override { return true; }
    bool remoteSupportsCursorPackets() override { return cursorPackets; }
    void disconnectHostConnections() override { log("disconnectHostConnections"); }
    void startUnpublishDevice(int ms) override { log("startUnpublishDevice " + std::to_string(ms)); }
    void applyAudioSharingSetting() override { log("applyAudioSharingSetting"); }
    void setClipboardSharingEnabled(bool on) override { log("setClipboardSharingEnabled " + Text(on)); }
    bool sendClipboardText(const QByteArray& t) override {
        std::lock_guard<std::mutex> l(m_lock);
        clipboard.push_back(t);
        return true;
    }
    bool viewerMirroring() override { return true; }
    int connectWithCodeAccessLevel() override { return accessLevel; }
    bool makeManualConnection(const std::string& a) override {
        log("makeManualConnection " + a);
        return resolves;
    }
    void requestCancel() override { log("requestCancel"); }
    bool wirelessSocketOpen() override { return wireless; }
    bool wiredSocketOpen() override { return wired; }
    void closeWirelessSocket() override { log("closeWirelessSocket"); }
    QString wirelessDeviceName() override { return QStringLiteral("Tab<b>X</b>\n"); }
    QList<QPair<QString, QString>> seenDevices() override { return seen; }
    bool accountDevices(QList<AccountDevice>& d) override {
        d = account;
        return accountReady;
    }
    bool setAndroidUSBListening(bool e) override {
        log("setAndroidUSBListening " + Text(e));
        return e && usbResult;
    }
    void cutWifi() override { log("cutWifi"); }
    void setWifiListening(bool on) override { log("setWifiListening " + Text(on)); }
    ConnectionState connection(const QString& id) override {
        auto it = connections.find(id);
        return it == connections.end() ? ConnectionState() : it->second;
    }
    void closeSessionConnection(const QString& id) override { log("closeSessionConnection " + Q(id)); }
    void stopSessionStream(const QString& id) override { log("stopSessionStream " + Q(id)); }
    void sendSessionPacket(const QString& id, uint32_t, uint32_t) override { log("sendSessionPacket " + Q(id)); }
    void startStatistics(const QString& id) override { log("startStatistics " + Q(id)); }
    void resetStatisticsFlag(const QString& id) override { log("resetStatisticsFlag " + Q(id)); }
    void setDisplayResolution(const QString& id, int i) override { log("setDisplayResolution " + Q(id) + " " + std::to_string(i)); }
    void setMonitorFrequency(const QString& id, int r) override { log("setMonitorFrequency " + Q(id) + " " + std::to_string(r)); }
    void setFrameLimiter(const QString& id, bool on) override { log("setFrameLimiter " + Q(id) + " " + Text(on)); }
    void setDisplayQuality(const QString& id, int i) override { log("setDisplayQuality " + Q(id) + " " + std::to_string(i)); }
    bool setDpiScaling(const QString& id, int v) override {
        log("setDpiScaling " + Q(id) + " " + std::to_string(v));
        return dpiSetOk;
    }
    void showOrientationCue(const QString& id, int ms) override { log("showOrientationCue " + Q(id) + " " + std::to_string(ms)); }
    void setPipelineFrameRate(const QString& id, int r) override { log("setPipelineFrameRate " + Q(id) + " " + std::to_string(r)); }
    void setPipelineQuality(const QString& id, int q) override { log("setPipelineQuality " + Q(id) + " " + std::to_string(q)); }
    QStringList resolutionOptions(const QString&, QString& key) override {
        key = resolutionKey;
        return resolutions;
    }
    bool dpiLimits(const QString&, int& lo, int& hi, int& cur, int& rec) override {
        lo = dpi[0], hi = dpi[1], cur = dpi[2], rec = dpi[3];
        return dpiOk;
    }
    bool isConfigurationMirrored() override { return mirrored; }
    bool primarySessionExists() override { return primary; }
    void setConnectionScreenSize(int w, int h) override { log("setConnectionScreenSize " + std::to_string(w) + "x" + std::to_string(h)); }
    void sendPrimaryPacket(uint32_t type, uint32_t) override {
        const char t[5] = {char(type >> 24), char(type >> 16), char(type >> 8), char(type), 0};
        log(std::string("sendPrimaryPacket ") + t);
    }
    void sendFitScreenChange(bool fit) override { log("sendFitScreenChange " + Text(fit)); }
    bool kmsActive() override { return kms; }
    int kmsHostPosition() override { return kmsPosition; }
    void setKmsHostPosition(int p) override {
        kmsPosition = p;
        log("setKmsHostPosition " + std::to_string(p));
    }
    void stopClipboard() override { log("stopClipboard"); }
    void lockWorkstation() override { log("lockWorkstation"); }
    bool runningAsSystem() override { return system; }

private:
    std::mutex m_lock;
};

// A clock the test moves; delayed calls run when their time comes.
class FakeClock final : public ClockPort {
public:
    int64_t now = 1000;
    std::vector<std::pair<int64_t, std::function<void()>>> pending;
    int64_t nowMs() override { return now; }
    void after(int ms, std::function<void()> fn) override { pending.emplace_back(now + ms, std::move(fn)); }
    void advance(int64_t ms) {
        now += ms;
        for (;;) {
            auto it = std::find_if(pending.begin(), pending.end(), [this](auto& p) { return p.first <= now; });
            if (it == pending.end()) return;
            auto fn = std::move(it->second);
            pending.erase(it);
            fn();
        }
    }
};

class RecordingTray final : public TrayPort {
public:
    std::vector<std::string> shown;
    void showBalloon(const QString& title, const QString& text, int ms) override {
        shown.push_back(title.toStdString() + "|" + text.toStdString() + "|" + std::to_string(ms));
    }
};

class RecordingMessages final : public MessagePort {
public:
    std::vector<std::string> shown;
    std::function<void()> whileShown;  // runs inside the "dialog" (a nested event)
    void showGenericMessage(const QString& title, const QString& text) override {
        shown.push_back(title.toStdString() + "|" + text.toStdString());
        if (whileShown) {
            auto fn = std::move(whileShown);
            fn();
        }
    }
};

class RecordingOverlay final : public OverlayPort {
public:
    std::vector<bool> changes;
    void setFitScreenOverlay(bool v) override { changes.push_back(v); }
};

class FakeLock final : public LockFlagsPort {
public:
    bool locked = false, relock = false, lockedWhileConnected = true;
    bool isSessionLocked() override { return locked; }
    bool relockPending() override { return relock; }
    void setRelockPending(bool on) override { relock = on; }
    void setLockedDuringConnection(bool on) override { lockedWhileConnected = on; }
};

class RecordingServices final : public ServicesPort {
public:
    std::vector<std::string> calls;
    bool system = false, runAsService = false, setRunOk = true, signedIn = false, unreached = false;
    int autoUpdatePolicy = 1;
    void setAutoUpdate(bool on) override { calls.push_back("setAutoUpdate " + Text(on)); }
    int readAutoUpdatePolicy() override { return autoUpdatePolicy; }
    void writeAutoUpdatePolicyOff() override {
        autoUpdatePolicy = 0;
        calls.push_back("writeAutoUpdatePolicyOff");
    }
    bool openAtLogin() override { return false; }
    void setOpenAtLogin(bool on) override { calls.push_back("setOpenAtLogin " + Text(on)); }
    void setPreference(int p, bool v) override { calls.push_back("setPreference " + std::to_string(p) + " " + Text(v)); }
    void setAnalyticsAllowed(bool on) override { calls.push_back("setAnalyticsAllowed " + Text(on)); }
    bool isRunAsService() override { return runAsService; }
    bool setRunAsService(bool on) override {
        calls.push_back("setRunAsService " + Text(on));
        if (setRunOk) runAsService = on;
        return setRunOk;
    }
    bool isUserSystem() override { return system; }
    bool applyPhotoshopFix(bool on) override { return on; }
    void setPrivacyMode(bool on) override { calls.push_back("setPrivacyMode " + Text(on)); }
    void reevaluateConnectWithCode(bool a) override { calls.push_back("reevaluateConnectWithCode " + Text(a)); }
    bool isScreenSaverSecure() override { return true; }
    bool systemDarkMode() override { return false; }
    bool isSignedIn() override { return signedIn; }
    QString versionText() override { return QStringLiteral("1.2.3"); }
    void hideTrayAndWidget() override { calls.push_back("hideTrayAndWidget"); }
    void checkAuthToken() override { calls.push_back("checkAuthToken"); }
    void refuseSecondInstance() override { calls.push_back("refuseSecondInstance"); }
    bool twinUnreached() override { return unreached; }
    void restartOutsideService() override { calls.push_back("restartOutsideService"); }
    QString unprotectAccessCode(const QString& s) override { return s; }
};

// A viewer window that records what it was given; its pictures are painted into an image of its own.
class RecordingViewer final : public Ivra::Video::Viewer::Ivra_DesktopViewer {
public:
    std::mutex lock;
    std::vector<std::string> calls;
    int presented = 0;
    QImage last;
    QSize cursorSize;
    int hotX = -1, hotY = -1;
    int width = 0, height = 0;
    bool paint = false;
    QImage canvas;
    void log(std::string s) {
        std::lock_guard<std::mutex> l(lock);
        calls.push_back(std::move(s));
    }
    void Start() override { log("Start"); }
    void Hide() override { log("Hide"); }
    void Close() override { log("Close"); }
    void ResetFrame() override { log("ResetFrame"); }
    void PresentImage(QImage* image) override;
    void SetCursorImage(const QPixmap& p, int32_t hx, int32_t hy, int32_t, int32_t) override {
        std::lock_guard<std::mutex> l(lock);
        cursorSize = p.size();
        hotX = hx;
        hotY = hy;
        calls.push_back("SetCursorImage");
    }
    void SetCursorPosition(float x, float y, bool hidden) override {
        log("SetCursorPosition " + std::to_string(x) + " " + std::to_string(y) + " " + Text(hidden));
    }
    int GetWidth() override { return width; }
    int GetHeight() override { return height; }
    void SetDisplayOrientation(int32_t o) override { log("SetDisplayOrientation " + std::to_string(o)); }
    QImage* CreateFrameImage(int32_t w, int32_t h) override { return new QImage(w, h, QImage::Format_RGB32); }
    bool PreservesAspectRatio() override { return true; }
    void ShowSecureDesktopLock() override {}
};

}  // namespace ControllerTest
