// The engine as the program's interface drives it: one connection's state as a snapshot, the calls of the
// interface's requests (the session manager, the direct-mode listener, the sessions' displays and
// pipelines), and the control that answers them over the engine's own objects. The program reaches the
// engine through IvraEngine and this control only; its controller's parts take the EnginePort by reference
// (tests hand in a recording one).
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>

class IvraEngine;
class IvraSessionDisplay;

namespace Ivra::Engine {

// One device of the account as the session manager lists it.
struct AccountDevice {
    QString name;
    QString uuid;
    QString deviceType;
    QString os;
    QString ipAddress;
    bool supportsFileTransfer = false;
    bool supportsFileTransferCwC = false;
    bool supportsKMS = false;
};

// One connection as the engine sees it at the moment of the question (a snapshot; nothing is kept).
struct ConnectionState {
    // The device instance behind the id (a remote-desktop session's, or the direct-mode one for "").
    bool instance = false;
    bool activeWithDisplay = false;     // the instance runs a display
    bool activeRemoteSession = false;   // the instance belongs to an active remote-desktop session
    bool streamsRealMonitor = false;    // that session captures a real monitor (not the virtual one)
    bool hasPipeline = false;           // that session gives a video pipeline
    bool androidDevice = false;         // the direct instance is an Android device
    bool displayControllerRunning = false;
    // The remote-desktop session with the id.
    bool session = false;
    bool hostConnectionUp = false;      // its host connection exists and is not closing
    bool hostMirroring = false;
    bool hostExtending = false;
    bool hostKMS = false;
    bool viewerConnectionUp = false;    // its viewer connection exists and is not closing
    int viewerMode = 0;                 // 0 none, 1 mirror, 2 extend
    int viewerOrientation = 0;
    bool connectWithCode = false;
    bool relayed = false;
    bool peerSupportsFit = false;
    int peerClientType = 0;             // the stream protocol's client-type code, 0 unknown
    bool directSession = false;         // the id names the listener's direct session (a tablet)
};

// The engine as the controller drives it. Every call takes the engine's own locks; a call that needs an
// object that is absent does nothing (or answers false / 0 / empty).
class EnginePort {
public:
    virtual ~EnginePort() = default;

    // The remote-desktop session manager.
    virtual bool sessionManagerExists() = 0;
    virtual bool sessionManagerConnected() = 0;
    virtual void setRDPState(int kind) = 0;
    virtual void setDeviceToConnect(const QString& uuid) = 0;
    // Blocks until the attempt has succeeded or failed.
    virtual bool startDeviceConnect() = 0;
    virtual void modifyConnectionToMirror() = 0;
    virtual void modifyConnectionToExtend() = 0;
    virtual void selectDisplayToMirror(int displayId) = 0;
    virtual void changeMirroredDisplay(int displayId) = 0;
    virtual int mirroredDisplay() = 0;
    virtual void requestDisplayList() = 0;
    virtual bool remoteSupportsMirroredScreenSwitching() = 0;
    virtual bool remoteSupportsCursorPackets() = 0;
    virtual void disconnectHostConnections() = 0;
    virtual void startUnpublishDevice(int delayMs) = 0;
    virtual void applyAudioSharingSetting() = 0;
    virtual void setClipboardSharingEnabled(bool on) = 0;
    // The primary session sends the text as the clipboard packet; false when there is no session.
    virtual bool sendClipboardText(const QByteArray& utf8) = 0;
    virtual bool viewerMirroring() = 0;
    // The primary session's connect-with-code access: 0 none, 1 view only, 2 full control.
    virtual int connectWithCodeAccessLevel() = 0;

    // The direct-mode listener.
    // False when the address does not resolve (nothing is left pending then).
    virtual bool makeManualConnection(const std::string& address) = 0;
    virtual void requestCancel() = 0;
    virtual bool wirelessSocketOpen() = 0;
    virtual bool wiredSocketOpen() = 0;
    virtual void closeWirelessSocket() = 0;
    virtual QString wirelessDeviceName() = 0;
    // The wireless devices the listener has seen (name and address text), in its order.
    virtual QList<QPair<QString, QString>> seenDevices() = 0;
    // The account's devices (name, uuid, type, OS, address and support flags); false while the session
    // manager is not ready to send.
    virtual bool accountDevices(QList<AccountDevice>& devices) = 0;
    // The resulting state of the Android USB listening.
    virtual bool setAndroidUSBListening(bool enabled) = 0;
    virtual void cutWifi() = 0;
    // The user's Wi-Fi setting for the device listener: off, its Wi-Fi check hears and contacts nobody.
    virtual void setWifiListening(bool on) = 0;

