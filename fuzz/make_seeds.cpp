// Writes the seed corpora of the stream-protocol fuzz targets: valid messages and bodies made by the
// protocol's own builders, in each target's input form. Run at build time: ivra_fuzz_seeds <folder>
// creates <folder>/<target>/<name> files.
#include "Platform/random/random.h"
#include "Platform/random/tests/random_test_access.h"
#include "Subsystems/protocol/Ivra_RDPCrypto.h"
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/Ivra_RDSFeatures.h"
#include "Subsystems/protocol/Ivra_RDSProtocol.h"

#include "ClientSettings.pb.h"
#include "Clipboard.pb.h"
#include "FrameStats.pb.h"
#include "KMS.pb.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace Ivra::Protocol::RDS;
using Bytes = std::vector<uint8_t>;

namespace {

std::filesystem::path g_root;
bool g_ok = true;

void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
    const auto folder = g_root / target;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
        fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
        g_ok = false;
    }
}

// A message as a connection builds it: prefix, frame block, header, body.
struct Msg {
    RDSPrefix prefix{};
    IvraRDSFrameBlock frame;
    IvraRDSPacketHeader header;
    Msg(uint32_t type, uint32_t subtype, uint32_t number) {
        frame.messageNumber = number;
        BuildPacketHeader(header, 0, type, subtype);
    }
};
Bytes Body(const RDSBuffer& m) { return m.size() >= kRDSMessageOverhead ? Bytes(m.begin() + kRDSMessageOverhead, m.end()) : Bytes{}; }

