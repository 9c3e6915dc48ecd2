#include "Subsystems/utility/Ivra_Text.h"

#include <cstdarg>
#include <cwchar>

std::wstring Utf8ToWide(const std::string& s) {
    std::wstring out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        uint32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            len = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            len = 4;
        } else {
            return {};
        }
        if (i + len > n) return {};
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return {};
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Over-long forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return {};
        }
        out += wchar_t(cp);
        i += len;
    }
    return out;
}

std::string WideToUtf8(const std::wstring& w) {
    std::string out;
    out.reserve(w.size());
    for (wchar_t wc : w) {
        const uint32_t c = uint32_t(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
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
