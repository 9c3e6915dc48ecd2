#include "Subsystems/utility/Ivra_Version.h"

#include "Subsystems/utility/Ivra_Text.h"

const std::wstring& GetVersionString() {
    static const std::wstring text = FormatWideString(L"%d.%d.%d.%d", kIvraVersionMajor, kIvraVersionMinor,
                                                      kIvraVersionBuild, kIvraVersionRevision);
    return text;
}

const std::string& GetVersionStringA() {
    static const std::string text = "v" + WideToUtf8(GetVersionString());
    return text;
}
