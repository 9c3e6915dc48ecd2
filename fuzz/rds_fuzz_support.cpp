#include "fuzz/rds_fuzz_support.h"

namespace rds_fuzz {

namespace {

// Every fixed-head parser over the bytes; each must accept exactly the bodies that hold its head.
void ParseAll(const uint8_t* b, size_t n) {
    IvraRDSAudioStartRequest a1;
    IvraRDSAudioStartReply a2;
    IvraRDSAudioDataHead a3;
    IvraRDSAccessCode c1;
    IvraRDSAccessCodeV2 c2;
    IvraRDSWords<2> w2;
    IvraRDSWords<3> w3;
    IvraRDSWords<4> w4;
    IvraRDSWords<5> w5;
    IvraRDSWords<6> w6;
    IvraRDSWords<7> w7;
    IvraRDSCursorLocation cl;
    IvraRDSTokenRequest tr;
    IvraRDSTokenSuccess ts;
    RDS_FUZZ_CHECK(ParseAudioStartRequest(b, n, a1) == (n >= 14));
    RDS_FUZZ_CHECK(ParseAudioStartReply(b, n, a2) == (n >= 18));
    RDS_FUZZ_CHECK(ParseAudioDataHead(b, n, a3) == (n >= 16));
    RDS_FUZZ_CHECK(ParseAccessCode(b, n, c1) == (n >= 16));
    RDS_FUZZ_CHECK(ParseAccessCodeV2(b, n, c2) == (n >= 17));
    RDS_FUZZ_CHECK(ParseTwoWords(b, n, w2) == (n >= 8));
    RDS_FUZZ_CHECK(ParseThreeWords(b, n, w3) == (n >= 12));
    RDS_FUZZ_CHECK(ParseFourWords(b, n, w4) == (n >= 16));
    RDS_FUZZ_CHECK(ParseFiveWords(b, n, w5) == (n >= 20));
    RDS_FUZZ_CHECK(ParseSixWords(b, n, w6) == (n >= 24));
    RDS_FUZZ_CHECK(ParseSevenWords(b, n, w7) == (n >= 28));
    RDS_FUZZ_CHECK(ParseCursorLocation(b, n, cl) == (n >= 17));
    if (ParseTokenRequest(b, n, tr)) RDS_FUZZ_CHECK(n >= 52 && tr.tokenLength <= kRDSTokenFieldSize);
    RDS_FUZZ_CHECK(ParseTokenSuccess(b, n, ts) == (n >= 8));
}

}  // namespace

void ParseBodyOf(uint32_t type, uint32_t subtype, const uint8_t* body, size_t length) {
    const std::vector<uint8_t> exact = Exact(body, length);
    const uint8_t* b = exact.empty() ? nullptr : exact.data();
    static const uint8_t kNothing = 0;
    if (!b) b = &kNothing;  // an empty body is a valid pointer with no bytes
    IvraRDSWords<2> w2;
    IvraRDSWords<3> w3;
    IvraRDSWords<6> w6;
    IvraRDSWords<7> w7;
    if (type == IvraRDSAudioStreamType) {
        IvraRDSAudioStartRequest request;
        IvraRDSAudioStartReply reply;
        IvraRDSAudioDataHead head;
        if (subtype == IvraRDSAudioStartStreamSubtype) ParseAudioStartRequest(b, length, request);
        else if (subtype == IvraRDSAudioStartStreamSuccessSubtype) ParseAudioStartReply(b, length, reply);
        else if (subtype == IvraRDSAudioStreamDataSubtype) {
            if (ParseAudioDataHead(b, length, head)) {
                // The samples that follow the head, as far as the body holds them.
                const uint64_t held = std::min<uint64_t>(head.length, length - 16);
                volatile uint8_t sink = 0;
                for (uint64_t i = 0; i < held; i += 64) sink = sink + b[16 + i];
            }
        } else ParseTwoWords(b, length, w2);
    } else if (type == IvraRDSCrossAccountType) {
        IvraRDSAccessCode code;
        IvraRDSAccessCodeV2 code2;
        if (subtype == IvraRDSCrossAccountAccessCodeSubtype && ParseAccessCode(b, length, code)) {
            // The texts follow the head; their lengths are the peer's word and are checked against the body.
            const uint64_t need = 16 + uint64_t(code.accessCodeLength) + code.emailLength;
            if (need <= length) {
                const std::string access(reinterpret_cast<const char*>(b + 16), code.accessCodeLength);
                const std::string email(reinterpret_cast<const char*>(b + 16 + code.accessCodeLength), code.emailLength);
                RDS_FUZZ_CHECK(access.size() + email.size() + 16 <= length);
            }
        } else if (subtype == IvraRDSCrossAccountAccessCodeSubtypeV2 && ParseAccessCodeV2(b, length, code2)) {
            const uint64_t need = 17 + uint64_t(code2.accessCodeLength) + code2.emailLength;
            if (need <= length) RDS_FUZZ_CHECK(code2.accessCodeLength <= length);
        } else ParseTwoWords(b, length, w2);
    } else if (type == IvraRDSClientTokenType) {
        IvraRDSTokenRequest request;
        IvraRDSTokenSuccess success;
        if (subtype == IvraRDSClientTokenVerificationSubtype && ParseTokenRequest(b, length, request))
            RDS_FUZZ_CHECK(request.tokenLength <= kRDSTokenFieldSize);
        else ParseTokenSuccess(b, length, success);
    } else if (type == IvraRDSDisplayStreamType) {
        IvraRDSCursorLocation cursor;
        if (subtype == IvraRDSCursorLocationSubtype) ParseCursorLocation(b, length, cursor);
        else if (subtype == IvraRDSCursorImageSubtype) ParseSevenWords(b, length, w7);
        else if (subtype == IvraRDSDisplayStartStreamSuccessSubtype) ParseThreeWords(b, length, w3);
        else ParseSixWords(b, length, w6);
    } else if (type == IvraRDSDisplayExtendType) {
        if (subtype == IvraRDSDisplayExtendModifySubtype) ParseSevenWords(b, length, w7);
        else ParseSixWords(b, length, w6);
    } else if (type == IvraRDSDisplayMirrorType) {
        ParseThreeWords(b, length, w3);
    }
    ParseAll(b, length);
}

}  // namespace rds_fuzz
