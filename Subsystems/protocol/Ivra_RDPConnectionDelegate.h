// Everything a stream connection reports to the program and everything it needs from outside the
// protocol. The session manager implements it, one object per remote-desktop session; the connection
// holds a plain pointer and does not own it.
//
// Calls come from the connection's receive, processing and lag-check threads and from whatever thread
// sends (cursor, capture, audio, interface), possibly at the same time. The connection holds no lock of
// its own while it calls, except the send mutex around RecordBytesSent.
#pragma once

#include "Subsystems/protocol/Ivra_RDSProtocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace IvraClipboardProto {
class IvraClipboardData;
class IvraSupportedClipboardDataTypesResponse;
class IvraDisableClipboardData;
}  // namespace IvraClipboardProto

namespace Ivra::Protocol::RDS {

// The three words of a mirror request body (host order).
using IvraRDSMirrorRequest = IvraRDSWords<3>;
// A mirror-matching resize body: version, width, height (host order).
using IvraRDSMirrorResize = IvraRDSWords<3>;

class Ivra_RDPConnectionDelegate {
public:
    virtual ~Ivra_RDPConnectionDelegate() = default;

    // Progress, analytics and connect with code.
    virtual void ReportGenericAnalyticEvent(const std::wstring& eventText) = 0;
    virtual void ReportCrossAccountPrompt(const std::wstring& peer) = 0;
    virtual void SetClipboardSharingEnabled(bool on) = 0;
    // accessMode: 0 none, 1 full control, 2 view only; attended: "Attended" or "Unattended".
    virtual void ReportAccessType(const std::wstring& peer, int accessMode, const std::wstring& attended) = 0;
    virtual void ReportAccessMode(const std::wstring& peer, bool attended, bool granted, bool viewOnly) = 0;
    virtual void ReportConnectionRequest(const std::wstring& peer, const std::wstring& status,
                                         const std::wstring& email, const std::wstring& peerAddress,
                                         uint64_t remoteDeviceId, uint64_t value) = 0;
    virtual bool AuthorizeConnectWithCode(uint64_t remoteDeviceId, const std::string& email,
                                          const std::string& peerAddress, uint32_t& out) = 0;
    // peerRoute: the address the request came through (the socket's peer; for a relayed connection the
    // relay and the requester's device id), never text the peer sent with the code.
    virtual void HandleConnectWithCodeRequest(bool obfuscate, const std::string& accessCode,
                                              const std::string& email, const std::string& peerRoute,
                                              bool& accepted, bool& awaitingApproval, bool fileTransferOnly) = 0;
    virtual void ConnectWithCodeResponseReceived(bool granted, bool attended, bool viewOnly, bool fileTransferOnly,
                                                 bool displayListConnection) = 0;
    virtual void ConnectWithCodeAwaitingAuthorization() = 0;
    virtual bool GetObfuscateCwCEmail() = 0;
    virtual void ConnectWithCodeCancelled() = 0;

    // Connection life.
    virtual void ConnectionEnded() = 0;
    virtual bool IsRDPAllowedByPolicy() = 0;
    virtual void StreamStarted() = 0;
    virtual void StreamStopped() = 0;
    virtual void DesktopConnectSuccessful() = 0;
    virtual void DesktopConnectionClosed() = 0;
    virtual void DeviceConnected() = 0;
    virtual void InstanceDisconnected(bool flag) = 0;
    virtual void DisconnectInstance() = 0;
    virtual void RequestBecomeClient(uint32_t displayId) = 0;

    // Capture and cursor.
    virtual bool initDXGI() = 0;
    virtual void StartDXGIUpdateThread() = 0;
    virtual int StopDXGIDisplayStream() = 0;
    virtual void StopDesktopDuplication(int flag) = 0;
    virtual int StartCursorThread() = 0;
    virtual bool StopCursorThread() = 0;

    // Connection monitor and key exchange.
    virtual void StartConnectionMonitor() = 0;
    virtual void RecordBytesReceived(uint64_t bytes) = 0;
    virtual void RecordBytesSent(uint64_t bytes) = 0;
    virtual void RecordLatency(uint64_t roundTripMs) = 0;
    virtual int StopConnectionMonitor() = 0;
    virtual void KeyExchangeCompleted() = 0;
    virtual void ClientVerificationCompleted() = 0;
    virtual uint32_t GetApplicationVersion() = 0;

    // Display list, token, cursor.
    virtual bool GenerateThumbnails() = 0;
    virtual std::vector<IvraRDSDisplayListItem> GetThumbnails() = 0;
    virtual std::string GetPublicToken() = 0;
    // hidden is preset to 1 by the caller.
    virtual int GetCursorLocation(float& x, float& y, uint8_t& hidden) = 0;
    virtual void GetCursorImage(uint32_t& hotSpotX, uint32_t& hotSpotY, uint32_t& width, uint32_t& height,
                                std::vector<uint8_t>& png) = 0;
    virtual void UpdateCursorLocation(float x, float y, bool hidden) = 0;
    virtual void UpdateCursorImage(const uint8_t* png, size_t length, uint32_t hotSpotX, uint32_t hotSpotY,
                                   uint32_t width, uint32_t height) = 0;

