// The viewer role of one stream-protocol connection: the side that shows a remote desktop and sends the
// local input back.
//
// Once the host accepted its token it asks for what its client type wants (the display list, an extended
// display, or keyboard-and-mouse sharing), asks for the stream and audio, and hands every frame, cursor
// update, audio block, display list and monitor layout to the delegate, which owns decoding and drawing.
// Every count and length the host sends is checked against the received body before it is used.
#pragma once

#include "Subsystems/protocol/Ivra_RDPConnection.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Ivra::Protocol::RDS {

// One monitor of the host from a keyboard-and-mouse-sharing response.
struct IvraRDSKMSMonitor {
    int32_t id = 0, left = 0, top = 0, right = 0, bottom = 0;
};

class Ivra_RDPClientConnection : public Ivra_RDPConnection {
public:
    static constexpr size_t kVideoHeaderSize = 56;

    explicit Ivra_RDPClientConnection(const Ivra_RDSConnectionPorts& ports);
    ~Ivra_RDPClientConnection() override;

    bool StartConnection(int socket, const sockaddr_in* peerAddress, bool continueExisting) override;
    void SetScreenSize(int32_t width, int32_t height) override;
    bool IsHost() override { return false; }

    virtual bool Init(uint32_t clientType, bool relayed, uint64_t remoteDeviceId, const std::string& token,
                      Ivra_PKIServiceDelegate* pki, Ivra_RDPConnectionDelegate* delegate);
    virtual void RequestStartStream(uint32_t displayId);
    virtual void ChangeMirroredDisplay(uint32_t displayId);
    virtual void RequestSettingsChangeSetting3On();
    virtual void RequestSettingsChangeSetting3Off();
    virtual void RequestDisplayExtend();
    virtual void RequestDisplayList();
    virtual void RequestConnectWithCode();
    virtual void sendSingleTouchEvent(uint32_t touchType, uint32_t buttonType, double x, double y, uint32_t tapCount,
                                      uint8_t flags);
    virtual void sendSingleStylusEvent(uint32_t penPhase, uint32_t buttons, double x, double y, double pressure,
                                       double azimuth, double tilt);
    virtual void sendSingleKeyEvent(uint8_t specialKeyId, std::string textBytes, uint8_t flags);

    // Frames received by every viewer connection of the process; the first frame is number 1.
    static uint32_t ReceivedFrameCount();

    std::atomic<uint32_t> m_ConnectDuration{0};
    std::atomic<uint32_t> m_ClientType{0};
    std::atomic<bool> m_MultipleDisplays{false};
    std::atomic<uint8_t> m_ScreenOrientation{0};
    std::atomic<bool> m_HasKMSMonitors{false};
    // Guards m_KMSMonitors and m_KMSBounds (the session's keyboard-and-mouse sharing reads them).
    std::mutex m_KMSMonitorsMutex;
    std::vector<IvraRDSKMSMonitor> m_KMSMonitors;
    std::array<int32_t, 4> m_KMSBounds{};
    IvraRDSMirrorRequest m_MirrorAddRequest{};

protected:
    void SendDisplayMirrorPacket(IvraRDSPacketParts& p) override;
    void ProcessDisplayStreamPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessDisplayListPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessAudioStreamPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessCrossAcountPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessDisplayExtendPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessSettingsPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessSecureDesktopPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessProtectedContentPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessKMSStartPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessClientTokenVerificationResponse(const Header& h, const uint8_t* body, size_t length) override;

    virtual void ProcessCursorLocation(const uint8_t* body, size_t length);
    virtual void ProcessCursorImage(const uint8_t* body, size_t length);
    virtual void ProcessDisplayStartStreamSuccess(const uint8_t* body, size_t length);
    virtual void ProcessDisplayStartStreamFailure();
    virtual void ProcessDisplayFrame(const uint8_t* body, size_t length);
    virtual void ProcessDisplayListResponse(const uint8_t* body, size_t length);
    virtual void ProcessAudioStartStreamSuccess(const uint8_t* body, size_t length);
    virtual void ProcessAudioStartStreamFailure();
    virtual void ProcessAudioStreamData(const uint8_t* body, size_t length);
    virtual void ProcessCrossAccountPrompt();
    virtual void ProcessCrossAccountAccessResponse(const uint8_t* body, size_t length);
    virtual void ProcessCrossAccountAwaitingAuthorization();
    virtual void ProcessDisplayExtendSuccess(const uint8_t* body, size_t length);
};

}  // namespace Ivra::Protocol::RDS
