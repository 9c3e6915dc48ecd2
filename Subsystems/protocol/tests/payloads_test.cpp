// The protobuf payloads, cross-checked with protoc --decode on the same bytes, and the handlers of the
// common packet families on a connection without a socket (what they build is recorded before the
// envelope).
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/protocol/tests/connection_support.h"
#include "Subsystems/protocol/tests/test_support.h"

#include "ClientSettings.pb.h"
#include "Clipboard.pb.h"
#include "FrameStats.pb.h"
#include "KMS.pb.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace Ivra::Protocol::RDS;
using rds_test::RecordingDelegate;
using rds_test::TestConnection;

namespace {

// protoc's text form of the bytes as the given message type.
std::string Decode(const std::string& file, const std::string& type, const std::vector<uint8_t>& bytes,
                   const std::string& folder) {
    const std::string in = folder + "/message.bin";
    {
        std::ofstream out(in, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    const std::string command = std::string(IVRA_PROTOC) + " --decode=" + type + " -I " + IVRA_PROTO_DIR + " " +
                                IVRA_PROTO_DIR + "/" + file + " < " + in + " 2>&1";
    std::string text;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) text.append(buffer, n);
        pclose(p);
    }
    return text;
}

// The header and body of a packet as the reader hands it over.
IvraRDPPacket Packet(uint32_t type, uint32_t subtype, const std::vector<uint8_t>& body, uint32_t parameter = 0) {
    IvraRDSPacketParts p;
    BuildPacketHeader(p.header, parameter, type, subtype);
    RDSBuffer whole = BuildBytesPacket(p.prefix, p.frame, p.header, body);
    IvraRDPPacket packet;
    packet.bytes.assign(whole.begin() + 32, whole.end());
    packet.messageLength = uint32_t(packet.bytes.size());
    packet.complete = true;
    return packet;
}

template <class M>
std::vector<uint8_t> Bytes(const M& m) {
    std::vector<uint8_t> out(m.ByteSizeLong());
    if (!out.empty()) m.SerializeToArray(out.data(), int(out.size()));
    return out;
}

class PayloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_host.SetDelegate(nullptr, &m_delegate);
        m_viewer.SetDelegate(nullptr, &m_delegate);
        m_host.recordBuilt = m_viewer.recordBuilt = true;
    }
    // type and subtype of each packet built so far.
    static std::vector<std::string> Kinds(TestConnection& c) {
        std::vector<std::string> out;
        for (const auto& b : c.Built()) {
            IvraRDSPacketHeader h;
            ParsePacketHeader(b.data() + 32, b.size() - 32, h);
            out.push_back(FourCCPairText(h.type, h.subtype));
        }
        return out;
    }

    rds_test::TempRoot m_root;
    RecordingDelegate m_delegate;
    rds_test::FakePorts m_ports;
    TestConnection m_host{true, L"Host", m_ports.Ports()};
    TestConnection m_viewer{false, L"Client", m_ports.Ports()};
};

}  // namespace

TEST_F(PayloadTest, SettingsProtoMatchesProtoc) {
    uint32_t askedTarget = 0;
    m_ports.display.displayConfig = [&](uint32_t target, IvraRDSDisplayScale& s) {
        askedTarget = target;
        s.maximum = 175;
        s.current = 125;
        s.recommended = 150;
        return true;
    };
    std::wstring askedName;
    m_ports.display.orientation = [&](const std::wstring& name) {
        askedName = name;
        return 1;
    };
    std::vector<uint8_t> bytes;
    m_host.buildSettingsProto(bytes);
    EXPECT_EQ(askedTarget, 3u);
    EXPECT_EQ(askedName, L"\\\\.\\DISPLAY2");
    EXPECT_EQ(Decode("ClientSettings.proto", "IvraClientSettingsProto", bytes, m_root.Dir()),
              "scaling_options {\n  scale_value: 100\n}\n"
              "scaling_options {\n  scale_value: 125\n  is_selected: true\n}\n"
              "scaling_options {\n  scale_value: 150\n  is_recommended: true\n}\n"
              "scaling_options {\n  scale_value: 175\n}\n"
              "screen_orientation: PORTRAIT\n");

    // No display information: no scaling option, and a landscape orientation that is still present.
    m_ports.display.displayConfig = nullptr;
    m_ports.display.orientation = nullptr;
    m_host.buildSettingsProto(bytes);
    EXPECT_EQ(Decode("ClientSettings.proto", "IvraClientSettingsProto", bytes, m_root.Dir()),
              "screen_orientation: LANDSCAPE\n");
    IvraClientSettingsProto parsed;
    ASSERT_TRUE(parsed.ParseFromArray(bytes.data(), int(bytes.size())));
    EXPECT_TRUE(parsed.has_screen_orientation());
    EXPECT_FALSE(parsed.has_is_mirrored());
}

