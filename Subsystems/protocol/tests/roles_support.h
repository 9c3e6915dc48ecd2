// The two real roles for tests and the end-to-end peer: a delegate that records what each role hands it
// (frames, cursor, audio, input, display requests) and answers from its fields, and thin subclasses that
// expose a few protected steps.
#pragma once

#include "Subsystems/protocol/Ivra_RDPClientConnection.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/protocol/Ivra_RDPHostConnection.h"
#include "Subsystems/protocol/tests/connection_support.h"

#include <deque>
#include <functional>
#include <thread>

namespace rds_test {

struct ReceivedFrame {
    uint32_t width = 0, height = 0, codec = 0, number = 0;
    std::vector<uint8_t> bytes;
};

class RoleDelegate : public RecordingDelegate {
public:
    // Answers.
    std::atomic<bool> dxgiStarts{true};
    std::atomic<bool> audioSharing{true};
    std::atomic<bool> dxgiRunning{false};
    std::atomic<bool> virtualActive{false};
    std::atomic<bool> virtualMirroring{false};
    std::atomic<bool> extendSucceeds{true};
    std::atomic<bool> authorize{true};
    std::atomic<bool> acceptCode{true};
    std::atomic<bool> awaitApproval{false};
    std::atomic<uint32_t> resolvedDisplay{0};
    size_t displayCount = 1;
    std::vector<uint8_t> thumbnail = std::vector<uint8_t>(37, 0xAB);

    // Records, under Mutex().
    std::vector<ReceivedFrame> frames;
    std::vector<std::vector<uint8_t>> audio;
    std::vector<std::vector<uint8_t>> touches, keys, rawKeys, styluses;
    std::vector<std::array<float, 3>> cursorLocations;
    std::vector<std::vector<uint8_t>> cursorImages;
    std::vector<uint32_t> displayListCounts;
    std::vector<std::array<uint32_t, 3>> extendRequests;
    std::vector<IvraRDSMirrorRequest> mirrorRequests;
    std::vector<int> streamingActive;
    std::vector<uint32_t> captureBits;
    std::string lastAccessCode, lastEmail;
    std::vector<bool> accessGrants;  // ConnectWithCodeResponseReceived: granted

    template <class T>
    void Push(std::vector<T>& v, T item, const char* name) {
        {
            std::lock_guard<std::mutex> l(Mutex());
            v.push_back(std::move(item));
        }
        Record(name);
    }

