// The cross-account bodies that connect with an access code: the code and e-mail (both forms), the prompt,
// and the access response. The parsers take the fixed heads only; the two texts that follow are the
// peer's lengths and must be checked against the body before they are used, which this target does the
// way a consumer must. What the builders make for any texts reads back as made.
#include "fuzz/rds_fuzz_support.h"

using namespace rds_fuzz;

namespace {

// The two texts after a head of headSize bytes, when the body holds them.
bool Texts(const uint8_t* b, size_t size, size_t headSize, uint32_t codeLength, uint32_t emailLength,
           std::string& code, std::string& email) {
    if (uint64_t(headSize) + codeLength + emailLength > size) return false;
    code.assign(reinterpret_cast<const char*>(b + headSize), codeLength);
    email.assign(reinterpret_cast<const char*>(b + headSize + codeLength), emailLength);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> exact = Exact(data, size);
    static const uint8_t kNothing = 0;
    const uint8_t* b = exact.empty() ? &kNothing : exact.data();
    std::string code, email;

    IvraRDSAccessCode v1;
    if (ParseAccessCode(b, size, v1)) {
        RDS_FUZZ_CHECK(size >= 16);
        Texts(b, size, 16, v1.accessCodeLength, v1.emailLength, code, email);
    } else {
        RDS_FUZZ_CHECK(size < 16);
    }
    IvraRDSAccessCodeV2 v2;
    if (ParseAccessCodeV2(b, size, v2)) {
        RDS_FUZZ_CHECK(size >= 17 && v2.fileTransferOnly == b[8]);
        Texts(b, size, 17, v2.accessCodeLength, v2.emailLength, code, email);
    } else {
        RDS_FUZZ_CHECK(size < 17);
    }
    IvraRDSWords<2> response;
    RDS_FUZZ_CHECK(ParseTwoWords(b, size, response) == (size >= 8));

    Input in(data, size);
    const uint8_t flags = in.U8();
    const std::string accessCode = in.Text(in.U8());
    const std::string mail = in.Text(in.U16());
    const bool mask = flags & 1, fileOnly = flags & 2, granted = flags & 4, viewOnly = flags & 8;
    {
        Prepared p(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessCodeSubtype);
        const RDSBuffer m = BuildAccessCodePacket(p.prefix, p.frame, p.header, accessCode, mail, mask);
        const size_t n = 16 + accessCode.size() + mail.size();
        const uint8_t* body = p.Check(m, n);
        IvraRDSAccessCode back;
        RDS_FUZZ_CHECK(ParseAccessCode(body, n, back));
        RDS_FUZZ_CHECK(back.version == 1 && back.maskEmail == (mask ? 1u : 0u));
        RDS_FUZZ_CHECK(Texts(body, n, 16, back.accessCodeLength, back.emailLength, code, email));
        RDS_FUZZ_CHECK(code == accessCode && email == mail);
    }
    {
        Prepared p(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessCodeSubtypeV2);
        const RDSBuffer m = BuildAccessCodeV2Packet(p.prefix, p.frame, p.header, accessCode, mail, mask, fileOnly);
        const size_t n = 17 + accessCode.size() + mail.size();
        const uint8_t* body = p.Check(m, n);
        IvraRDSAccessCodeV2 back;
        RDS_FUZZ_CHECK(ParseAccessCodeV2(body, n, back));
        RDS_FUZZ_CHECK(back.version == 1 && back.maskEmail == (mask ? 1u : 0u) &&
                       back.fileTransferOnly == (fileOnly ? 1 : 0));
        RDS_FUZZ_CHECK(Texts(body, n, 17, back.accessCodeLength, back.emailLength, code, email));
        RDS_FUZZ_CHECK(code == accessCode && email == mail);
    }
    {
        Prepared p(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessResponseSubtype);
        const RDSBuffer m = BuildAccessResponsePacket(p.prefix, p.frame, p.header, granted, viewOnly);
        IvraRDSWords<2> back;
        RDS_FUZZ_CHECK(ParseTwoWords(p.Check(m, 8), 8, back) && back[0] == 1);
        RDS_FUZZ_CHECK(back[1] == (!granted ? 0u : viewOnly ? 1u : 2u));
    }
    {
        Prepared p(IvraRDSCrossAccountType, IvraRDSCrossAccountPromptSubtype);
        const RDSBuffer m = BuildPromptPacket(p.prefix, p.frame, p.header);
        RDS_FUZZ_CHECK(GetBE32(p.Check(m, 4)) == 1);
    }
    return 0;
}
