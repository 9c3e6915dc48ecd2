// The host role of one stream-protocol connection: the side that shows its own desktop to a viewer.
//
// It reads the viewer's device id before the key exchange, answers the viewer's display-list, extend,
// mirror, stream, audio, settings and keyboard-and-mouse-sharing requests, runs the host half of connect
// with code, hands the viewer's input to the program, and sends the encoded video and the audio. Capture,
// encoders, the virtual display and input injection are the delegate's.
//
// Admission: one gate in the dispatch decides what a peer may have handled. Before its token is verified
// only the token, latency, connection-control and feature packets pass; after a failed token nothing does;
// a connect-with-code peer gets nothing beyond that (and its access code and display-list request) until
// access was granted; a view-only peer's input, keyboard-and-mouse sharing, clipboard writes, display
// creation, display changes and display removal are dropped. Only a full-control viewer of this
// account may ask the host to swap roles (to become the viewer of its peer). Each refused kind of packet
// is logged once per connection.
#pragma once

#include "Subsystems/protocol/Ivra_RDPConnection.h"
#include "Subsystems/protocol/Ivra_RDPVideoSendPipeline.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

namespace Ivra::Protocol::RDS {

class Ivra_RDPHostConnection : public Ivra_RDPConnection {
public:
    // Payload bytes of one video chunk, and frame bytes that fit the first chunk after the two headers.
    static constexpr size_t kVideoChunkPayload = 4096;
    static constexpr size_t kVideoHeaderSize = 56;
    static constexpr size_t kVideoTrailerSize = 16;
    static constexpr size_t kVideoFirstChunkFrameBytes = kVideoChunkPayload - kRDSPacketHeaderSize - kVideoHeaderSize;
    // Bytes of the largest video chunk's envelope.
    static constexpr size_t kVideoEnvelopeMax =
        RDPEnvelopeLength(uint32_t(kRDSPrefixSize + kRDSFrameBlockSize + kVideoChunkPayload));

    explicit Ivra_RDPHostConnection(const Ivra_RDSConnectionPorts& ports);
    ~Ivra_RDPHostConnection() override;

    bool StartConnection(int socket, const sockaddr_in* peerAddress, bool continueExisting) override;
    void CloseConnection() override;
    bool IsHost() override { return true; }
    void ResendKMSStartResponse() override;

    virtual bool Init(bool relayed, Ivra_PKIServiceDelegate* pki, Ivra_RDPConnectionDelegate* delegate);
    // One encoded frame of width x height pixels.
    virtual void SendVideoData(const uint8_t* data, uint64_t size, uint32_t codec, uint64_t captureTimeMs,
                               uint32_t width, uint32_t height);
    virtual bool SendAudioStreamData(const uint8_t* bytes, size_t length);
    virtual void RespondToAttendedAccessRequest(bool grant, bool viewOnly);
    virtual void RestartStream();

    // How far the peer of this connection is admitted. Read from the latched admission decision, so a
    // close or a reset of the live connect-with-code flags never widens it.
    enum class PeerAccess {
        None,               // not verified, token refused, closing, or connect with code not granted yet
        FileTransferOnly,   // connect with code, granted for file transfer only
        ViewOnly,           // granted view only
        FullControlByCode,  // connect with code (another account), granted full control
        SameAccount,        // a verified viewer of this account with full control
    };
    PeerAccess GetPeerAccess() const;

    // The ELF hash of the System V ABI over the bytes.
    static uint32_t ElfHash(const uint8_t* bytes, size_t length);
    // The 56-byte video header in front of a frame.
    static void BuildVideoHeader(uint8_t out[kVideoHeaderSize], uint32_t displayId, uint32_t width, uint32_t height,
                                 uint64_t captureTimeMs, uint32_t codec, const uint8_t* frame, uint64_t frameSize);

    // Set by the session manager.
    std::atomic<bool> m_DesktopSwitchPending{false};
    std::atomic<bool> m_StartedAsSystemAtBoot{false};
    // The user's session is locked (capture keeps to the primary monitor meanwhile).
    std::atomic<bool> m_SessionLocked{false};

    // State, as the session manager and the tests read it.
    std::atomic<uint64_t> m_StreamStartTime{0};
    std::atomic<uint32_t> m_DeferredDisplayListParameter{0};
    std::atomic<uint32_t> m_DisplayStreamType{1};
    std::atomic<bool> m_AudioRequested{false};
    std::atomic<bool> m_FitScreen{false};
    std::atomic<bool> m_DisplayRequestSeen{false};
    std::atomic<bool> m_SuppressStartedNotice{false};
    IvraRDSWords<6> m_ExtendRequest{};
    IvraRDSMirrorRequest m_MirrorRequest{};

protected:
    void processPacket(const IvraRDPPacket& packet) override;
    // Whether the gate lets this packet through to the handlers (logs a refusal once per kind).
    virtual bool AdmitPacket(uint32_t type, uint32_t subtype);

