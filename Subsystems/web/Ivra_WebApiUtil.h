// Reads the JSON answers of the account services: one text field, the client configuration, the sign-in
// and token-check replies. Includes cpprestsdk's JSON and message headers: only the answer readers include this.
#pragma once

#include "Platform/https/https.h"
#include "Subsystems/web/IvraWebManager.h"

#include <cpprest/http_msg.h>
#include <cpprest/json.h>

#include <string>

namespace Ivra::Web {

class Ivra_WebApiUtil {
public:
    // Copies a present, non-empty string field into out and logs its value (configuration values only,
    // never secrets). A field that is present but not a string raises web::json::json_exception.
    static bool ExtractField(const web::json::value& response, const std::wstring& fieldName, std::wstring& out);
};

// Reads a 200 answer of the client configuration into the record: the address keys and the flags of
// "meta". A present address key that is not a string throws web::json::json_exception.
void ParseV2Configuration(const web::json::value& body, IvraV2Configuration& config);

// An answer as the request handlers read it (a body without a content type is application/octet-stream).
web::http::http_response ToHttpResponse(Platform::https::Response&& answer);

// The tokens of a sign-in or token-check reply.
struct TokenAnswer {
    std::string authToken, publicToken;
    bool emailVerified = false;
};
// A sign-in or token-check reply: for status 200 its three required keys into answer (IWR_OK; a missing or
// mistyped key, an auth token that is empty or not visible ASCII, or a body that is not JSON, throws
// web::json::json_exception or web::http::http_exception),
// 401 and 403 IWR_BAD_LOGIN, 423 IWR_LOCKED_LOGIN, any other status otherStatus.
IvraWebResult ReadSignInReply(web::http::http_response& response, TokenAnswer& answer, IvraWebResult otherStatus);

}  // namespace Ivra::Web
