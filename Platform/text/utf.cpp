#include "Platform/text/utf.h"

namespace Platform::text {

namespace {
bool IsCharacter(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Decodes one sequence at s[i]; false when it is not valid UTF-8 (then *len is 1).
bool DecodeOne(std::string_view s, size_t i, uint32_t* cp, size_t* len) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    *len = 1;
    size_t n;
    uint32_t v;
    if (c < 0x80) {
        *cp = c;
        return true;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        v = c & 0x07;
    } else {
        return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        v = (v << 6) | (cc & 0x3F);
    }
    // Over-long forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || !IsCharacter(v)) return false;
    *cp = v;
    *len = n;
    return true;
}
}  // namespace

void AppendUtf8(std::string& out, uint32_t c) {
    if (!IsCharacter(c)) c = 0xFFFD;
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

std::string ToUtf8Lenient(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (wchar_t c : wide) AppendUtf8(out, uint32_t(c));
    return out;
}

bool ToUtf8Strict(std::wstring_view wide, std::string& out) {
    std::string s;
    s.reserve(wide.size());
    for (wchar_t c : wide) {
        if (!IsCharacter(uint32_t(c))) return false;
        AppendUtf8(s, uint32_t(c));
    }
    out = std::move(s);
    return true;
}

std::wstring FromUtf8Lenient(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp;
        size_t len;
        out += DecodeOne(utf8, i, &cp, &len) ? wchar_t(cp) : wchar_t(0xFFFD);
        i += len;
    }
    return out;
}

bool FromUtf8Strict(std::string_view utf8, std::wstring& out) {
    std::wstring w;
    w.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp;
        size_t len;
        if (!DecodeOne(utf8, i, &cp, &len)) return false;
        w += wchar_t(cp);
        i += len;
    }
    out = std::move(w);
    return true;
}

void AppendUtf16Le(std::vector<uint8_t>& out, std::wstring_view text) {
    auto put = [&out](uint32_t unit) {
        out.push_back(uint8_t(unit & 0xFF));
        out.push_back(uint8_t(unit >> 8));
    };
    for (wchar_t wc : text) {
        uint32_t c = uint32_t(wc);
        if (!IsCharacter(c)) c = 0xFFFD;
        if (c >= 0x10000) {
            c -= 0x10000;
            put(0xD800 | (c >> 10));
            put(0xDC00 | (c & 0x3FF));
        } else {
            put(c);
        }
    }
}

}  // namespace Platform::text
