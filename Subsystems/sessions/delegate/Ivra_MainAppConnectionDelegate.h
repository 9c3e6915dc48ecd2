// One remote-desktop session of the program, in either role. As host it owns the host connection,
// streams the monitor the viewer chose through a display manager (with a watchdog thread that restarts
// a capture that stopped, and a cursor thread), injects the viewer's input, sends this machine's sound
// and shares the clipboard. The stream connection calls it through the protocol's delegate interface.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Subsystems/IvraVideo/Ivra_VideoPorts.h"
#include "Subsystems/protocol/Ivra_RDPConnectionDelegate.h"
#include "Subsystems/protocol/Ivra_RDSPorts.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/rdp/Ivra_RDPServices.h"
#include "Subsystems/sessions/audio/audioplayer.h"
#include "Subsystems/sessions/delegate/Ivra_DeviceSessionFactory.h"
#include "Subsystems/sessions/delegate/Ivra_DisplaySessionServices.h"
#include "Subsystems/sessions/delegate/Ivra_RDPConnectionMonitor.h"
#include "Subsystems/sessions/delegate/Ivra_RDPThumbnailGenerator.h"
#include "Subsystems/sessions/delegate/Ivra_ViewerPort.h"
#include "Subsystems/sessions/input/Ivra_RemoteInput.h"
#include "Subsystems/utility/Ivra_Thread.h"

struct sockaddr_in;
class DXGIDisplayManager;
class Ivra_DelegateController;
class Ivra_BitRateSteps;
class Ivra_VideoPipeline;
class Ivra_DelegateVideoSession;
class Ivra_DelegateViewerSession;
namespace Ivra::Utility {
class IvraClipboard;
}
namespace Ivra::Protocol::RDS {
class Ivra_PKIServiceDelegate;
class Ivra_RDPEncryptionSettings;
class Ivra_RDPConnection;
class Ivra_RDPHostConnection;
class Ivra_RDPClientConnection;
}  // namespace Ivra::Protocol::RDS

// The sides a viewer's virtual display may have (the encoder's limit, and a least size).
constexpr int64_t kMaxExtendDimension = 4096;
constexpr int64_t kMinExtendDimension = 64;
// The largest bit rate a wide stream is scaled up to.
constexpr int32_t kMaxScaledBitRate = 35000000;
// The ladder's rate for a stream this wide: scaled by width / 1920 above 1920 pixels, capped.
int32_t ScaleBitRateForWidth(int32_t bitRate, int32_t width);