void PutChunk(Bytes& out, const uint8_t* p, size_t n) {
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
    out.insert(out.end(), p, p + n);
}
// One frame's plaintext of a message cut into pieces: prefix, frame block, payload.
Bytes FramePlain(uint32_t number, uint32_t messageLength, const uint8_t* payload, size_t n, bool extension) {
    Bytes f(32, 0);
    PutBE32(f.data() + 16, uint32_t(n));
    PutBE32(f.data() + 20, messageLength);
    PutBE32(f.data() + 24, number);
    PutBE32(f.data() + 28, extension ? 1 : 0);
    if (extension) f.insert(f.end(), 16, 0);
    f.insert(f.end(), payload, payload + n);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    uint32_t counter = 0;
    Platform::random::RandomTestAccess::SetSource([&counter](void* buffer, size_t size) {
        auto* p = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < size; ++i) p[i] = uint8_t(counter++ * 131u + 7u);
        return true;
    });

    uint32_t number = 1;
    std::vector<std::pair<std::string, RDSBuffer>> messages;
    auto add = [&](const std::string& name, RDSBuffer m) { messages.emplace_back(name, std::move(m)); };
    {
        Msg m(IvraRDSClientTokenType, IvraRDSClientTokenVerificationSubtype, number++);
        add("token_request", BuildTokenRequestPacket(m.prefix, m.frame, m.header, "0123456789abcdef0123456789abcdef", 3091));
    }
    {
        Msg m(IvraRDSClientTokenType, IvraRDSClientTokenVerificationSuccessSubtype, number++);
        add("token_success", BuildTokenSuccessPacket(m.prefix, m.frame, m.header, 3091));
    }
    {
        Msg m(IvraRDSClientTokenType, IvraRDSClientTokenVerificationSuccessSubtype, number++);
        add("token_success_short", BuildTokenSuccessShortPacket(m.prefix, m.frame, m.header));
    }
    {
        Msg m(IvraRDSAudioStreamType, IvraRDSAudioStartStreamSubtype, number++);
        add("audio_start", BuildAudioStartRequestPacket(m.prefix, m.frame, m.header, 1, 2, 48000));
    }
    {
        Msg m(IvraRDSAudioStreamType, IvraRDSAudioStartStreamSuccessSubtype, number++);
        add("audio_start_reply", BuildAudioStartReplyPacket(m.prefix, m.frame, m.header, 2, 2, 44100));
    }
    {
        Msg m(IvraRDSAudioStreamType, IvraRDSAudioStopStreamSubtype, number++);
        add("audio_stop", BuildStreamIdPacket(m.prefix, m.frame, m.header, 3));
    }
    {
        const Bytes samples(96, 0x11);
        Msg m(IvraRDSAudioStreamType, IvraRDSAudioStreamDataSubtype, number++);
        add("audio_data", BuildAudioStreamDataPacket(m.prefix, m.frame, m.header, samples.data(), samples.size()));
    }
    {
        Msg m(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessCodeSubtype, number++);
        add("access_code", BuildAccessCodePacket(m.prefix, m.frame, m.header, "123456", "someone@example.org", true));
    }
    {
        Msg m(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessCodeSubtypeV2, number++);
        add("access_code_v2",
            BuildAccessCodeV2Packet(m.prefix, m.frame, m.header, "654321", "other@example.org", false, true));
    }
    {
        Msg m(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessResponseSubtype, number++);
        add("access_response", BuildAccessResponsePacket(m.prefix, m.frame, m.header, true, true));
    }
    {
        Msg m(IvraRDSCrossAccountType, IvraRDSCrossAccountPromptSubtype, number++);
        add("prompt", BuildPromptPacket(m.prefix, m.frame, m.header));
    }
    {
        Msg m(IvraRDSDisplayStreamType, IvraRDSCursorLocationSubtype, number++);
        add("cursor_location", BuildCursorLocationPacket(m.prefix, m.frame, m.header, 1, 10.5f, 20.25f, false));
    }
    {
        const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D};
        Msg m(IvraRDSDisplayStreamType, IvraRDSCursorImageSubtype, number++);
        add("cursor_image", BuildCursorImagePacket(m.prefix, m.frame, m.header, 1, 3, 4, 1920, 1080, png.data(), png.size()));
    }
    {
        const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 0xFF, 0xD9};
        IvraRDSDisplayListItem items[2] = {{jpeg.data(), uint32_t(jpeg.size()), 1920, 1080},
                                           {jpeg.data(), uint32_t(jpeg.size()), 1280, 1024}};
        Msg m(IvraRDSDisplayListType, IvraRDSDisplayListResponseSubtype, number++);
        add("display_list", BuildDisplayListPacket(m.prefix, m.frame, m.header, items, 2));
    }
    {
        Msg m(IvraRDSDisplayExtendType, IvraRDSDisplayExtendSuccessSubtype, number++);
        add("extend_success", BuildExtendSuccessPacket(m.prefix, m.frame, m.header, IvraRDSDisplayExtendAddSubtype, 2560, 1600));
    }
    {
        Msg m(IvraRDSDisplayExtendType, IvraRDSDisplayExtendAddSubtype, number++);
        add("extend_add", BuildExtendAddPacket(m.prefix, m.frame, m.header, rds_test::SharedPorts().platform, 1920, 1200));
    }
    {
        Msg m(IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorSuccessSubtype, number++);
        add("mirror_success", BuildMirrorSuccessPacket(m.prefix, m.frame, m.header, IvraRDSDisplayMirrorAddRequest, 1, 2));
    }
    {
        Msg m(IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamSuccessSubtype, number++);
        add("stream_start_success", BuildStreamStartSuccessPacket(m.prefix, m.frame, m.header, kRDSVirtualDisplayId));
    }
    {
        Msg m(IvraRDSTimingType, IvraRDSTimingRequestSubtype, number++);
        add("timing", BuildTimingPacket(m.prefix, m.frame, m.header, 123456789, 17));
    }
    {
        Msg m(IvraRDSRemoteEventType, IvraRDSRemoteEventWrappedSubtype, number++);
        add("touch", BuildTouchEventPacket(m.prefix, m.frame, m.header, 1, 0, 0.25, 0.75, 1, 0));
    }
    {
        const std::string text("h\0i\0", 4);
        Msg m(IvraRDSRemoteEventType, IvraRDSRemoteEventWrappedSubtype, number++);
        add("key_text", BuildKeyEventPacket(m.prefix, m.frame, m.header, 0, text, 1));
    }
    {
        Msg m(IvraRDSRemoteEventType, IvraRDSRemoteEventWrappedSubtype, number++);
        add("stylus", BuildStylusEventPacket(m.prefix, m.frame, m.header, 2, 1, 0.5, 0.5, 0.8, 1.0, 0.3));
    }

    // Which body families each parser target starts from.
    auto family = [](const std::string& name) -> std::string {
        if (name.rfind("token", 0) == 0) return "fuzz_rds_token";
        if (name.rfind("audio", 0) == 0) return "fuzz_rds_audio";
        if (name.rfind("access", 0) == 0 || name == "prompt") return "fuzz_rds_access_code";
        if (name.rfind("cursor", 0) == 0) return "fuzz_rds_cursor";
        if (name == "touch" || name == "key_text" || name == "stylus") return "fuzz_rds_input_events";
        return "fuzz_rds_display";
    };
    Bytes all;
    for (const auto& [name, m] : messages) {
        if (m.empty()) {
            fprintf(stderr, "builder of %s gave nothing\n", name.c_str());
            g_ok = false;
            continue;
        }
        Write(family(name), name, Body(m));
        // The reader: the message alone as one frame.
        Bytes one;
        PutChunk(one, m.data(), m.size());
        Write("fuzz_rds_reader", name, one);
        PutChunk(all, m.data(), m.size());
        // The header target: prefix, frame block and header.
        if (name == "token_request" || name == "cursor_location" || name == "display_list")
            Write("fuzz_rds_header", name, Bytes(m.begin(), m.begin() + kRDSMessageOverhead));
    }
    Write("fuzz_rds_reader", "every_message", all);
    {
        // The handlers: each message given to the verified host and to the viewer, and a few messages to
        // the host in the gate's other states (state byte as the dispatch target reads it).
        auto dispatch = [](uint8_t state, const RDSBuffer& m) {
            IvraRDSPacketHeader h;
            const uint8_t* header = m.data() + kRDSPrefixSize + kRDSFrameBlockSize;
            ParsePacketHeader(header, kRDSPacketHeaderSize, h);
            Bytes seed{state};
            for (const uint32_t w : {h.type, h.subtype, h.parameter}) {
                uint8_t b[4];
                PutBE32(b, w);
                seed.insert(seed.end(), b, b + 4);
            }
            seed.push_back(0);
            PutChunk(seed, m.data() + kRDSMessageOverhead, m.size() - kRDSMessageOverhead);
            return seed;
        };
        const uint8_t verifiedHost = 2, viewer = 1, waitingForCode = 2 | 4, viewOnly = 2 | 16, unverified = 0;
        for (const auto& [name, m] : messages) {
            if (m.size() < kRDSMessageOverhead) continue;
            Write("fuzz_rds_dispatch", "host_" + name, dispatch(verifiedHost, m));
            Write("fuzz_rds_dispatch", "viewer_" + name, dispatch(viewer, m));
            if (name.rfind("access_code", 0) == 0) Write("fuzz_rds_dispatch", "code_" + name, dispatch(waitingForCode, m));
            if (name == "touch") Write("fuzz_rds_dispatch", "view_only_touch", dispatch(viewOnly, m));
            if (name == "token_request") Write("fuzz_rds_dispatch", "unverified_token", dispatch(unverified, m));
        }
    }
    {
        // The same message with its length block given in the input (honest here).
        const RDSBuffer& m = messages[0].second;
        Bytes piece(8);
        PutBE32(piece.data(), RDPCipherLength(uint32_t(m.size())));
        PutBE32(piece.data() + 4, uint32_t(m.size()));
        piece.insert(piece.end(), m.begin(), m.end());
        Bytes out{uint8_t(0x80 | (piece.size() >> 8)), uint8_t(piece.size())};
        out.insert(out.end(), piece.begin(), piece.end());
        Write("fuzz_rds_reader", "length_block_given", out);
    }
    {
        // A display list cut into three frames with a timing message between them, the last piece behind an
        // extension block.
        const RDSBuffer& list = messages[13].second;
        const RDSBuffer& timing = messages[18].second;
        const uint8_t* msg = list.data() + kRDSPrefixSize + kRDSFrameBlockSize;
        const size_t length = list.size() - kRDSPrefixSize - kRDSFrameBlockSize;
        const size_t a = length / 3, b = length / 3;
        Bytes out;
        Bytes f = FramePlain(40, uint32_t(length), msg, a, false);
        PutChunk(out, f.data(), f.size());
        PutChunk(out, timing.data(), timing.size());
        f = FramePlain(40, uint32_t(length), msg + a, b, false);
        PutChunk(out, f.data(), f.size());
        f = FramePlain(40, uint32_t(length), msg + a + b, length - a - b, true);
        PutChunk(out, f.data(), f.size());
        Write("fuzz_rds_reader", "split_display_list", out);
    }

    // The key block: a whole key text (mode 0), and an inner envelope of a 32-byte key (mode 2), which the
    // target seals and wraps in a key text.
    {
        const std::string text = "{\"magic\":\"ivra\",\"key\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"}";
        Bytes seed{0};
        seed.insert(seed.end(), text.begin(), text.end());
        Write("fuzz_rds_key_block", "key_text", seed);
        Bytes inner{2, 0, 0, 0, 0, 48, 0, 0, 0, 32};
        for (int i = 0; i < 32; ++i) inner.push_back(uint8_t(i * 7));
        Write("fuzz_rds_key_block", "inner_envelope", inner);
        Bytes escaped = inner;
        escaped[1] = 1;
        Write("fuzz_rds_key_block", "inner_envelope_escaped", escaped);
        Bytes lengths{1, 0, 0, 0, 80, 0, 0, 0, 70};
        lengths.insert(lengths.end(), text.begin(), text.end());
        Write("fuzz_rds_key_block", "length_block", lengths);
    }

    // The public-key peer's opening: the pre-header, a signature length and signature, a key block.
    {
        const std::vector<uint8_t> hash(32, 0x42);
        Ivra_RDPCrypto crypto;
        crypto.SetPasswordHash(hash.data(), hash.size());
        std::array<uint8_t, kRDPKeyBlockSize> block{};
        if (!crypto.GenerateAESEncryptKey(block)) {
            fprintf(stderr, "key block not made\n");
            g_ok = false;
        }
        for (const uint64_t id : {uint64_t(0x10), uint64_t(0x1E), uint64_t(0x1F), uint64_t(0)}) {
            Bytes seed(kPKIPreHeaderSize);
            const uint32_t signatureLength = 71;
            Ivra_RDPEncryptionSettings::BuildPKIPreHeader(seed.data(),
                                                          uint32_t(kPKIPreHeaderSize + 4 + signatureLength + block.size()), id);
            uint8_t len[4];
            PutLE32(len, signatureLength);
            seed.insert(seed.end(), len, len + 4);
            Bytes signature(signatureLength, 0x30);
            seed.insert(seed.end(), signature.begin(), signature.end());
            seed.insert(seed.end(), block.begin(), block.end());
            char name[32];
            snprintf(name, sizeof(name), "peer_%llx", static_cast<unsigned long long>(id));
            Write("fuzz_rds_pki_preheader", name, seed);
        }
        Write("fuzz_rds_pki_preheader", "password_peer", Bytes(block.begin(), block.end()));
    }
    // A feature list of three entries in its wire layout.
    {
        const uint32_t entries[][2] = {{IvraFeatureSupportsExtend, 1}, {IvraFeatureClientType, 3},
                                       {IvraFeatureSupportsKMS, 1}};
        Bytes list(12);
        PutBE32(list.data(), 1);
        PutBE32(list.data() + 4, 12);
        PutBE32(list.data() + 8, 3);
        for (const auto& e : entries) {
            uint8_t w[16];
            PutBE32(w, 1);
            PutBE32(w + 4, 16);
            PutBE32(w + 8, e[0]);
            PutBE32(w + 12, e[1]);
            list.insert(list.end(), w, w + 16);
        }
        Write("fuzz_rds_features", "three_entries", list);
    }

    // The protobuf payloads, each after the byte that selects its message.
    {
        auto proto = [](const std::string& name, uint8_t selector, const google::protobuf::MessageLite& m) {
            std::string bytes;
            m.SerializeToString(&bytes);
            Bytes seed{selector};
            seed.insert(seed.end(), bytes.begin(), bytes.end());
            Write("fuzz_rds_proto", name, seed);
        };
        IvraClipboardProto::IvraClipboardData clip;
        clip.set_data_type(IvraClipboardProto::TEXT);
        clip.set_data("clipboard text");
        proto("clipboard_data", 0, clip);
        IvraClipboardProto::IvraSupportedClipboardDataTypesRequest types;
        types.add_data_type(IvraClipboardProto::TEXT);
        proto("clipboard_types", 1, types);
        IvraFrameStatsProto::FrameStatsResponse stats;
        stats.set_averageframetime(16);
        stats.set_medianframetime(15);
        proto("frame_stats", 4, stats);
        IvraKMSProto::StartKMSSession start;
        start.set_connectionid(1);
        proto("kms_start", 5, start);
        IvraKMSProto::StartKMSSessionResponse monitors;
        for (int i = 0; i < 2; ++i) {
            monitors.add_monitorid(i);
            monitors.add_left(i * 1920);
            monitors.add_top(0);
            monitors.add_right(i * 1920 + 1920);
            monitors.add_bottom(1080);
        }
        proto("kms_monitors", 6, monitors);
        IvraClientSettingsProto settings;
        auto* scale = settings.add_scaling_options();
        scale->set_scale_value(125);
        scale->set_is_selected(true);
        auto* res = settings.add_resolution_options();
        res->set_width(1920);
        res->set_height(1080);
        settings.set_is_mirrored(true);
        settings.set_mirrored_screen(1);
        settings.set_screen_orientation(IvraClientSettingsProto::PORTRAIT);
        proto("client_settings", 8, settings);
    }
    Platform::random::RandomTestAccess::SetSource({});
    return g_ok ? 0 : 1;
}