    bool initDXGI() override {
        Record("initDXGI");
        return dxgiStarts;
    }
    void StartDXGIUpdateThread() override { Record("StartDXGIUpdateThread"); }
    int StartCursorThread() override {
        Record("StartCursorThread");
        return 0;
    }
    bool IsAudioSharingEnabled() override { return audioSharing; }
    int GetAudioCaptureOptions(uint32_t& c, uint32_t& r, uint32_t& b) override {
        c = 2, r = 48000, b = 16;
        return 0;
    }
    int GetAudioPlaybackOptions(uint8_t& f, uint32_t& c, uint32_t& r) override {
        f = 1, c = 2, r = 48000;
        return 0;
    }
    bool SetAudioCaptureOptions(uint32_t, uint32_t, uint32_t bits) override {
        Push(captureBits, bits, "SetAudioCaptureOptions");
        return true;
    }
    bool SetAudioPlaybackOptions(uint8_t, uint32_t, uint32_t) override {
        Record("SetAudioPlaybackOptions");
        return true;
    }
    void StartAudioCapture() override { Record("StartAudioCapture"); }
    void StartAudioPlayback() override { Record("StartAudioPlayback"); }
    int AcceptAudioData(const uint8_t* b, size_t n) override {
        Push(audio, std::vector<uint8_t>(b, b + n), "AcceptAudioData");
        return 0;
    }
    bool SetStreamingActive(int active) override {
        Push(streamingActive, active, "SetStreamingActive");
        return true;
    }
    int ShowNotificationForRDPStarted() override {
        Record("ShowNotificationForRDPStarted");
        return 0;
    }
    bool GenerateThumbnails() override { return true; }
    std::vector<IvraRDSDisplayListItem> GetThumbnails() override {
        std::vector<IvraRDSDisplayListItem> items;
        for (size_t i = 0; i < displayCount; ++i)
            items.push_back({thumbnail.data(), uint32_t(thumbnail.size()), 1920, 1080});
        return items;
    }
    void DisplayListReceived(uint32_t count, const uint8_t*, size_t) override {
        Push(displayListCounts, count, "DisplayListReceived");
    }
    int handleDisplayFramePacket(uint32_t w, uint32_t h, uint32_t codec, const uint8_t* b, size_t n,
                                 uint32_t number) override {
        Push(frames, ReceivedFrame{w, h, codec, number, std::vector<uint8_t>(b, b + n)}, "handleDisplayFramePacket");
        return 0;
    }
    int GetCursorLocation(float& x, float& y, uint8_t& hidden) override {
        x = 12.5f, y = -3.25f, hidden = 0;
        return 0;
    }
    void GetCursorImage(uint32_t& hx, uint32_t& hy, uint32_t& w, uint32_t& h, std::vector<uint8_t>& png) override {
        hx = 1, hy = 2, w = 32, h = 32;
        png.assign(50, 0x89);
    }
    void UpdateCursorLocation(float x, float y, bool hidden) override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> l(Mutex());
            hook = onCursorLocation;
        }
        if (hook) hook();
        Push(cursorLocations, std::array<float, 3>{x, y, hidden ? 1.f : 0.f}, "UpdateCursorLocation");
    }
    void UpdateCursorImage(const uint8_t* png, size_t n, uint32_t, uint32_t, uint32_t, uint32_t) override {
        Push(cursorImages, std::vector<uint8_t>(png, png + n), "UpdateCursorImage");
    }
    void processIndividualTouchEvent(const uint8_t* p, size_t n) override {
        Push(touches, std::vector<uint8_t>(p, p + n), "processIndividualTouchEvent");
    }
    void processIndividualKeyEvent(const uint8_t* p, size_t n) override {
        Push(keys, std::vector<uint8_t>(p, p + n), "processIndividualKeyEvent");
    }
    void processIndividualRawKeyEvent(const uint8_t* p, size_t n) override {
        Push(rawKeys, std::vector<uint8_t>(p, p + n), "processIndividualRawKeyEvent");
    }
    void processIndividualStylusEvent(const uint8_t* p, size_t n) override {
        Push(styluses, std::vector<uint8_t>(p, p + n), "processIndividualStylusEvent");
    }
    // A slow answer (the check is a web request in the program).
    std::atomic<int> authorizeDelayMs{0};
    // Runs in ConnectionEnded (on the receive thread), after the call was recorded.
    std::function<void()> onConnectionEnded;
    // Runs before a cursor location is recorded (on the thread that handles it); set under Mutex().
    std::function<void()> onCursorLocation;
    bool AuthorizeConnectWithCode(uint64_t, const std::string&, const std::string&, uint32_t&) override {
        if (authorizeDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(authorizeDelayMs.load()));
        Record("AuthorizeConnectWithCode");
        return authorize;
    }
    void ConnectionEnded() override {
        Record("ConnectionEnded");
        if (onConnectionEnded) onConnectionEnded();
    }
    void HandleConnectWithCodeRequest(bool, const std::string& code, const std::string& email, const std::string&,
                                      bool& accepted, bool& awaiting, bool) override {
        {
            std::lock_guard<std::mutex> l(Mutex());
            lastAccessCode = code;
            lastEmail = email;
        }
        accepted = acceptCode;
        awaiting = awaitApproval;
        Record("HandleConnectWithCodeRequest");
    }
    void ConnectWithCodeResponseReceived(bool granted, bool, bool, bool, bool) override {
        Push(accessGrants, granted, "ConnectWithCodeResponseReceived");
    }
    bool HandleExtendRequest(uint32_t w, uint32_t h, uint32_t flags, uint32_t) override {
        Push(extendRequests, std::array<uint32_t, 3>{w, h, flags}, "HandleExtendRequest");
        return extendSucceeds;
    }
    bool HandleExtendModify(bool, const IvraRDSWords<6>&, uint32_t) override {
        Record("HandleExtendModify");
        return true;
    }
    bool IsVirtualDisplayActive() override { return virtualActive; }
    bool IsVirtualDisplayMirroring() override { return virtualMirroring; }
    bool IsDXGIStreamRunning() override { return dxgiRunning; }
    uint32_t ResolveDisplayId(const IvraRDSMirrorRequest&) override { return resolvedDisplay; }
    void ForceMirror() override { Record("ForceMirror"); }
    void ForceExtend() override { Record("ForceExtend"); }
    bool HandleMirrorAddRequest(const IvraRDSMirrorRequest& r, uint32_t, bool) override {
        Push(mirrorRequests, r, "HandleMirrorAddRequest");
        return true;
    }
    bool HandleMirrorMatchingResize(const IvraRDSMirrorResize&, uint32_t) override {
        Record("HandleMirrorMatchingResize");
        return true;
    }
};

class TestHost : public Ivra_RDPHostConnection {
public:
    explicit TestHost(const Ivra_RDSConnectionPorts& ports = rds_test::SharedPorts().Ports())
        : Ivra_RDPHostConnection(ports) {}
    ~TestHost() override { StopAndWaitForThreads(); }
    // Connect with code for this connection, whatever the accounts (set as the viewer's list arrives).
    bool forceCrossAccount = false;
    // Records each plaintext video chunk instead of sending it, when set.
    bool captureChunks = false;
    std::vector<std::vector<uint8_t>> chunks;
    const Ivra_RDPPublicKeyCrypto* keyObject = nullptr;
    // Every packet handed to SendPacketData, as built (before the envelope), when set.
    bool recordBuilt = false;
    std::mutex builtMutex;
    std::vector<RDSBuffer> built;
    // (type, subtype, parameter) of each built packet.
    std::vector<std::array<uint32_t, 3>> BuiltKinds() {
        std::lock_guard<std::mutex> l(builtMutex);
        std::vector<std::array<uint32_t, 3>> out;
        for (const RDSBuffer& b : built) {
            IvraRDSPacketHeader h;
            if (ParsePacketHeader(b.data() + 32, b.size() - 32, h)) out.push_back({h.type, h.subtype, h.parameter});
        }
        return out;
    }
    int CountBuilt(uint32_t type, uint32_t subtype) {
        int n = 0;
        for (const auto& k : BuiltKinds()) n += k[0] == type && k[1] == subtype;
        return n;
    }
    void SendRaw(uint32_t type, uint32_t subtype, const std::vector<uint8_t>& body, uint32_t parameter = 0) {
        IvraRDSPacketParts p;
        buildRDPPacketHeader(type, subtype, parameter, p);
        SendPacketData(BuildBytesPacket(p.prefix, p.frame, p.header, body));
    }

