// The audio bodies: the start request and its reply, the head of a data packet and the stream-id bodies
// (stop, failure). The parsers take their fixed heads and nothing past them; what the builders make for
// any format, channel count, rate and sample bytes reads back as made.
#include "fuzz/rds_fuzz_support.h"

using namespace rds_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> exact = Exact(data, size);
    static const uint8_t kNothing = 0;
    const uint8_t* b = exact.empty() ? &kNothing : exact.data();

    IvraRDSAudioStartRequest request;
    if (ParseAudioStartRequest(b, size, request))
        RDS_FUZZ_CHECK(request.channels == GetBE32(b + 6) && request.sampleRate == GetBE32(b + 10));
    else
        RDS_FUZZ_CHECK(size < 14);
    IvraRDSAudioStartReply reply;
    RDS_FUZZ_CHECK(ParseAudioStartReply(b, size, reply) == (size >= 18));
    IvraRDSAudioDataHead head;
    if (ParseAudioDataHead(b, size, head)) {
        RDS_FUZZ_CHECK(size >= 16);
        // A consumer takes at most the bytes that are there, whatever the length word says.
        const uint64_t held = std::min<uint64_t>(head.length, size - 16);
        RDS_FUZZ_CHECK(16 + held <= size);
    }
    IvraRDSWords<2> ids;
    RDS_FUZZ_CHECK(ParseTwoWords(b, size, ids) == (size >= 8));

    Input in(data, size);
    const int bits = int(in.U32());
    const uint8_t format = AudioSampleFormatFromBits(bits);
    RDS_FUZZ_CHECK(format <= 2);
    const uint32_t channels = in.U32(), rate = in.U32(), streamId = in.U32();
    {
        Prepared p(IvraRDSAudioStreamType, IvraRDSAudioStartStreamSubtype);
        const RDSBuffer m = BuildAudioStartRequestPacket(p.prefix, p.frame, p.header, format, channels, rate);
        IvraRDSAudioStartRequest back;
        RDS_FUZZ_CHECK(ParseAudioStartRequest(p.Check(m, 14), 14, back));
        RDS_FUZZ_CHECK(back.version == 1 && back.sampleFormat == format && back.channels == channels &&
                       back.sampleRate == rate);
    }
    {
        Prepared p(IvraRDSAudioStreamType, IvraRDSAudioStartStreamSuccessSubtype);
        const RDSBuffer m = BuildAudioStartReplyPacket(p.prefix, p.frame, p.header, format, channels, rate);
        IvraRDSAudioStartReply back;
        RDS_FUZZ_CHECK(ParseAudioStartReply(p.Check(m, 18), 18, back));
        RDS_FUZZ_CHECK(back.version == 1 && back.sampleFormat == format && back.channels == channels &&
                       back.sampleRate == rate);
    }
    {
        Prepared p(IvraRDSAudioStreamType, IvraRDSAudioStopStreamSubtype);
        const RDSBuffer m = BuildStreamIdPacket(p.prefix, p.frame, p.header, streamId);
        IvraRDSWords<2> back;
        RDS_FUZZ_CHECK(ParseTwoWords(p.Check(m, 8), 8, back) && back[0] == 1 && back[1] == streamId);
    }
    {
        const std::vector<uint8_t> samples = in.Rest();
        Prepared p(IvraRDSAudioStreamType, IvraRDSAudioStreamDataSubtype);
        const RDSBuffer m = BuildAudioStreamDataPacket(p.prefix, p.frame, p.header,
                                                       samples.empty() ? nullptr : samples.data(), samples.size());
        const uint8_t* body = p.Check(m, 16 + samples.size());
        IvraRDSAudioDataHead back;
        RDS_FUZZ_CHECK(ParseAudioDataHead(body, 16 + samples.size(), back) && back.length == samples.size());
        RDS_FUZZ_CHECK(samples.empty() || memcmp(body + 16, samples.data(), samples.size()) == 0);
    }
    return 0;
}
