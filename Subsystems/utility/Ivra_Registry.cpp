#include "Subsystems/utility/Ivra_Registry.h"

#include "Platform/text/utf.h"

#include "Subsystems/utility/Ivra_Log.h"

#include <cstring>

namespace Ivra::Utility::Ivra_Registry {

namespace reg = Platform::registry;

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_Registry"};
constexpr long kInvalidData = 13;  // ERROR_INVALID_DATA

#define IVRA_REG_FUNC(name) L"Ivra::Utility::Ivra_Registry::" name

// A failure: one log line and the same text, with a newline, to the debugger trace.
template <typename... Args>
void Failure(const wchar_t* function, int line, const wchar_t* format, Args... args) {
    s_log.Normal(format, args...);
    const std::wstring withNewline = std::wstring(format) + L"\n";
    debug_print(function, line, withNewline.c_str(), args...);
}

long OpenKey(const wchar_t* function, HKEY root, const std::wstring& subKey, reg::Access access, reg::Key& key) {
    const long status = key.Open(root, subKey, access);
    if (status != reg::kSuccess) {
        Failure(function, __LINE__, L"Error in RegOpenKeyExW with key = [%ls] status = [%d]", subKey.c_str(), int(status));
    }
    return status;
}

long QueryValue(const wchar_t* function, HKEY root, const std::wstring& subKey, const std::wstring& name,
                size_t maxSize, uint32_t* type, std::vector<uint8_t>* data) {
    reg::Key key;
    if (const long status = OpenKey(function, root, subKey, reg::Access::Read, key); status != reg::kSuccess) return status;
    const long status = key.Query(name, type, data, maxSize);
    if (status != reg::kSuccess) {
        Failure(function, __LINE__, L"Error in RegQueryValueExW with key = [%ls] key name = [%ls] status = [%d]",
                subKey.c_str(), name.c_str(), int(status));
    }
    return status;
}

long SetValue(const wchar_t* function, HKEY root, const std::wstring& subKey, const std::wstring& name, uint32_t type,
              const void* data, size_t size) {
    reg::Key key;
    if (const long status = OpenKey(function, root, subKey, reg::Access::Write, key); status != reg::kSuccess) return status;
    const long status = key.Set(name, type, data, size);
    if (status != reg::kSuccess) {
        Failure(function, __LINE__, L"Error in RegSetValueExW with key = [%ls] key name = [%ls] status = [%d]",
                subKey.c_str(), name.c_str(), int(status));
    }
    return status;
}

long ReadString(const wchar_t* function, HKEY root, const std::wstring& subKey, const std::wstring& name,
                std::wstring& out, const std::wstring& defaultValue, bool logValue) {
    out = defaultValue;
    std::vector<uint8_t> data;
    const long status = QueryValue(function, root, subKey, name, kStringBufferBytes, nullptr, &data);
    if (status != reg::kSuccess) return status;
    out = RegDataToString(data);
    if (logValue) {
        s_log.Normal(L"Retrieved String Registry Key = [%ls] Name = [%ls] value = [%ls]", subKey.c_str(), name.c_str(),
                     out.c_str());
    } else {
        s_log.Normal(L"Retrieved String Registry Key = [%ls] Name = [%ls] Data Length = [%d]", subKey.c_str(),
                     name.c_str(), int(out.size()));
    }
    return reg::kSuccess;
}

long WriteString(const wchar_t* function, HKEY root, const std::wstring& subKey, const std::wstring& name,
                 const std::wstring& value, bool logValue) {
    const std::vector<uint8_t> data = StringToRegData(value);
    const long status = SetValue(function, root, subKey, name, reg::kTypeString, data.data(), data.size());
    if (status != reg::kSuccess) return status;
    if (logValue) {
        s_log.Normal(L"Set REG_SZ Registry Key = [%ls] Name = [%ls] value = [%ls]", subKey.c_str(), name.c_str(),
                     value.c_str());
    } else {
        s_log.Normal(L"Set REG_SZ Registry Key = [%ls] Name = [%ls] size = [%d]", subKey.c_str(), name.c_str(),
                     int(data.size()));
    }
    return reg::kSuccess;
}

}  // namespace

std::vector<uint8_t> StringToRegData(const std::wstring& text) {
    std::vector<uint8_t> out;
    out.reserve((text.size() + 1) * 2);
    Platform::text::AppendUtf16Le(out, text);
    out.insert(out.end(), {0, 0});
    return out;
}

