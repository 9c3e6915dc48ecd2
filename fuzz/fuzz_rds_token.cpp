// The client-token bodies: the verification request (a token in a 44-byte field and the application
// version) and its success reply, long and short. Parsing the peer's bytes never reads past them and never
// yields a token longer than its field; a request built for any token that fits reads back as built.
#include "fuzz/rds_fuzz_support.h"

using namespace rds_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> exact = Exact(data, size);
    static const uint8_t kNothing = 0;
    const uint8_t* b = exact.empty() ? &kNothing : exact.data();

    IvraRDSTokenRequest request;
    if (ParseTokenRequest(b, size, request)) {
        RDS_FUZZ_CHECK(size >= 8 + kRDSTokenFieldSize);
        RDS_FUZZ_CHECK(request.tokenLength <= kRDSTokenFieldSize);
        RDS_FUZZ_CHECK(memcmp(request.token.data(), b + 8, kRDSTokenFieldSize) == 0);
        if (size < 56 || request.format < 3) RDS_FUZZ_CHECK(request.version == (std::array<uint8_t, 4>{}));
    } else if (size >= 8 + kRDSTokenFieldSize) {
        RDS_FUZZ_CHECK(GetBE32(b + 4) > kRDSTokenFieldSize);  // the only reason to refuse a whole head
    }
    IvraRDSTokenSuccess success;
    RDS_FUZZ_CHECK(ParseTokenSuccess(b, size, success) == (size >= 8));

    // Build from the input: a version number, then the token text.
    Input in(data, size);
    const uint32_t applicationVersion = in.U32();
    const std::string token = in.Text(in.U8());
    Prepared req(IvraRDSClientTokenType, IvraRDSClientTokenVerificationSubtype);
    const RDSBuffer built = BuildTokenRequestPacket(req.prefix, req.frame, req.header, token, applicationVersion);
    if (token.size() > kRDSTokenFieldSize) {
        RDS_FUZZ_CHECK(built.empty());
    } else {
        const uint8_t* body = req.Check(built, 60);
        IvraRDSTokenRequest back;
        RDS_FUZZ_CHECK(ParseTokenRequest(body, 60, back));
        RDS_FUZZ_CHECK(back.format == 3 && back.tokenLength == token.size() && back.versionFormat == 2);
        RDS_FUZZ_CHECK(memcmp(back.token.data(), token.data(), token.size()) == 0);
        RDS_FUZZ_CHECK(back.version == ApplicationVersionBytes(applicationVersion));
        for (uint8_t digit : back.version) RDS_FUZZ_CHECK(digit <= 9);
    }
    Prepared ok(IvraRDSClientTokenType, IvraRDSClientTokenVerificationSuccessSubtype);
    const RDSBuffer reply = BuildTokenSuccessPacket(ok.prefix, ok.frame, ok.header, applicationVersion);
    const uint8_t* body = ok.Check(reply, 12);
    IvraRDSTokenSuccess back;
    RDS_FUZZ_CHECK(ParseTokenSuccess(body, 12, back) && back.format == 2 && back.versionFormat == 2);
    RDS_FUZZ_CHECK(back.version == ApplicationVersionBytes(applicationVersion));
    return 0;
}