class Ivra_MainAppConnectionDelegate : public Ivra::Protocol::RDS::Ivra_RDPConnectionDelegate,
                                       public Ivra_DisplaySessionServices,
                                       public Ivra::Sessions::Ivra_RemoteInputHost,
                                       public IvraRemoteDesktopLink {
public:
    using Connection = Ivra::Protocol::RDS::Ivra_RDPConnection;
    using HostConnection = Ivra::Protocol::RDS::Ivra_RDPHostConnection;
    using ClientConnection = Ivra::Protocol::RDS::Ivra_RDPClientConnection;

    // Every connection of the session is built with the ports, which outlive the delegate; a missing
    // port is refused here (see RequireConnectionPorts). The device sessions come from the factory (the
    // engine's); without one the session has no device session (no network stream, no virtual monitor).
    Ivra_MainAppConnectionDelegate(Ivra_DelegateController* controller,
                                   const Ivra::Protocol::RDS::Ivra_RDSConnectionPorts& ports,
                                   Ivra_DeviceSessionFactory* sessions = nullptr);
    ~Ivra_MainAppConnectionDelegate() override;
    Ivra_MainAppConnectionDelegate(const Ivra_MainAppConnectionDelegate&) = delete;
    Ivra_MainAppConnectionDelegate& operator=(const Ivra_MainAppConnectionDelegate&) = delete;
    // Deleting a delegate whose own threads (role swap, cursor, duplication) do not finish within the
    // shut-down bound keeps the whole object alive, with a log line, rather than free what they still use;
    // deleting it again once they have ended frees it.
    static void operator delete(Ivra_MainAppConnectionDelegate* delegate, std::destroying_delete_t);

    // Progress, analytics, connect with code.
    void ReportGenericAnalyticEvent(const std::wstring& eventText) override;
    void ReportCrossAccountPrompt(const std::wstring& peer) override;
    void SetClipboardSharingEnabled(bool on) override;
    void ReportAccessType(const std::wstring& peer, int accessMode, const std::wstring& attended) override;
    void ReportAccessMode(const std::wstring& peer, bool attended, bool granted, bool viewOnly) override;
    void ReportConnectionRequest(const std::wstring& peer, const std::wstring& status, const std::wstring& email,
                                 const std::wstring& peerAddress, uint64_t remoteDeviceId, uint64_t value) override;
    bool AuthorizeConnectWithCode(uint64_t remoteDeviceId, const std::string& email, const std::string& peerAddress,
                                  uint32_t& out) override;
    void HandleConnectWithCodeRequest(bool obfuscate, const std::string& accessCode, const std::string& email,
                                      const std::string& peerRoute, bool& accepted, bool& awaitingApproval,
                                      bool fileTransferOnly) override;
    void ConnectWithCodeResponseReceived(bool granted, bool attended, bool viewOnly, bool fileTransferOnly,
                                         bool displayListConnection) override;
    void ConnectWithCodeAwaitingAuthorization() override;
    bool GetObfuscateCwCEmail() override;
    void ConnectWithCodeCancelled() override;

    // Connection life.
    void ConnectionEnded() override;
    bool IsRDPAllowedByPolicy() override;
    void StreamStarted() override;
    void StreamStopped() override;
    void DesktopConnectSuccessful() override;
    void DesktopConnectionClosed() override;
    void DeviceConnected() override;
    void InstanceDisconnected(bool connectionEnding) override;
    void DisconnectInstance() override;
    void RequestBecomeClient(uint32_t displayId) override;

    // Capture and cursor.
    bool initDXGI() override;
    void StartDXGIUpdateThread() override;
    int StopDXGIDisplayStream() override;
    void StopDesktopDuplication(int wait) override;
    int StartCursorThread() override;
    bool StopCursorThread() override;

    // Connection monitor and key exchange.
    void StartConnectionMonitor() override;
    void RecordBytesReceived(uint64_t bytes) override;
    void RecordBytesSent(uint64_t bytes) override;
    void RecordLatency(uint64_t roundTripMs) override;
    int StopConnectionMonitor() override;
    void KeyExchangeCompleted() override;
    void ClientVerificationCompleted() override;
    uint32_t GetApplicationVersion() override { return 3091; }

    bool GenerateThumbnails() override;
    std::vector<Ivra::Protocol::RDS::IvraRDSDisplayListItem> GetThumbnails() override;
    std::string GetPublicToken() override;
    int GetCursorLocation(float& x, float& y, uint8_t& hidden) override;
    void GetCursorImage(uint32_t& hotSpotX, uint32_t& hotSpotY, uint32_t& width, uint32_t& height,
                        std::vector<uint8_t>& png) override;
    void UpdateCursorLocation(float x, float y, bool hidden) override;
    void UpdateCursorImage(const uint8_t* png, size_t length, uint32_t hotSpotX, uint32_t hotSpotY, uint32_t width,
                           uint32_t height) override;

    // Audio.
    bool IsAudioSharingEnabled() override;
    int GetAudioPlaybackOptions(uint8_t& sampleFormat, uint32_t& channels, uint32_t& sampleRate) override;
    bool SetAudioPlaybackOptions(uint8_t sampleFormat, uint32_t channels, uint32_t sampleRate) override;
    int GetAudioCaptureOptions(uint32_t& channels, uint32_t& sampleRate, uint32_t& bitsPerSample) override;
    bool SetAudioCaptureOptions(uint32_t channels, uint32_t sampleRate, uint32_t bitsPerSample) override;
    void StartAudioCapture() override;
    void StopAudioCapture() override;
    void StartAudioPlayback() override;
    void StopAudioPlayback() override;
    int AcceptAudioData(const uint8_t* bytes, size_t length) override;

    // Streaming and input.
    bool SetStreamingActive(int active) override;
    int ShowNotificationForRDPStarted() override;
    void DisplayListReceived(uint32_t count, const uint8_t* records, size_t length) override;
    void processIndividualTouchEvent(const uint8_t* payload, size_t length) override;
    void processIndividualKeyEvent(const uint8_t* payload, size_t length) override;
    void processIndividualRawKeyEvent(const uint8_t* payload, size_t length) override;
    void processIndividualStylusEvent(const uint8_t* payload, size_t length) override;
    bool GetBooleanFeatureFlag(const std::string& name, bool defaultValue) override;

    // Virtual display: a monitor of the viewer's size beside the desktop, made by the controller's
    // extend session (Ivra_DelegateController::createExtendInstance), captured as any monitor while the
    // viewer streams it, and unplugged when the connection ends or another one replaces it.
    bool HandleExtendRequest(uint32_t width, uint32_t height, uint32_t third, uint32_t parameter) override;
    bool HandleExtendModify(bool flag, const Ivra::Protocol::RDS::IvraRDSWords<6>& fields, uint32_t parameter) override;
    int GetVirtualDisplayWidth() override;
    int GetVirtualDisplayHeight() override;
    bool IsVirtualDisplayActive() override;
    bool IsVirtualDisplayMirroring() override;
    uint32_t ResolveDisplayId(const Ivra::Protocol::RDS::IvraRDSMirrorRequest& request) override;
    std::wstring GetMirroredDisplayDeviceName() override;
    void ForceMirror() override;
    void ForceExtend() override;
    bool HandleMirrorAddRequest(const Ivra::Protocol::RDS::IvraRDSMirrorRequest& request, uint32_t parameter,
                                bool reply) override;
    bool HandleMirrorMatchingResize(const Ivra::Protocol::RDS::IvraRDSMirrorResize& resize, uint32_t parameter) override;
    // A monitor of the desktop is duplicated (the virtual display's capture does not count).
    bool IsDXGIStreamRunning() override { return m_streaming.load() && !m_extendCapturing.load(); }
    uint32_t GetVirtualDisplayId() override { return 1001; }
    uint32_t GetVirtualDisplayTargetId() override;

    // Bit-rate ladder.
    void ResetBitRateSteps() override;
    bool IsAtLowestBitRate() override;
    bool IsAtHighestBitRate() override;
    void StepDownBitRate() override;
    void StepUpBitRate() override;

    void SecureDesktopShown() override;
    void ProtectedContentShown() override;
    void ClipboardDataTypesReceived(const IvraClipboardProto::IvraSupportedClipboardDataTypesResponse& r) override;
    void DisableClipboardSharing(const IvraClipboardProto::IvraDisableClipboardData& message) override;
    void ClipboardDataReceived(const IvraClipboardProto::IvraClipboardData& data) override;
    bool IsClipboardHandlerRegistered() override;
    void SendClipboardDataTypesResponse(const IvraClipboardProto::IvraSupportedClipboardDataTypesResponse& r) override;

    int handleDisplayFramePacket(uint32_t width, uint32_t height, uint32_t codec, const uint8_t* bytes, size_t length,
                                 uint32_t frameNumber) override;
    uint32_t GetSourceVideoWidth() override;
    uint32_t GetSourceVideoHeight() override;
    // The size of the last frame sent to the host connection.
    uint32_t GetEncodedVideoWidth();
    uint32_t GetEncodedVideoHeight();
    void ScreenOrientationChanged(int orientation) override;

    // Own operations ---------------------------------------------------------------------------------
    // The connection id, written before the connection starts (by the thread that accepts the next
    // viewer, while the threads of the previous connection may still read it as they end).
    void setConnectionId(const std::wstring& id);
    std::wstring connectionId() const;
    bool startHostConnection(bool relayed, Ivra::Protocol::RDS::Ivra_PKIServiceDelegate* pki, int socket, const sockaddr_in* peer);
    bool startHostConnectionChecked(bool relayed, Ivra::Protocol::RDS::Ivra_PKIServiceDelegate* pki, int socket, const sockaddr_in* peer);
    void closeConnection();
    void setConnectionScreenSize(int32_t width, int32_t height);
    bool hasHostConnection() { return getHostConnection() != nullptr; }
    bool hasClientConnection() { return getClientConnection() != nullptr; }
    // The connections as they are now: a reader keeps the one it got alive while it uses it (a new
    // session or a role swap only drops the delegate's own reference, and waits for the readers' ones).
    std::shared_ptr<HostConnection> getHostConnection() const;
    std::shared_ptr<ClientConnection> getClientConnection() const;
    std::shared_ptr<Connection> getCurrentConnection() const;
    IvraInstance* getInstance();
    Ivra_VideoPipeline* getVideoPipeline();

    // The device session's view of this connection.
    std::wstring remoteConnectionId() override { return connectionId(); }
    std::shared_ptr<HostConnection> remoteHostConnection() override { return getHostConnection(); }
    std::shared_ptr<Connection> remoteStreamConnection() override;
    Ivra::Video::Ivra_EncoderPipeline* remoteVideoPipeline() override;
    void setFrameRate(int32_t fps);
    void sendPacket(uint32_t type, uint32_t subtype, uint32_t parameter);
    // The same; false when nothing was sent (no connected connection, or the session stops).
    bool sendPacketChecked(uint32_t type, uint32_t subtype, uint32_t parameter);
    // One encoded frame of the pipeline, of the given size, for the host connection.
    void sendVideoData(const uint8_t* data, int32_t length, uint32_t codec, uint64_t captureTimeMs, int32_t width,
                       int32_t height);
    void restartStream();
    void stopStream();
    void updateCursorPosition(int32_t x, int32_t y, bool visible);
    // The pointer image as top-down BGRA; converted to the PNG the viewer fetches.
    bool SendCursorImageUpdate(const Ivra::Video::CursorImage& image, int32_t hotX, int32_t hotY);
    void applyAudioSharingSetting();
    void destroyConnections();
    // Takes the connection over (it is deleted with the session or by the next set-up).
    void setHostConnection(HostConnection* connection);
    int32_t getBitRate();
    void setBitRateSteps(Ivra_BitRateSteps* steps) { m_bitRateSteps = steps; }
    void sendCursorInfo();
    void setPointerHiddenByCapture(int32_t hidden) { m_pointerHiddenByCapture.store(hidden != 0); }
    // The process-wide flag: some session captures this machine's sound.
    static bool AudioCaptureActive();
    // The peer's application version text from the current connection's token verification; empty
    // without a connection. (Ivra_MainAppConnectionDelegate_rdp.cpp)
    std::wstring getRemoteApplicationVersion();

    // Viewer role -------------------------------------------------------------------------------------
    // Connects out as a viewer on a connected socket (or takes over one whose key exchange is done, with
    // a copy of its encryption settings). False when the connection could not be initialised or started.
    bool startClientConnection(int clientType, bool relayed, int64_t remoteDeviceId, const std::string& token,
                               Ivra::Protocol::RDS::Ivra_PKIServiceDelegate* pki, int socket,
                               const sockaddr_in* peer, const Ivra::Protocol::RDS::Ivra_RDPEncryptionSettings* settings,
                               bool continueExisting);
    // The usable size this viewer reports to the host (an extend request asks for a monitor of it); the
    // connection's own default while unset or not positive. Read by the next startClientConnection.
    void setViewerScreenSize(int32_t width, int32_t height) {
        m_viewerScreenWidth = width;
        m_viewerScreenHeight = height;
    }
    // Takes the connection over, as setHostConnection does.
    void setClientConnection(ClientConnection* connection,
                             const Ivra::Protocol::RDS::Ivra_RDPEncryptionSettings* settings);
    // Requests from the controller and the viewer window; each does nothing without the connection.
    void requestDisplayList();
    void selectDisplayToMirror(uint32_t displayId);
    void changeMirroredDisplay(uint32_t displayId);
    uint32_t getMirroredDisplay();
    void sendExtendModifyRequest();
    void sendSettingsChangeProto();
    void sendFitScreenChangeRequest();
    void sendNoFitScreenChangeRequest();
    void sendPointerEvent(uint32_t touchType, uint32_t buttonType, double x, double y, uint32_t tapCount,
                          uint8_t flags);
    void sendStylusEvent(uint32_t penPhase, uint32_t buttons, double x, double y, double pressure, double azimuth,
                         double tilt);
    void sendKeyEvent(uint8_t keyId, const std::string& text, uint8_t flags);
    // Deletes the viewer window with its decoding (never while a frame is handed to it).
    void destroyDecoder();
    // closeConnection on a thread of this delegate (for the viewer window, whose deletion it includes).
    void closeConnectionSoon();
    // The size of the stream the viewer window decodes, without waiting for a frame in hand: false while
    // nothing decodes.
    bool decodedStreamSize(int32_t& width, int32_t& height) const;
    // Whether the viewer window of the current stream exists (from the first frame to destroyDecoder).
    bool hasViewerWindow();
    // The frame size the viewer window decodes (0 x 0 while nothing decodes).
    void GetDecodedVideoSize(uint32_t& width, uint32_t& height);
    // Frames handed to the pipeline since the connection started.
    uint64_t framesReceived() const { return m_framesReceived.load(); }

    // The session manager's view of this session (Ivra_MainAppRDPSession passes its calls on).
    bool isConnectionActive();
    bool isConnected();
    bool startHostConnectionChecked(bool relayed, Ivra::Protocol::RDS::Ivra_PKIServiceDelegate* pki, int socket,
                                    const sockaddr_in& peer);
    bool startClientConnection(int clientType, bool relayed, int64_t remoteDeviceId, const std::string& token,
                               Ivra::Protocol::RDS::Ivra_PKIServiceDelegate* pki, int socket,
                               const sockaddr_in* peer);

    // Ivra_DisplaySessionServices.
    Ivra::Video::Ivra_VideoSession* createNetworkSession() override;
    void destroyInstance(IvraInstance* instance) override;
    Ivra::Video::Ivra_VideoProgram* videoProgram() override;
    void setInstancePaused(IvraInstance* instance, bool paused) override;
    bool peerSupportsCursorPackets() override;
    bool privacyModeRequested() override;
    int qualitySetting() override;
    bool sessionManagerExists() override { return m_controller != nullptr; }
    int numberOfHostConnections() override;

    // Ivra_RemoteInputHost.
    bool isStreaming() override { return m_streaming.load(); }
    std::recursive_mutex& inputLock() override { return m_inputLock; }
    bool displayManagerTarget(Ivra::Sessions::Ivra_InjectorSet& injectors,
                              Ivra::Sessions::Ivra_CaptureGeometry& capture) override;
    bool instanceTarget(Ivra::Sessions::Ivra_InjectorSet& injectors,
                        Ivra::Sessions::Ivra_VirtualDisplayView& display) override;
    Ivra::Input::mouse* controllerMouse() override { return m_mouse.get(); }
    Peer peer() override;
    bool cursorHidden() override { return m_cursorHidden.load(); }
    void sendCursorLocation() override;
    bool ctrlAltDelAllowed() override;

    // Connect with code, role swap ------------------------------------------------------------------
    // (Called by the controller on the GUI thread; each only forwards to the connection.)
    void resetConnectWithCodeState();
    // Viewer: the access code and the e-mail the next access-code packets carry, and the file-transfer
    // number (non-zero: file transfer only). Kept for a viewer connection made later.
    void setConnectWithCodeTexts(const std::string& accessCode, const std::string& email, int32_t number);
    // Host: the user's answer to an attended request; false (nothing done) without a host connection.
    bool respondToConnectWithCodeRequest(bool accept, bool viewOnly);
    // 0 when this is no connect-with-code connection, else 1 for a view-only grant, 2 for full control.
    int getConnectWithCodeAccessLevel();
    // The requester's e-mail as the host's user sees it when masking is on: "*****" before the first at
    // sign, when that sign is not the first character; else unchanged.
    static std::wstring MaskConnectWithCodeEmail(const std::wstring& email);
    // The role swap that RequestBecomeClient started has finished (for tests and tear-down).
    bool waitForRoleSwap(uint32_t ms);
    bool movedToPrimaryWhileLocked() const { return m_movedToPrimaryWhileLocked.load(); }

    // The effective monitor, the stop flags.
    int32_t effectiveMonitor() const { return m_effectiveMonitor.load(); }
    bool isStopping() const { return m_stopping.load(); }
    // The monitor list (tests give one of their own); the generator's otherwise.
    Ivra_RDPThumbnailGenerator& thumbnailGenerator() { return m_thumbnailGenerator; }
    Ivra_RDPConnectionMonitor& connectionMonitor() { return m_connectionMonitor; }

private:
    // Tests (tests/delegate_test_access.h) look at the display manager and the capture attempts, shorten
    // the pause between attempts and put their own display managers and viewer windows in.
    friend struct DelegateTestAccess;

    void dxgiUpdate();
    // The capture of one output (initDXGI's after it chose the monitor).
    bool startCapture(int32_t output, int32_t adapter);
    // The virtual display: its display while its session is active, the start of its capture, its end.
    IvraSessionDisplay* activeExtendDisplay();
    bool startExtendCapture();
    bool captureExtendArea();  // the capture of the virtual display's output, without the threads
    // The virtual display's capture again at once, on the monitor it shows now; true when not capturing.
    bool recaptureExtendDisplay();
    void endExtendDisplay();
    std::mutex m_extendLock;  // guards m_extendArea
    int32_t m_extendArea[4] = {0, 0, 0, 0};  // left, top, width, height on the desktop
    std::atomic<bool> m_extendCapturing{false};
    void cursorThreadLoop();
    bool isStopRequested() const { return m_stopping.load() || m_duplicationStop.load(); }
    void waitForDuplicationThread(uint32_t ms, const char* timeoutMessage);
    static void HandleCapturedAudio(const void* samples, size_t bytes, void* user);
    std::unique_ptr<DXGIDisplayManager> makeDisplayManager(const std::wstring& name, int32_t output, int32_t adapter);

    Ivra_DelegateController* m_controller;
    Ivra_DeviceSessionFactory* m_sessions;
    Ivra::Protocol::RDS::Ivra_RDSConnectionPorts m_ports;
    // The video ports of this delegate's network instances (made with the instance, ended with it).
    std::mutex m_videoSessionLock;
    std::map<IvraInstance*, std::unique_ptr<Ivra_DelegateVideoSession>> m_videoSessions;
    Ivra_RDPConnectionMonitor m_connectionMonitor;
    Ivra_RDPThumbnailGenerator m_thumbnailGenerator;
    audioplayer m_audio;
    // The session's connection in its role (host or viewer; the current one is the same object). Read as
    // snapshots under m_connectionLock, which is held for nothing else: a reader never holds it across a
    // call. destroyConnections drops the delegate's reference and deletes the connection once no reader
    // holds one any more.
    mutable std::mutex m_connectionLock;
    std::shared_ptr<Connection> m_currentConnection;
    std::shared_ptr<HostConnection> m_hostConnection;
    std::shared_ptr<ClientConnection> m_ClientConnection;
    // Deletes a connection no longer reachable from this delegate, on this thread, once the readers that
    // still hold it have let it go (bounded: one held longer is left behind, never freed under its reader).
    static void releaseConnection(std::shared_ptr<Connection> connection);
    // The delegate's references to a connection: the last one to go does not delete it but tells
    // releaseConnection, which deletes it on its own thread (never on a connection thread inside a call).
    struct ReleaseGate {
        std::mutex lock;
        std::condition_variable released;
        bool done = false;
    };
    struct Releaser {
        std::shared_ptr<ReleaseGate> gate;
        void operator()(Connection*) const;
    };
    template <class T>
    static std::shared_ptr<T> Adopt(T* connection) {
        if (!connection) return nullptr;
        return std::shared_ptr<T>(connection, Releaser{std::make_shared<ReleaseGate>()});
    }
    // Ends the threads the host role runs (duplication, cursor) before a new set-up: false when one of
    // them does not end within the shut-down bound.
    bool endHostThreadsForSetUp();
    mutable std::mutex m_connectionIdLock;
    std::wstring m_connectionId;  // under m_connectionIdLock
    std::atomic<int32_t> m_desiredMonitor{0};
    std::wstring m_mirroredDisplayName;
    std::atomic<int32_t> m_effectiveMonitor{0};
    // The session stops: nothing more is sent. The duplication stop only ends the watchdog thread.
    std::atomic<bool> m_stopping{false};
    // Stops the session and waits, bounded, for this object's threads: false when one is left behind.
    bool shutDown();
    void stopSessionForShutDown();  // the connections, audio, clipboard and monitor; once
    bool m_sessionStopped = false;
    bool m_shutDownDone = false;
    std::atomic<bool> m_duplicationStop{false};
    std::recursive_mutex m_captureLock, m_cursorLock, m_watchdogLock, m_inputLock;
    std::recursive_mutex m_setupLock;
    std::atomic<bool> m_streaming{false};
    std::unique_ptr<DXGIDisplayManager> m_displayManager;
    Ivra_BitRateSteps* m_bitRateSteps = nullptr;
    int32_t m_captureOrigin[2] = {0, 0};
    int32_t m_captureRect[4] = {0, 0, 0, 0};
    Ivra::Utility::Ivra_Thread m_duplicationThread{L"Desktop Duplication Thread", 0};
    Ivra::Utility::Ivra_Thread m_cursorThread{L"DXGI Cursor Thread", 0};
    std::atomic<bool> m_cursorThreadRun{false};
    std::mutex m_cursorStateLock;  // guards the cursor fields below
    int32_t m_lastCursorPos[2] = {-1, -1};
    int32_t m_pointerPos[2] = {-1, -1};  // latest pointer position from the capture (desktop coordinates)
    float m_cursorNorm[2] = {0, 0};
    std::atomic<bool> m_cursorHidden{false};
    std::vector<uint8_t> m_cursorPng;
    uint32_t m_cursorHotX = 0, m_cursorHotY = 0;
    std::atomic<bool> m_pointerHiddenByCapture{false};
    bool m_prevPointerHidden = true;
    bool m_firstCursorSent = false;
    int64_t m_lastCursorSendTime = 0;
    std::atomic<IvraInstance*> m_instance{nullptr};
    std::atomic<bool> m_destroyingInstance{false};
    std::unique_ptr<Ivra::Utility::IvraClipboard> m_clipboard;
    std::unique_ptr<Ivra::Input::mouse> m_mouse;
    std::unique_ptr<Ivra::Input::touch> m_touch;
    std::unique_ptr<Ivra::Input::stylus> m_pen;
    std::unique_ptr<Ivra::Sessions::Ivra_RemoteInput> m_input;
    int m_retryDelayMs = 500;  // the pause between capture attempts
    // Makes each display manager when set; the capturer of the named output otherwise.
    std::function<std::unique_ptr<DXGIDisplayManager>(const std::wstring& name, int32_t output, int32_t adapter)>
        m_displayManagerFactory;
    // The size of the last frame sent (the connection monitor's report of the stream's resolution).
    std::atomic<uint32_t> m_lastEncodedWidth{0}, m_lastEncodedHeight{0};
    void readSourceSize(uint32_t* width, uint32_t* height);
    std::atomic<uint32_t> m_lastSourceWidth{0}, m_lastSourceHeight{0};  // see readSourceSize
    std::atomic<int> m_captureAttempts{0};

    // Viewer role: the viewer window (made by the first frame through the controller's viewer factory), the
    // stream it was configured for and the host's last cursor image and position (given to a window made
    // after them), all
    // under m_decoderLock, which also serialises the window's deletion with the frames handed to it.
    std::mutex m_decoderLock;
    std::unique_ptr<Ivra_ViewerWindow> m_viewerWindow;
    int32_t m_streamWidth = 0, m_streamHeight = 0, m_streamCodec = 0;
    bool m_streamDecoding = false;
    bool m_noViewerFactoryLogged = false;
    Ivra_Bitmap m_peerCursorImage;
    uint32_t m_peerCursorHotX = 0, m_peerCursorHotY = 0, m_peerCursorSourceWidth = 0, m_peerCursorSourceHeight = 0;
    bool m_peerCursorPlaced = false, m_peerCursorHidden = false;
    double m_peerCursorX = 0, m_peerCursorY = 0;
    std::atomic<uint64_t> m_framesReceived{0};
    std::atomic<int32_t> m_viewerScreenWidth{0}, m_viewerScreenHeight{0};
    std::atomic<int32_t> m_decodedWidth{0}, m_decodedHeight{0};  // see decodedStreamSize
    // What the viewer windows send and ask (made with the delegate), and the thread that ends the session
    // when the user closes the window.
    std::unique_ptr<Ivra_DelegateViewerSession> m_viewerSession;
    Ivra::Utility::Ivra_Thread m_viewerCloseThread{L"Viewer Close Thread", 0};
    // Connect with code, role swap.
    void becomeClient(uint32_t displayId, bool relayed, int socket, sockaddr_in peer);
    bool monitorSwitchForLockedDesktop(int32_t desired);
    std::mutex m_cwcLock;  // guards the texts below
    std::string m_cwcText1, m_cwcText2;
    int32_t m_cwcNumber = 0;
    std::atomic<bool> m_movedToPrimaryWhileLocked{false};
    Ivra::Utility::Ivra_Thread m_roleSwapThread{L"Role Swap Thread", 0};
    // The host connection whose refused role swap was logged last (each connection's refusal is logged once).
    std::atomic<const HostConnection*> m_roleSwapRefusedFor{nullptr};
};