std::wstring RegDataToString(const std::vector<uint8_t>& data) {
    std::wstring out;
    const size_t units = data.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        const uint32_t u = uint32_t(data[2 * i]) | (uint32_t(data[2 * i + 1]) << 8);
        if (u == 0) break;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const uint32_t lo = uint32_t(data[2 * i + 2]) | (uint32_t(data[2 * i + 3]) << 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                out += wchar_t(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        out += wchar_t(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
    }
    return out;
}

long GetBinaryRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name, std::vector<uint8_t>& out) {
    std::vector<uint8_t> data;
    const long status =
        QueryValue(IVRA_REG_FUNC(L"GetBinaryRegValue"), root, subKey, name, kBinaryBufferBytes, nullptr, &data);
    if (status != reg::kSuccess) return status;
    out = std::move(data);
    s_log.Normal(L"Retrieved Binary Registry Key = [%ls] Name = [%ls] Data Length = [%d]", subKey.c_str(), name.c_str(),
                 int(out.size()));
    return reg::kSuccess;
}

long GetDWORDRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name, uint32_t& out,
                      uint32_t defaultValue) {
    out = defaultValue;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    long status = QueryValue(IVRA_REG_FUNC(L"GetDWORDRegValue"), root, subKey, name, 4, &type, &data);
    if (status != reg::kSuccess) return status;
    if (type != reg::kTypeDword || data.size() != 4) {
        status = kInvalidData;
        Failure(IVRA_REG_FUNC(L"GetDWORDRegValue"), __LINE__,
                L"Error in RegQueryValueExW with key = [%ls] key name = [%ls] status = [%d]", subKey.c_str(),
                name.c_str(), int(status));
        return status;
    }
    out = uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) | (uint32_t(data[3]) << 24);
    s_log.Normal(L"Retrieved DWORD Registry Key = [%ls] Name = [%ls] value = [%d]", subKey.c_str(), name.c_str(),
                 int(out));
    return reg::kSuccess;
}

long GetStringRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name, std::wstring& out,
                       const std::wstring& defaultValue) {
    return ReadString(IVRA_REG_FUNC(L"GetStringRegValue"), root, subKey, name, out, defaultValue, true);
}

long GetSecretStringRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name, std::wstring& out,
                             const std::wstring& defaultValue) {
    return ReadString(IVRA_REG_FUNC(L"GetSecretStringRegValue"), root, subKey, name, out, defaultValue, false);
}

long SetBinaryRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name, const std::vector<uint8_t>& data) {
    const long status =
        SetValue(IVRA_REG_FUNC(L"SetBinaryRegValue"), root, subKey, name, reg::kTypeBinary, data.data(), data.size());
    if (status != reg::kSuccess) return status;
    s_log.Normal(L"Set REG_BINARY Registry Key = [%ls] Name = [%ls] size = [%d]", subKey.c_str(), name.c_str(),
                 int(data.size()));
    return reg::kSuccess;
}

long SetDWORDRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name, uint32_t value) {
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    const long status = SetValue(IVRA_REG_FUNC(L"SetDWORDRegValue"), root, subKey, name, reg::kTypeDword, bytes, 4);
    if (status != reg::kSuccess) return status;
    s_log.Normal(L"Set REG_DWORD Registry Key = [%ls] Name = [%ls] value = [%d]", subKey.c_str(), name.c_str(),
                 int(value));
    return reg::kSuccess;
}

long SetStringRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name, const std::wstring& value) {
    return WriteString(IVRA_REG_FUNC(L"SetStringRegValue"), root, subKey, name, value, true);
}

long SetSecretStringRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name, const std::wstring& value) {
    return WriteString(IVRA_REG_FUNC(L"SetSecretStringRegValue"), root, subKey, name, value, false);
}

long DeleteRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name) {
    const wchar_t* function = IVRA_REG_FUNC(L"DeleteRegValue");
    reg::Key key;
    if (const long status = OpenKey(function, root, subKey, reg::Access::Write, key); status != reg::kSuccess) return status;
    const long status = key.Delete(name);
    if (status != reg::kSuccess) {
        Failure(function, __LINE__, L"Error in RegDeleteValueW with key = [%ls] key name = [%ls] status = [%d]",
                subKey.c_str(), name.c_str(), int(status));
        return status;
    }
    s_log.Normal(L"Delete Registry Value.  Key = [%ls] Name = [%ls]", subKey.c_str(), name.c_str());
    return reg::kSuccess;
}

bool RegValueExists(HKEY root, const std::wstring& subKey, const std::wstring& name) {
    reg::Key key;
    return key.Open(root, subKey, reg::Access::Read) == reg::kSuccess && key.Query(name, nullptr, nullptr) == reg::kSuccess;
}

}  // namespace Ivra::Utility::Ivra_Registry
