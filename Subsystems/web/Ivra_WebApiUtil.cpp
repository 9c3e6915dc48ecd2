#include "Subsystems/web/Ivra_WebApiUtil.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"

namespace Ivra::Web {

namespace {
const Ivra::Logger::UnitLog kLog(L"WebApiUtil");
}

bool Ivra_WebApiUtil::ExtractField(const web::json::value& response, const std::wstring& fieldName, std::wstring& out) {
    const std::string name = WideToUtf8(fieldName);
    if (!response.is_object() || !response.has_field(name)) {
        kLog.Normal(L"  WARNING:  Unable to find field '%ls' in Ivra server response!", fieldName.c_str());
        return false;
    }
    const std::wstring value = Utf8ToWide(response.at(name).as_string());  // throws for a non-string
    if (value.empty()) {
        kLog.Normal(L"  WARNING:  Unable to parse field '%ls' in Ivra server response!", fieldName.c_str());
        return false;
    }
    out = value;
    kLog.Normal(L"  %ls = '%ls'", fieldName.c_str(), value.c_str());
    debug_print(L"Ivra::Web::Ivra_WebApiUtil::ExtractField", __LINE__, L"Web API field [%ls] = [%ls]\n",
                fieldName.c_str(), value.c_str());
    return true;
}

}  // namespace Ivra::Web