    // The parameter of the last marker (a timing-frame packet: any peer may send one, and it changes
    // nothing) that the host handled; what the peer sent before it is handled by then too.
    std::atomic<uint32_t> handledMarker{0};

    using Ivra_RDPHostConnection::ProcessSettingsChangeRequest;
    using Ivra_RDPHostConnection::ProcessDisplayExtendAdd;
    using Ivra_RDPHostConnection::ProcessDisplayMirrorAdd;
    using Ivra_RDPHostConnection::ProcessSettingsChangeProto;

protected:
    void processPacket(const IvraRDPPacket& packet) override {
        Ivra_RDPHostConnection::processPacket(packet);
        IvraRDSPacketHeader h;
        if (ParsePacketHeader(packet.bytes.data(), packet.bytes.size(), h) && h.type == IvraRDSTimingType &&
            h.subtype == IvraRDSTimingFrameSubtype && h.parameter != 0)
            handledMarker = h.parameter;
    }
    void SendPacketData(RDSBuffer&& packet) override {
        if (recordBuilt) {
            std::lock_guard<std::mutex> l(builtMutex);
            built.push_back(packet);
        }
        Ivra_RDPHostConnection::SendPacketData(std::move(packet));
    }
    void ProcessFeatures(const uint8_t* body, size_t length) override {
        if (forceCrossAccount) m_CrossAccount = true;
        Ivra_RDPHostConnection::ProcessFeatures(body, length);
    }
    bool QueueVideoChunk(const Ivra_RDPPlainPiece* pieces, size_t count, size_t length) override {
        if (!captureChunks) return Ivra_RDPHostConnection::QueueVideoChunk(pieces, count, length);
        std::vector<uint8_t> chunk;
        for (size_t i = 0; i < count; ++i) chunk.insert(chunk.end(), pieces[i].data, pieces[i].data + pieces[i].length);
        if (chunk.size() != length) return false;
        chunks.push_back(std::move(chunk));
        return true;
    }
    const Ivra_RDPPublicKeyCrypto& PublicKeyObject() const override {
        return keyObject ? *keyObject : Ivra_RDPHostConnection::PublicKeyObject();
    }
};

class TestViewer : public Ivra_RDPClientConnection {
public:
    explicit TestViewer(const Ivra_RDSConnectionPorts& ports = rds_test::SharedPorts().Ports())
        : Ivra_RDPClientConnection(ports) {}
    ~TestViewer() override { StopAndWaitForThreads(); }
    // When set, the viewer never sends its token.
    std::atomic<bool> withholdToken{false};
    void sendRDPPacket(uint32_t type, uint32_t subtype, uint32_t parameter) override {
        if (withholdToken && type == IvraRDSClientTokenType && subtype == IvraRDSClientTokenVerificationSubtype) return;
        Ivra_RDPClientConnection::sendRDPPacket(type, subtype, parameter);
    }
    // When set, the host's prompt for a code is answered with this access-code V2 body instead.
    std::vector<uint8_t> promptAnswer;
    void ProcessCrossAcountPacket(const Header& h, const uint8_t* body, size_t length) override {
        if (h.subtype == IvraRDSCrossAccountPromptSubtype && !promptAnswer.empty()) {
            SendRaw(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessCodeSubtypeV2, promptAnswer);
            return;
        }
        Ivra_RDPClientConnection::ProcessCrossAcountPacket(h, body, length);
    }
    // A packet of any type with a body, past the send families (as a hostile or newer peer could).
    void SendRaw(uint32_t type, uint32_t subtype, const std::vector<uint8_t>& body, uint32_t parameter = 0) {
        IvraRDSPacketParts p;
        buildRDPPacketHeader(type, subtype, parameter, p);
        SendPacketData(BuildBytesPacket(p.prefix, p.frame, p.header, body));
    }
    // When set, the viewer handles nothing the host sends: a guest that only talks, so that no answer of
    // its own follows what a test sends.
    std::atomic<bool> deaf{false};

protected:
    void processPacket(const IvraRDPPacket& packet) override {
        if (!deaf) Ivra_RDPClientConnection::processPacket(packet);
    }
};

}  // namespace rds_test