    void SendDisplayMirrorPacket(IvraRDSPacketParts& p) override;
    void SendProtectedContentPacket(IvraRDSPacketParts& p) override;
    void SendDisplayStreamPacket(IvraRDSPacketParts& p) override;

    void ProcessClientTokenVerificationRequest(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessDisplayStreamPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessDisplayListPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessAudioStreamPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessCrossAcountPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessRemoteEventPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessDisplayExtendPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessSettingsPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessDisplayMirrorPacket(const Header& h, const uint8_t* body, size_t length) override;
    void ProcessKMSStartPacket(const Header& h, const uint8_t* body, size_t length) override;

    virtual void ProcessDisplayStartStream(const uint8_t* body, size_t length, uint32_t parameter);
    virtual void ProcessDisplayStopStream(const uint8_t* body, size_t length, uint32_t parameter);
    virtual void ProcessDisplayStartStreamExtend(const uint8_t* body, size_t length, uint32_t parameter);
    virtual void ProcessDisplayStartStreamMirror(const uint8_t* body, size_t length, uint32_t parameter);
    virtual void ProcessDisplayListRequest(uint32_t parameter);
    virtual void ProcessAudioStartStream(const uint8_t* body, size_t length, uint32_t parameter);
    virtual void ProcessAudioStopStream();
    virtual void ProcessCrossAccountAccessCode(const uint8_t* body, size_t length);
    virtual void ProcessCrossAccountAccessCodeV2(const uint8_t* body, size_t length);
    virtual void ProcessRemoteEventWrapped(const uint8_t* body, size_t length);
    virtual void processWrappedEvent(const uint8_t* record, size_t length);
    virtual void ProcessDisplayExtendAdd(const uint8_t* body, size_t length, uint32_t parameter);
    virtual void ProcessDisplayExtendModify(const uint8_t* body, size_t length, uint32_t parameter);
    virtual void ProcessDisplayExtendDestroy();
    virtual void ProcessDisplayExtendResolutionList(uint32_t parameter);
    virtual void ProcessSettingsChangeRequest(const uint8_t* body, size_t length);
    virtual void ProcessSettingsChangeProto(const uint8_t* body, size_t length);
    virtual void ProcessDisplayMirrorAdd(const uint8_t* body, size_t length, uint32_t parameter);
    virtual void ProcessKMSStartRequest();
    virtual void ProcessKMSStopRequest();
    virtual void ProcessDisplayMirrorDestroy();
    virtual void ProcessDisplayMirrorSuccess();
    virtual void ProcessDisplayMirrorFailure();
    virtual void ProcessMirrorMatchingResize(const uint8_t* body, size_t length, uint32_t parameter);
    virtual bool StartDisplayStream(uint32_t displayId, uint32_t type);
    virtual void SendDeferredDisplayMirrorSuccess(IvraRDSPacketParts& p);
    virtual void SendProtectedContentShown(IvraRDSPacketParts& p);
    // One video chunk whose plaintext is given in pieces (length bytes in all): encrypted from where the
    // pieces lie into the frame's batch of envelopes. False when it could not be encrypted or a full
    // batch could not be written.
    virtual bool QueueVideoChunk(const Ivra_RDPPlainPiece* pieces, size_t count, size_t length);
    // Hands the batch to the video send thread and, at the frame's end, waits until the frame's batches
    // are all written; false when not all of them went out.
    virtual bool FlushVideoChunks(bool frameEnd);

private:
    void HandleAccessCode(bool v2, bool obfuscate, bool fileTransferOnly, const std::string& accessCode,
                          const std::string& email);
    void ReconcileDisplayMode();
    void CreateVirtualDisplay();
    void AddMirror();
    void SwapMirrorIfSourceIs(uint32_t id);

    std::atomic<bool> m_TokenRejected{false};
    // The admission decision of this connection, latched: once a peer is connect with code or view only
    // it stays so until the next start, whatever later clears the live flags (a close, a reset).
    std::atomic<bool> m_GateCrossAccount{false};
    std::atomic<bool> m_GateViewOnly{false};
    std::atomic<bool> m_GateFileTransferOnly{false};

    // Envelopes of video chunks waiting to be written together: at most kVideoBatchChunks, so that other
    // packets still find their way between the batches of a large frame, and so that the send of one batch
    // overlaps the sealing of the next (on the pipeline's thread). One frame at a time fills them. Declared
    // last: the pipeline's thread, which writes through this connection, ends first.
    static constexpr size_t kVideoBatchChunks = 8;
    std::mutex m_VideoMutex;
    uint8_t* m_VideoBatch = nullptr;
    size_t m_VideoBatchUsed = 0;
    size_t m_VideoBatchChunks = 0;
    std::atomic<int> m_VideoSendError{0};  // errno of the last failed batch write
    bool WriteVideoBatch(const uint8_t* bytes, size_t length);
    Ivra_RDPVideoSendPipeline m_VideoSend{
        kVideoBatchChunks * kVideoEnvelopeMax,
        [this](const uint8_t* bytes, size_t length) { return WriteVideoBatch(bytes, length); }};
};

}  // namespace Ivra::Protocol::RDS
