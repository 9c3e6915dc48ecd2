// The display bodies made of big-endian words: the display list (items of five words and a JPEG each), the
// extend and mirror requests and replies, the stream start and its reply, and the timing body. The word
// parsers take exactly their heads; a display list is walked the way a viewer must (every item's image
// length checked against what is left), and what the builders make for any values reads back as made.
#include "fuzz/rds_fuzz_support.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"

using namespace rds_fuzz;

namespace {

template <size_t N, typename Parse>
void Words(const uint8_t* b, size_t size, Parse parse) {
    IvraRDSWords<N> w;
    const bool ok = parse(b, size, w);
    RDS_FUZZ_CHECK(ok == (size >= N * 4));
    for (size_t i = 0; ok && i < N; ++i) RDS_FUZZ_CHECK(w[i] == GetBE32(b + 4 * i));
}

// The items of a display-list body; false when an item does not fit what is left.
bool WalkDisplayList(const uint8_t* b, size_t size, std::vector<IvraRDSWords<5>>& items) {
    IvraRDSWords<2> head;
    if (!ParseTwoWords(b, size, head)) return false;
    size_t at = 8;
    for (uint32_t i = 0; i < head[1]; ++i) {
        IvraRDSWords<5> item;
        if (!ParseFiveWords(b + at, size - at, item)) return false;
        at += 20;
        if (item[4] > size - at) return false;
        at += item[4];
        items.push_back(item);
    }
    return at == size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> exact = Exact(data, size);
    static const uint8_t kNothing = 0;
    const uint8_t* b = exact.empty() ? &kNothing : exact.data();

    Words<2>(b, size, ParseTwoWords);
    Words<3>(b, size, ParseThreeWords);
    Words<4>(b, size, ParseFourWords);
    Words<5>(b, size, ParseFiveWords);
    Words<6>(b, size, ParseSixWords);
    Words<7>(b, size, ParseSevenWords);
    std::vector<IvraRDSWords<5>> peerItems;
    WalkDisplayList(b, size, peerItems);

    Input in(data, size);
    // A display list of up to eight items, their images cut from the input.
    {
        const size_t count = in.U8() % 9;
        std::vector<std::string> images(count);
        std::vector<IvraRDSDisplayListItem> items(count);
        for (size_t i = 0; i < count; ++i) {
            items[i].width = in.U32();
            items[i].height = in.U32();
            images[i] = in.Text(in.U16() % 4096);
            items[i].image = reinterpret_cast<const uint8_t*>(images[i].data());
            items[i].imageLength = uint32_t(images[i].size());
        }
        size_t n = 8;
        for (const auto& s : images) n += 20 + s.size();
        Prepared p(IvraRDSDisplayListType, IvraRDSDisplayListResponseSubtype);
        const RDSBuffer m = BuildDisplayListPacket(p.prefix, p.frame, p.header, items.data(), count);
        const uint8_t* body = p.Check(m, n);
        std::vector<IvraRDSWords<5>> back;
        RDS_FUZZ_CHECK(WalkDisplayList(body, n, back) && back.size() == count);
        size_t at = 8;
        for (size_t i = 0; i < count; ++i) {
            RDS_FUZZ_CHECK(back[i][0] == 1 && back[i][1] == i && back[i][2] == items[i].width &&
                           back[i][3] == items[i].height && back[i][4] == images[i].size());
            at += 20;
            RDS_FUZZ_CHECK(images[i].empty() || memcmp(body + at, images[i].data(), images[i].size()) == 0);
            at += images[i].size();
        }
    }
    const uint32_t a = in.U32(), c = in.U32(), d = in.U32();
    {
        Prepared p(IvraRDSDisplayExtendType, IvraRDSDisplayExtendSuccessSubtype);
        const RDSBuffer m = BuildExtendSuccessPacket(p.prefix, p.frame, p.header, a, c, d);
        const uint8_t* body = p.Check(m, 96);
        RDS_FUZZ_CHECK(GetBE32(body) == 1 && GetBE32(body + 4) == a && GetBE32(body + 8) == kRDSVirtualDisplayId &&
                       GetBE32(body + 12) == 4);
        for (int r = 0; r < 4; ++r) {
            IvraRDSWords<5> res;
            RDS_FUZZ_CHECK(ParseFiveWords(body + 16 + 20 * r, 20, res) && res[0] == 1 && res[1] == 20 && res[4] == 0);
            if (r == 0) RDS_FUZZ_CHECK(res[2] == c && res[3] == d);
            else RDS_FUZZ_CHECK(res[2] % 16 == 0 && res[3] % 16 == 0);
        }
    }
    {
        Prepared p(IvraRDSDisplayExtendType, IvraRDSDisplayExtendAddSubtype);
        const int width = int(c), height = int(d);
        const RDSBuffer m = BuildExtendAddPacket(p.prefix, p.frame, p.header, rds_test::SharedPorts().platform, width, height);
        IvraRDSWords<6> back;
        RDS_FUZZ_CHECK(ParseSixWords(p.Check(m, 24), 24, back) && back[0] == 1 && back[1] == 1 && back[2] == 20);
        if (width > 0 && height > 0) RDS_FUZZ_CHECK(back[3] == c && back[4] == d);
    }
    {
        Prepared p(IvraRDSDisplayExtendType, IvraRDSDisplayExtendModifySubtype);
        const RDSBuffer m = BuildExtendModifyPacket(p.prefix, p.frame, p.header, rds_test::SharedPorts().platform, a, int(c), int(d));
        IvraRDSWords<7> back;
        RDS_FUZZ_CHECK(ParseSevenWords(p.Check(m, 28), 28, back) && back[0] == 1 && back[1] == a);
    }
    {
        Prepared p(IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorAddRequest);
        const RDSBuffer m = BuildMirrorRequestPacket(p.prefix, p.frame, p.header, a, c, d);
        IvraRDSWords<3> back;
        RDS_FUZZ_CHECK(ParseThreeWords(p.Check(m, 12), 12, back) && back[0] == a && back[1] == c && back[2] == d);
    }
    {
        Prepared p(IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorSuccessSubtype);
        const RDSBuffer m = BuildMirrorSuccessPacket(p.prefix, p.frame, p.header, a, c, d);
        IvraRDSWords<4> back;
        RDS_FUZZ_CHECK(ParseFourWords(p.Check(m, 16), 16, back) && back[0] == 1 && back[1] == a && back[2] == c &&
                       back[3] == d);
    }
    {
        Prepared p(IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamSubtype);
        const RDSBuffer m = BuildStreamStartPacket(p.prefix, p.frame, p.header, rds_test::SharedPorts().platform, a);
        IvraRDSWords<6> back;
        RDS_FUZZ_CHECK(ParseSixWords(p.Check(m, 24), 24, back) && back[0] == 2 && back[1] == a);
    }
    {
        Prepared p(IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamSuccessSubtype);
        const RDSBuffer m = BuildStreamStartSuccessPacket(p.prefix, p.frame, p.header, a);
        IvraRDSWords<3> back;
        RDS_FUZZ_CHECK(ParseThreeWords(p.Check(m, 12), 12, back) && back[0] == 1 && back[1] == a && back[2] == 0);
    }
    {
        const uint64_t clock = in.U64(), latency = in.U64();
        Prepared p(IvraRDSTimingType, IvraRDSTimingRequestSubtype);
        const RDSBuffer m = BuildTimingPacket(p.prefix, p.frame, p.header, clock, latency);
        const uint8_t* body = p.Check(m, 20);
        RDS_FUZZ_CHECK(GetBE32(body) == 2 && GetBE64(body + 4) == clock && GetBE64(body + 12) == latency);
    }
    return 0;
}
