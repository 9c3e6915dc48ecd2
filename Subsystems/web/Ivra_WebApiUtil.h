// Reads one text field of a JSON answer of the account services. Includes cpprestsdk's JSON header:
// only the configuration readers include this.
#pragma once

#include "Subsystems/web/IvraWebManager.h"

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

}  // namespace Ivra::Web