    // Audio.
    virtual bool IsAudioSharingEnabled() = 0;
    virtual int GetAudioPlaybackOptions(uint8_t& sampleFormat, uint32_t& channels, uint32_t& sampleRate) = 0;
    virtual bool SetAudioPlaybackOptions(uint8_t sampleFormat, uint32_t channels, uint32_t sampleRate) = 0;
    virtual int GetAudioCaptureOptions(uint32_t& channels, uint32_t& sampleRate, uint32_t& bitsPerSample) = 0;
    virtual bool SetAudioCaptureOptions(uint32_t channels, uint32_t sampleRate, uint32_t bitsPerSample) = 0;
    virtual void StartAudioCapture() = 0;
    virtual void StopAudioCapture() = 0;
    virtual void StartAudioPlayback() = 0;
    virtual void StopAudioPlayback() = 0;
    virtual int AcceptAudioData(const uint8_t* bytes, size_t length) = 0;

    // Streaming and input.
    virtual bool SetStreamingActive(int active) = 0;
    virtual int ShowNotificationForRDPStarted() = 0;
    virtual void DisplayListReceived(uint32_t count, const uint8_t* records, size_t length) = 0;
    virtual void processIndividualTouchEvent(const uint8_t* payload, size_t length) = 0;
    // A key payload comes with the text block that follows it (46 bytes, then the block's L bytes).
    virtual void processIndividualKeyEvent(const uint8_t* payload, size_t length) = 0;
    virtual void processIndividualRawKeyEvent(const uint8_t* payload, size_t length) = 0;
    virtual void processIndividualStylusEvent(const uint8_t* payload, size_t length) = 0;
    virtual bool GetBooleanFeatureFlag(const std::string& name, bool defaultValue) = 0;

    // Virtual display.
    virtual bool HandleExtendRequest(uint32_t width, uint32_t height, uint32_t third, uint32_t parameter) = 0;
    virtual bool HandleExtendModify(bool flag, const IvraRDSWords<6>& fields, uint32_t parameter) = 0;
    virtual int GetVirtualDisplayWidth() = 0;
    virtual int GetVirtualDisplayHeight() = 0;
    virtual bool IsVirtualDisplayActive() = 0;
    virtual bool IsVirtualDisplayMirroring() = 0;
    virtual uint32_t ResolveDisplayId(const IvraRDSMirrorRequest& request) = 0;
    // The GDI device name of the mirrored display (up to 32 characters).
    virtual std::wstring GetMirroredDisplayDeviceName() = 0;
    virtual void ForceMirror() = 0;
    virtual void ForceExtend() = 0;
    virtual bool HandleMirrorAddRequest(const IvraRDSMirrorRequest& request, uint32_t parameter, bool reply) = 0;
    virtual bool HandleMirrorMatchingResize(const IvraRDSMirrorResize& resize, uint32_t parameter) = 0;
    virtual bool IsDXGIStreamRunning() = 0;
    virtual uint32_t GetVirtualDisplayId() = 0;
    virtual uint32_t GetVirtualDisplayTargetId() = 0;

    // Bit-rate ladder.
    virtual void ResetBitRateSteps() = 0;
    virtual bool IsAtLowestBitRate() = 0;
    virtual bool IsAtHighestBitRate() = 0;
    virtual void StepDownBitRate() = 0;
    virtual void StepUpBitRate() = 0;

    // Secure desktop, protected content, clipboard.
    virtual void SecureDesktopShown() = 0;
    virtual void ProtectedContentShown() = 0;
    virtual void ClipboardDataTypesReceived(const IvraClipboardProto::IvraSupportedClipboardDataTypesResponse& r) = 0;
    virtual void DisableClipboardSharing(const IvraClipboardProto::IvraDisableClipboardData& message) = 0;
    virtual void ClipboardDataReceived(const IvraClipboardProto::IvraClipboardData& data) = 0;
    virtual bool IsClipboardHandlerRegistered() = 0;
    virtual void SendClipboardDataTypesResponse(const IvraClipboardProto::IvraSupportedClipboardDataTypesResponse& r) = 0;

    // Video.
    virtual int handleDisplayFramePacket(uint32_t width, uint32_t height, uint32_t codec, const uint8_t* bytes,
                                         size_t length, uint32_t frameNumber) = 0;
    virtual uint32_t GetSourceVideoWidth() = 0;
    virtual uint32_t GetSourceVideoHeight() = 0;
    // orientation: a ScreenOrientation value of the settings message.
    virtual void ScreenOrientationChanged(int orientation) = 0;
};

}  // namespace Ivra::Protocol::RDS