    // One connection by id.
    virtual ConnectionState connection(const QString& connectionId) = 0;
    virtual void closeSessionConnection(const QString& connectionId) = 0;
    virtual void stopSessionStream(const QString& connectionId) = 0;
    virtual void sendSessionPacket(const QString& connectionId, uint32_t type, uint32_t subtype) = 0;
    virtual void startStatistics(const QString& connectionId) = 0;
    virtual void resetStatisticsFlag(const QString& connectionId) = 0;
    // The instance's display: resolution (stored, then applied and waited for), refresh rate, limiter,
    // quality (0/1/2), DPI scaling (false: refused), the orientation cue.
    virtual void setDisplayResolution(const QString& connectionId, int index) = 0;
    virtual void setMonitorFrequency(const QString& connectionId, int rate) = 0;
    virtual void setFrameLimiter(const QString& connectionId, bool on) = 0;
    virtual void setDisplayQuality(const QString& connectionId, int index) = 0;
    virtual bool setDpiScaling(const QString& connectionId, int value) = 0;
    virtual void showOrientationCue(const QString& connectionId, int ms) = 0;
    // The session's encoder pipeline.
    virtual void setPipelineFrameRate(const QString& connectionId, int rate) = 0;
    virtual void setPipelineQuality(const QString& connectionId, int quality) = 0;
    // The display's resolution texts and the settings key of this device's choice ("" none).
    virtual QStringList resolutionOptions(const QString& connectionId, QString& key) = 0;
    // The virtual monitor's scaling limits; false when they cannot be read.
    virtual bool dpiLimits(const QString& connectionId, int& lowest, int& highest, int& current, int& recommended) = 0;
    virtual bool isConfigurationMirrored() = 0;

    // The primary session of the viewer (fit to screen).
    virtual bool primarySessionExists() = 0;
    virtual void setConnectionScreenSize(int width, int height) = 0;
    virtual void sendPrimaryPacket(uint32_t type, uint32_t subtype) = 0;
    virtual void sendFitScreenChange(bool fit) = 0;

    // Keyboard-and-mouse sharing.
    virtual bool kmsActive() = 0;
    virtual int kmsHostPosition() = 0;
    virtual void setKmsHostPosition(int position) = 0;

    // The clipboard listener; the workstation lock; the account of the process.
    virtual void stopClipboard() = 0;
    virtual void lockWorkstation() = 0;
    virtual bool runningAsSystem() = 0;
};

// Locks the session on the console (seat0's active session) through logind on the bus; false when there is
// none, logind does not answer within its time or refuses.
bool LockActiveSession(QDBusConnection bus);
constexpr int kLogindTimeoutMs = 2000;

class ProductionEngine final : public EnginePort {
public:
    // logindBus: where logind is (the system bus in the program).
    explicit ProductionEngine(IvraEngine& engine, QDBusConnection logindBus = QDBusConnection::systemBus())
        : m_engine(engine), m_logindBus(std::move(logindBus)) {}

    bool sessionManagerExists() override;
    bool sessionManagerConnected() override;
    void setRDPState(int kind) override;
    void setDeviceToConnect(const QString& uuid) override;
    bool startDeviceConnect() override;
    void modifyConnectionToMirror() override;
    void modifyConnectionToExtend() override;
    void selectDisplayToMirror(int displayId) override;
    void changeMirroredDisplay(int displayId) override;
    int mirroredDisplay() override;
    void requestDisplayList() override;
    bool remoteSupportsMirroredScreenSwitching() override;
    bool remoteSupportsCursorPackets() override;
    void disconnectHostConnections() override;
    void startUnpublishDevice(int delayMs) override;
    void applyAudioSharingSetting() override;
    void setClipboardSharingEnabled(bool on) override;
    bool sendClipboardText(const QByteArray& utf8) override;
    bool viewerMirroring() override;
    int connectWithCodeAccessLevel() override;
    bool makeManualConnection(const std::string& address) override;
    void requestCancel() override;
    bool wirelessSocketOpen() override;
    bool wiredSocketOpen() override;
    void closeWirelessSocket() override;
    QString wirelessDeviceName() override;
    QList<QPair<QString, QString>> seenDevices() override;
    bool accountDevices(QList<AccountDevice>& devices) override;
    bool setAndroidUSBListening(bool enabled) override;
    void cutWifi() override;
    void setWifiListening(bool on) override;
    ConnectionState connection(const QString& connectionId) override;
    void closeSessionConnection(const QString& connectionId) override;
    void stopSessionStream(const QString& connectionId) override;
    void sendSessionPacket(const QString& connectionId, uint32_t type, uint32_t subtype) override;
    void startStatistics(const QString& connectionId) override;
    void resetStatisticsFlag(const QString& connectionId) override;
    void setDisplayResolution(const QString& connectionId, int index) override;
    void setMonitorFrequency(const QString& connectionId, int rate) override;
    void setFrameLimiter(const QString& connectionId, bool on) override;
    void setDisplayQuality(const QString& connectionId, int index) override;
    bool setDpiScaling(const QString& connectionId, int value) override;
    void showOrientationCue(const QString& connectionId, int ms) override;
    void setPipelineFrameRate(const QString& connectionId, int rate) override;
    void setPipelineQuality(const QString& connectionId, int quality) override;
    QStringList resolutionOptions(const QString& connectionId, QString& key) override;
    bool dpiLimits(const QString& connectionId, int& lowest, int& highest, int& current, int& recommended) override;
    bool isConfigurationMirrored() override;
    bool primarySessionExists() override;
    void setConnectionScreenSize(int width, int height) override;
    void sendPrimaryPacket(uint32_t type, uint32_t subtype) override;
    void sendFitScreenChange(bool fit) override;
    bool kmsActive() override;
    int kmsHostPosition() override;
    void setKmsHostPosition(int position) override;
    void stopClipboard() override;
    void lockWorkstation() override;
    bool runningAsSystem() override;

private:
    // The display of the connection's device instance (the direct-mode one for ""), or null.
    IvraSessionDisplay* sessionDisplay(const QString& connectionId);

    IvraEngine& m_engine;
    QDBusConnection m_logindBus;
};

}  // namespace Ivra::Engine