TEST_F(PayloadTest, KMSAndFrameStatsMatchProtoc) {
    m_ports.display.rects = {{0, 0, 0, 1920, 1080}, {1, 1920, -200, 3840, 880}};
    std::vector<uint8_t> bytes;
    m_host.buildKMSStartResponseProto(bytes);
    EXPECT_EQ(Decode("KMS.proto", "IvraKMSProto.StartKMSSessionResponse", bytes, m_root.Dir()),
              "monitorID: 0\nmonitorID: 1\nleft: 0\nleft: 1920\nright: 1920\nright: 3840\n"
              "top: 0\ntop: -200\nbottom: 1080\nbottom: 880\n");
    EXPECT_EQ(bytes[0], 0x0a) << "field 1 packed";

    IvraFrameStatsProto::FrameStatsResponse stats;
    stats.set_averageframetime(31);
    stats.set_medianframetime(-2);
    EXPECT_EQ(Decode("FrameStats.proto", "IvraFrameStatsProto.FrameStatsResponse", Bytes(stats), m_root.Dir()),
              "averageFrameTime: 31\nmedianFrameTime: -2\n");

    IvraKMSProto::StartKMSSession start;
    start.set_connectionid(1);
    EXPECT_EQ(rds_test::ToHex(Bytes(start)), "0801");
    IvraClipboardProto::IvraSupportedClipboardDataTypesRequest request;
    request.add_data_type(IvraClipboardProto::TEXT);
    request.add_data_type(IvraClipboardProto::TEXT);
    EXPECT_EQ(rds_test::ToHex(Bytes(request)), "0a020000") << "packed enum list";
    EXPECT_EQ(Decode("Clipboard.proto", "IvraClipboardProto.IvraSupportedClipboardDataTypesRequest", Bytes(request),
                     m_root.Dir()),
              "data_type: TEXT\ndata_type: TEXT\n");
}

