#include "Subsystems/utility/Ivra_Text.h"

#include "Platform/text/utf.h"

#include <cstdarg>
#include <cwchar>

std::wstring Utf8ToWide(const std::string& utf8) {
    std::wstring out;
    return Platform::text::FromUtf8Strict(utf8, out) ? out : std::wstring();
}

std::string WideToUtf8(const std::wstring& wide) {
    std::string out;
    return Platform::text::ToUtf8Strict(wide, out) ? out : std::string();
}

std::wstring FormatWideString(const wchar_t* format, ...) {
    constexpr size_t kBuffer = 8192;
    static const wchar_t* kTooLong = L"[Text exceeded buffer space.]";
    if (!format || wcslen(format) >= 6145) return kTooLong;
    wchar_t buf[kBuffer];
    va_list ap;
    va_start(ap, format);
    const int n = vswprintf(buf, kBuffer, format, ap);
    va_end(ap);
    if (n < 0) return kTooLong;
    return std::wstring(buf, size_t(n));
}

std::string ToLowerCopy(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    }
    return out;
}

long FindNthOccurrence(const std::string& text, const std::string& pattern, int n) {
    if (n <= 0) return -1;
    size_t pos = std::string::npos;
    size_t from = 0;
    for (int k = 0; k < n; ++k) {
        pos = text.find(pattern, from);
        if (pos == std::string::npos) return -1;
        from = pos + 1;
    }
    return long(pos);
}

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> out;
    if (delimiter.empty()) {
        if (!text.empty()) out.push_back(text);
        return out;
    }
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(delimiter, start);
        const std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (!piece.empty()) out.push_back(piece);
        if (at == std::string::npos) break;
        start = at + delimiter.size();
    }
    return out;
}

std::vector<std::string> SplitStringAtAnyOf(const std::string& text, const std::set<char>& delimiters) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == 0) break;
        if (delimiters.count(c)) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

void AppendBytesToVector(std::vector<uint8_t>* vector, const uint8_t* begin, const uint8_t* end) {
    if (!vector || !begin || end <= begin) return;
    vector->insert(vector->end(), begin, end);
}

void CharVectorToString(std::string& out, std::vector<char>& bytes) {
    out.assign(bytes.begin(), bytes.end());
    std::vector<char>().swap(bytes);
}
