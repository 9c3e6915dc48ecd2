// The account service's replies to a sign-in and to a token check, as the request handlers read them: any
// status, content type and body. Besides "no crash" (a body that is not JSON, or a 200 reply without its
// keys, is a failure the request procedure turns into IWR_NET_ERROR): each status maps to its result, and
// a taken token can go back to the service as the "Authorization" header of the next request.
//
// Input: one byte status, one byte content type, then the body.
#include "Subsystems/web/Ivra_WebApiUtil.h"
#include "fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {
const int kStatuses[] = {200, 200, 200, 200, 401, 403, 423, 404, 500, 204, 302};
const char* const kContentTypes[] = {"application/json", "application/json; charset=utf-8", "text/plain", "",
                                     "text/json; charset=iso-8859-1", "application/octet-stream"};

bool HeaderSafe(const std::string& value) {
    for (unsigned char c : value)
        if (c < 0x21 || c > 0x7E) return false;
    return !value.empty();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536) return 0;
    Platform::https::Response answer;
    answer.status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
    answer.contentType = kContentTypes[data[1] % (sizeof kContentTypes / sizeof kContentTypes[0])];
    answer.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
    const IvraWebResult other = (data[0] & 0x80) ? IWR_OTHER_ERROR : IWR_NET_ERROR;
    web::http::http_response response = Ivra::Web::ToHttpResponse(std::move(answer));
    const int status = response.status_code();
    Ivra::Web::TokenAnswer tokens;
    IvraWebResult result;
    try {
        result = Ivra::Web::ReadSignInReply(response, tokens, other);
    } catch (const std::exception&) {
        // Every failure to read the reply becomes IWR_NET_ERROR in the request procedure; only a 200 reply is read.
        FUZZ_CHECK(status == 200);
        return 0;
    }
    switch (status) {
        case 200:
            FUZZ_CHECK(result == IWR_OK);
            FUZZ_CHECK(HeaderSafe(tokens.authToken));
            break;
        case 401:
        case 403: FUZZ_CHECK(result == IWR_BAD_LOGIN); break;
        case 423: FUZZ_CHECK(result == IWR_LOCKED_LOGIN); break;
        default: FUZZ_CHECK(result == other);
    }
    return 0;
}
