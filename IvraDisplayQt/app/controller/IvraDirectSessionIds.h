// The id of the direct-mode session (a tablet on USB or Wi-Fi) on the interface. The device listener knows
// its one session by the empty id; the interface keys every card, its settings and its statistics by a
// connection id, so the direct session gets one of its own when it connects ("direct-1", "direct-2", ...),
// kept until it ends. Engine events are translated when they are sent (on the engine's threads, in their
// order), the interface's requests when they reach the engine (DirectIdEngine).
#pragma once

#include "IvraDisplayQt/app/controller/IvraControllerPorts.h"

#include <QString>

#include <mutex>

namespace IvraController {

class DirectSessionIds {
public:
    // The listener's session connected (engine id ""): the id it has, a new one unless one runs. Other
    // ids are passed on as they are.
    QString connected(const QString& engineId);
    // The session of the engine id ended: the id it had on the interface, then forgotten.
    QString ended(const QString& engineId);
    // An engine id as the interface knows it ("" is the running direct session's, when one runs).
    QString toInterface(const QString& engineId) const;
    // An interface id as the engine knows it (the direct session's is "").
    QString toEngine(const QString& id) const;
    bool isDirect(const QString& id) const;
    QString current() const;

private:
    mutable std::mutex m_lock;
    QString m_current;
    int m_next = 1;
};

// The engine port with the direct session's interface id translated on every call that names a
// connection; everything else is passed on unchanged.
class DirectIdEngine final : public EnginePort {
public:
    DirectIdEngine(EnginePort& engine, DirectSessionIds& ids) : m_e(engine), m_ids(ids) {}

    ConnectionState connection(const QString& id) override;
    void closeSessionConnection(const QString& id) override { m_e.closeSessionConnection(m_ids.toEngine(id)); }
    void stopSessionStream(const QString& id) override { m_e.stopSessionStream(m_ids.toEngine(id)); }
    void sendSessionPacket(const QString& id, uint32_t type, uint32_t subtype) override {
        m_e.sendSessionPacket(m_ids.toEngine(id), type, subtype);
    }
    void startStatistics(const QString& id) override { m_e.startStatistics(m_ids.toEngine(id)); }
    void resetStatisticsFlag(const QString& id) override { m_e.resetStatisticsFlag(m_ids.toEngine(id)); }
    void setDisplayResolution(const QString& id, int index) override { m_e.setDisplayResolution(m_ids.toEngine(id), index); }
    void setMonitorFrequency(const QString& id, int rate) override { m_e.setMonitorFrequency(m_ids.toEngine(id), rate); }
    void setFrameLimiter(const QString& id, bool on) override { m_e.setFrameLimiter(m_ids.toEngine(id), on); }
    void setDisplayQuality(const QString& id, int index) override { m_e.setDisplayQuality(m_ids.toEngine(id), index); }
    bool setDpiScaling(const QString& id, int value) override { return m_e.setDpiScaling(m_ids.toEngine(id), value); }
    void showOrientationCue(const QString& id, int ms) override { m_e.showOrientationCue(m_ids.toEngine(id), ms); }
    void setPipelineFrameRate(const QString& id, int rate) override { m_e.setPipelineFrameRate(m_ids.toEngine(id), rate); }
    void setPipelineQuality(const QString& id, int quality) override { m_e.setPipelineQuality(m_ids.toEngine(id), quality); }
    QStringList resolutionOptions(const QString& id, QString& key) override { return m_e.resolutionOptions(m_ids.toEngine(id), key); }
    bool dpiLimits(const QString& id, int& lowest, int& highest, int& current, int& recommended) override {
        return m_e.dpiLimits(m_ids.toEngine(id), lowest, highest, current, recommended);
    }

    bool sessionManagerExists() override { return m_e.sessionManagerExists(); }
    bool sessionManagerConnected() override { return m_e.sessionManagerConnected(); }
    void setRDPState(int kind) override { m_e.setRDPState(kind); }
    void setDeviceToConnect(const QString& uuid) override { m_e.setDeviceToConnect(uuid); }
    bool startDeviceConnect() override { return m_e.startDeviceConnect(); }
    void modifyConnectionToMirror() override { m_e.modifyConnectionToMirror(); }
    void modifyConnectionToExtend() override { m_e.modifyConnectionToExtend(); }
    void selectDisplayToMirror(int displayId) override { m_e.selectDisplayToMirror(displayId); }
    void changeMirroredDisplay(int displayId) override { m_e.changeMirroredDisplay(displayId); }
    int mirroredDisplay() override { return m_e.mirroredDisplay(); }
    void requestDisplayList() override { m_e.requestDisplayList(); }
    bool remoteSupportsMirroredScreenSwitching() override { return m_e.remoteSupportsMirroredScreenSwitching(); }
    bool remoteSupportsCursorPackets() override { return m_e.remoteSupportsCursorPackets(); }
    void disconnectHostConnections() override { m_e.disconnectHostConnections(); }
    void startUnpublishDevice(int delayMs) override { m_e.startUnpublishDevice(delayMs); }
    void applyAudioSharingSetting() override { m_e.applyAudioSharingSetting(); }
    void setClipboardSharingEnabled(bool on) override { m_e.setClipboardSharingEnabled(on); }
    bool sendClipboardText(const QByteArray& utf8) override { return m_e.sendClipboardText(utf8); }
    bool viewerMirroring() override { return m_e.viewerMirroring(); }
    int connectWithCodeAccessLevel() override { return m_e.connectWithCodeAccessLevel(); }
    bool makeManualConnection(const std::string& address) override { return m_e.makeManualConnection(address); }
    void requestCancel() override { m_e.requestCancel(); }
    bool wirelessSocketOpen() override { return m_e.wirelessSocketOpen(); }
    bool wiredSocketOpen() override { return m_e.wiredSocketOpen(); }
    void closeWirelessSocket() override { m_e.closeWirelessSocket(); }
    QString wirelessDeviceName() override { return m_e.wirelessDeviceName(); }
    QList<QPair<QString, QString>> seenDevices() override { return m_e.seenDevices(); }
    bool accountDevices(QList<AccountDevice>& devices) override { return m_e.accountDevices(devices); }
    bool setAndroidUSBListening(bool enabled) override { return m_e.setAndroidUSBListening(enabled); }
    void cutWifi() override { m_e.cutWifi(); }
    void setWifiListening(bool on) override { m_e.setWifiListening(on); }
    bool isConfigurationMirrored() override { return m_e.isConfigurationMirrored(); }
    bool primarySessionExists() override { return m_e.primarySessionExists(); }
    void setConnectionScreenSize(int width, int height) override { m_e.setConnectionScreenSize(width, height); }
    void sendPrimaryPacket(uint32_t type, uint32_t subtype) override { m_e.sendPrimaryPacket(type, subtype); }
    void sendFitScreenChange(bool fit) override { m_e.sendFitScreenChange(fit); }
    bool kmsActive() override { return m_e.kmsActive(); }
    int kmsHostPosition() override { return m_e.kmsHostPosition(); }
    void setKmsHostPosition(int position) override { m_e.setKmsHostPosition(position); }
    void stopClipboard() override { m_e.stopClipboard(); }
    void lockWorkstation() override { m_e.lockWorkstation(); }
    bool runningAsSystem() override { return m_e.runningAsSystem(); }

private:
    EnginePort& m_e;
    DirectSessionIds& m_ids;
};

}  // namespace IvraController
