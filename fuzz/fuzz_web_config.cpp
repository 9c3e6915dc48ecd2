// A client-configuration answer: JSON text into the record and the flags, then each received address
// through the check of which addresses may receive credentials.
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/web/IvraWebManager.h"
#include "Subsystems/web/Ivra_WebApiUtil.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static IvraWebManager* manager = [] {
        auto* m = new IvraWebManager(false);
        m->SetServicesBaseOverride(L"https://localhost:4443");
        return m;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)manager->IsTrustedServiceUrl(Utf8ToWide(text));
    std::error_code ec;
    const web::json::value body = web::json::value::parse(text, ec);
    if (ec) return 0;
    IvraV2Configuration config;
    try {
        Ivra::Web::ParseV2Configuration(body, config);
    } catch (const web::json::json_exception&) {
        return 0;
    }
    for (const std::wstring* url : {&config.m_webSocketsURL, &config.m_deviceURL, &config.m_deviceCertURL}) {
        (void)manager->IsTrustedServiceUrl(*url);
    }
    for (const auto& flag : config.m_flags) (void)flag.Describe();
    return 0;
}
