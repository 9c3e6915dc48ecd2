// Packets as the processing thread hands them to a role's handlers: the host behind its admission gate,
// in each of its states (not verified yet, token refused, connect with code before and after the grant,
// view only), and the viewer. So the handlers' own body walks are reached: wrapped input events, settings
// changes, display lists, extend and mirror requests, access codes, cursor images, audio, KMS, clipboard.
//
// Input: one state byte, then packets, each as big-endian type, subtype and parameter words, a flag byte,
// a u16 body length and that many body bytes; with bit 0 of the flag byte set a u64 follows the flag byte
// and is written as the header's body length instead of the true one. There is no socket and no session
// key: what a handler answers is built and then dropped unsent.
//
// Beyond crashes it checks the host's gate: no input, clipboard write or display change is handled while
// the viewer is unverified, before a connect-with-code grant, while view only or after a close, and no
// stream starts for an unverified, not yet granted or closed viewer.
#include "fuzz/rds_fuzz_support.h"

#include "Subsystems/protocol/tests/roles_support.h"

#include <memory>

using namespace rds_fuzz;

namespace {

constexpr int kMaxPackets = 16;

// State byte bits.
constexpr uint8_t kViewer = 1, kVerified = 2, kCrossAccount = 4, kGranted = 8, kViewOnly = 16, kMirror = 32;

class FuzzHost : public rds_test::TestHost {
public:
    using Ivra_RDPHostConnection::processPacket;
    using Ivra_RDPConnection::IsClosingLatched;
};

int CountOf(rds_test::RoleDelegate& d, std::initializer_list<const char*> names) {
    int n = 0;
    for (const char* name : names) n += d.Count(name);
    return n;
}
// What the gate must keep from an unverified, not yet granted, view-only or closed viewer.
int InputEvents(rds_test::RoleDelegate& d) {
    return CountOf(d, {"processIndividualTouchEvent", "processIndividualKeyEvent", "processIndividualRawKeyEvent",
                       "processIndividualStylusEvent"});
}
int Clipboard(rds_test::RoleDelegate& d) { return CountOf(d, {"ClipboardDataReceived"}); }
int DisplayChanges(rds_test::RoleDelegate& d) {
    return CountOf(d, {"HandleExtendRequest", "HandleExtendModify", "HandleMirrorAddRequest",
                       "HandleMirrorMatchingResize", "ForceMirror", "ForceExtend"});
}
// What an unverified, not yet granted or closed viewer must not get either (a view-only one may).
int Streams(rds_test::RoleDelegate& d) { return CountOf(d, {"initDXGI", "StartAudioCapture", "StreamStarted"}); }
class FuzzViewer : public rds_test::TestViewer {
public:
    using Ivra_RDPClientConnection::processPacket;
};

IvraRDPPacket Packet(Input& in) {
    const uint32_t type = in.U32(), subtype = in.U32(), parameter = in.U32();
    const uint8_t flags = in.U8();
    const uint64_t claim = (flags & 1) ? in.U64() : 0;
    const std::string body = in.Text(in.U16());
    IvraRDSPacketHeader h;
    BuildPacketHeader(h, parameter, type, subtype);
    h.bodyLength = (flags & 1) ? claim : uint32_t(body.size());
    IvraRDPPacket p;
    p.complete = true;
    // Exactly the header and the body on the heap, so that a read past the body is seen.
    p.bytes.resize(kRDSPacketHeaderSize + body.size());
    WritePacketHeader(p.bytes.data(), h);
    memcpy(p.bytes.data() + kRDSPacketHeaderSize, body.data(), body.size());
    p.messageLength = uint32_t(p.bytes.size());
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t state = in.U8();
    rds_test::RoleDelegate delegate;
    rds_test::FakePKI pki;
    std::unique_ptr<FuzzHost> host;
    std::unique_ptr<FuzzViewer> viewer;
    Ivra_RDPConnection* role;
    if (state & kViewer) {
        viewer = std::make_unique<FuzzViewer>();
        viewer->SetDelegate(&pki, &delegate);
        role = viewer.get();
    } else {
        host = std::make_unique<FuzzHost>();
        RDS_FUZZ_CHECK(host->Init(false, &pki, &delegate));
        role = host.get();
    }
    role->m_ClientVerified = (state & kVerified) != 0;
    role->m_CrossAccount = (state & kCrossAccount) != 0;
    role->m_AccessGranted = (state & kGranted) != 0;
    role->m_ViewOnly = (state & kViewOnly) != 0;
    role->m_MirrorMode = (state & kMirror) != 0;
    // As if the threads ran: a close then latches the gate as it does on a live connection.
    role->m_IsConnected = true;
    // The gate's decision, as the host latches it: connect with code and view only stay once seen.
    bool crossAccount = false, viewOnly = false;
    for (int i = 0; i < kMaxPackets && in.Left() >= 15; ++i) {
        const IvraRDPPacket p = Packet(in);
        if (!host) {
            viewer->processPacket(p);
            continue;
        }
        crossAccount = crossAccount || host->m_CrossAccount;
        viewOnly = viewOnly || host->m_ViewOnly;
        const bool unverified = !host->m_ClientVerified;
        const bool beforeGrant = crossAccount && !host->m_AccessGranted;
        const bool closed = host->IsClosingLatched();
        const bool sharing = host->m_ClipboardSharingEnabled && !host->IsClipboardSyncDisabledByPolicy();
        const int input = InputEvents(delegate), clipboard = Clipboard(delegate), changes = DisplayChanges(delegate),
                  streams = Streams(delegate);
        host->processPacket(p);
        const bool refused = unverified || beforeGrant || closed;
        if (refused || viewOnly) {
            RDS_FUZZ_CHECK(InputEvents(delegate) == input);
            RDS_FUZZ_CHECK(Clipboard(delegate) == clipboard);
            RDS_FUZZ_CHECK(DisplayChanges(delegate) == changes);
        }
        if (refused) RDS_FUZZ_CHECK(Streams(delegate) == streams);
        if (!sharing) RDS_FUZZ_CHECK(Clipboard(delegate) == clipboard);
    }
    return 0;
}