TEST_F(PayloadTest, ClipboardTypesRequestAnswers) {
    m_host.m_PeerSupportsClipboardSync = true;
    IvraClipboardProto::IvraSupportedClipboardDataTypesRequest twice;
    twice.add_data_type(IvraClipboardProto::TEXT);
    twice.add_data_type(IvraClipboardProto::TEXT);
    IvraClipboardProto::IvraSupportedClipboardDataTypesRequest other;
    other.add_data_type(IvraClipboardProto::IvraClipboardDataType(5));
    struct Case {
        const char* name;
        bool sharing;
        std::vector<uint8_t> body;
        int texts;
    } cases[] = {
        {"TEXT twice", true, Bytes(twice), 2},
        {"sharing off", false, Bytes(twice), 0},
        {"only other types", true, Bytes(other), 0},
        {"not a message", true, {0xff, 0xff, 0xff}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_host.m_ClipboardSharingEnabled = c.sharing;
        m_host.processPacket(Packet(IvraRDSClipboardType, IvraRDSClipboardRequestClipboardDataTypesSubtype, c.body));
        std::lock_guard<std::mutex> l(m_delegate.Mutex());
        ASSERT_FALSE(m_delegate.typeResponsesToSend.empty());
        EXPECT_EQ(m_delegate.typeResponsesToSend.back().data_type_size(), c.texts);
    }
}

TEST_F(PayloadTest, ClipboardSwitchAndReinitialize) {
    m_host.m_PeerSupportsClipboardSync = true;
    m_host.SetClipboardSharingEnabled(true);
    EXPECT_EQ(Kinds(m_host), (std::vector<std::string>{"clip:clpa", "clip:clpr"}));
    // A peer's reinitialize while our handler is registered: nothing; when it is not: our request.
    m_delegate.clipboardHandlerRegistered = true;
    m_host.processPacket(Packet(IvraRDSClipboardType, IvraRDPClipboardReinitalizeSubtype, {}));
    EXPECT_EQ(Kinds(m_host).size(), 2u);
    m_delegate.clipboardHandlerRegistered = false;
    m_host.processPacket(Packet(IvraRDSClipboardType, IvraRDPClipboardReinitalizeSubtype, {}));
    EXPECT_EQ(Kinds(m_host).back(), "clip:clpa");
    m_host.SetClipboardSharingEnabled(false);
    EXPECT_EQ(Kinds(m_host).back(), "clip:clpc");
    EXPECT_EQ(m_delegate.Count("DisableClipboardSharing"), 1);
    // Without the peer's clipboard feature no request goes out.
    m_viewer.m_ClipboardSharingEnabled = true;
    m_viewer.processPacket(Packet(IvraRDSFeatureListType, IvraRDSFeatureListSubtype, {}));
    EXPECT_EQ(Kinds(m_viewer), (std::vector<std::string>{"dflt:dfst"})) << "only the answering list";

    // The peer's clipboard data reaches ours only while sharing is on here and the policy allows it.
    IvraClipboardProto::IvraClipboardData data;
    data.set_data("copied text");
    const auto clpd = Packet(IvraRDSClipboardType, IvraRDSClipboardResponseClipboardDataSubtype, Bytes(data));
    m_host.processPacket(clpd);  // sharing is off
    m_host.m_ClipboardSharingEnabled = true;
    m_host.SetClipboardSyncDisabledByPolicy(true);
    m_host.processPacket(clpd);
    m_host.SetClipboardSyncDisabledByPolicy(false);
    m_host.processPacket(clpd);
    std::lock_guard<std::mutex> l(m_delegate.Mutex());
    ASSERT_EQ(m_delegate.clipboardData.size(), 1u);
    EXPECT_EQ(m_delegate.clipboardData[0].data(), "copied text");
}

TEST_F(PayloadTest, TokenRequestForms) {
    m_delegate.publicToken = "abc";
    std::vector<uint8_t> body(52, 0);
    PutBE32(body.data(), 2);
    PutBE32(body.data() + 4, 3);
    memcpy(body.data() + 8, "abc", 3);
    m_host.m_PeerVersion = 777;
    m_host.processPacket(Packet(IvraRDSClientTokenType, IvraRDSClientTokenVerificationSubtype, body));
    EXPECT_TRUE(m_host.m_PeerUsesShortToken) << "52 bytes";
    EXPECT_EQ(m_host.m_PeerVersion, 777u) << "format word 2 carries no version";
    EXPECT_TRUE(m_host.m_ClientVerified);
    const auto built = m_host.Built();
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].size(), 64u + 8u) << "the short confirmation";
    EXPECT_EQ(m_delegate.Count("ClientVerificationCompleted"), 1);

    // The viewer's side: a 12-byte confirmation carries the version, and the feature list follows.
    std::vector<uint8_t> ok(12, 0);
    PutBE32(ok.data(), 3);
    PutBE32(ok.data() + 4, 1);
    ok[8] = 3, ok[9] = 0, ok[10] = 9, ok[11] = 2;
    m_viewer.processPacket(Packet(IvraRDSClientTokenType, IvraRDSClientTokenVerificationSuccessSubtype, ok));
    EXPECT_EQ(m_viewer.m_PeerVersion, 30092u);
    EXPECT_EQ(Kinds(m_viewer), (std::vector<std::string>{"dflt:dfst"}));
}

TEST_F(PayloadTest, SendersThatSendNothingAndSettersThatRefuse) {
    m_viewer.sendRDPPacket(IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamFailureSubtype, 0);
    m_viewer.sendRDPPacket(IvraRDSUDPNegotiationType, IvraRDSUDPInformationSubtype, 0);
    m_viewer.sendRDPPacket(IvraRDSRemoteEventType, IvraRDSRemoteEventWrappedSubtype, 0);
    m_viewer.sendRDPPacket(IvraRDSAudioStreamType, IvraRDSAudioStreamDataSubtype, 0);
    m_viewer.sendRDPPacket(IvraRDSDisplayListType, IvraRDSDisplayListResponseSubtype, 0);  // no thumbnails
    EXPECT_TRUE(m_viewer.Built().empty());
    EXPECT_EQ(m_viewer.m_FrameCounter, 5u) << "each built header took a number";

    m_viewer.SetScreenSize(1280, 720);
    m_viewer.SetScreenSize(0, 1080);
    EXPECT_EQ(m_viewer.m_ScreenWidth, 1280);
    EXPECT_EQ(m_viewer.m_ScreenHeight, 720);
    m_viewer.SetConnectWithCodeInfo("1234", "", true);
    m_viewer.SetConnectWithCodeInfo("", "a@b.c", false);
    EXPECT_EQ(m_viewer.m_CwcAccessCode, "1234");
    EXPECT_EQ(m_viewer.m_CwcEmail, "a@b.c");
    EXPECT_FALSE(m_viewer.m_FileTransferOnly);
    int seen = -1;
    m_viewer.SetKMSStateCallback([&](uint8_t s) { seen = s; });
    m_viewer.SetKMSState(3);
    EXPECT_EQ(seen, 3);
}
