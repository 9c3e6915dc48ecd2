#include "Subsystems/telemetry/IvraDiagnosticText.h"

#include "Platform/text/utf.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <fstream>

namespace Ivra::Diagnostics {

namespace {

template <typename Char>
struct Buffer {
    explicit Buffer(size_t initial) : data(initial, Char(0)) {}
    std::vector<Char> data;
};

thread_local Buffer<char> t_testText(4096);
thread_local Buffer<wchar_t> t_testWide(4096);
thread_local Buffer<wchar_t> t_dumpWide(32768);

int Print(char* out, size_t n, const char* format, va_list args) { return vsnprintf(out, n, format, args); }
int Print(wchar_t* out, size_t n, const wchar_t* format, va_list args) { return vswprintf(out, n, format, args); }

// Formats into the buffer, doubling it while the text does not fit.
template <typename Char>
std::basic_string<Char> FormatInto(Buffer<Char>& buffer, const Char* format, va_list args) {
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        const int n = Print(buffer.data.data(), buffer.data.size(), format, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < buffer.data.size()) return std::basic_string<Char>(buffer.data.data(), n);
        if (buffer.data.size() >= kLargestFormatBuffer) return {};
        buffer.data.resize(std::min(buffer.data.size() * 2, kLargestFormatBuffer), Char(0));
    }
}

}  // namespace

std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = FormatInto(t_testText, format, args);
    va_end(args);
    return s;
}

std::wstring FormatWideText(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring s = FormatInto(t_testWide, format, args);
    va_end(args);
    return s;
}

std::wstring FormatDumpText(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring s = FormatInto(t_dumpWide, format, args);
    va_end(args);
    return s;
}

size_t FormatBufferSize(FormatBuffer buffer, bool wide) {
    if (buffer == FormatBuffer::Dump) return t_dumpWide.data.size();
    return wide ? t_testWide.data.size() : t_testText.data.size();
}

std::wstring WidenText(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (unsigned char c : text) out += static_cast<wchar_t>(c);
    return out;
}

std::wstring IndentLines(int count, const std::wstring& text) {
    const wchar_t lineEnd = text.find(L'\n') != std::wstring::npos ? L'\n' : L'\r';
    const std::wstring pad(count > 0 ? static_cast<size_t>(count) : 0, L' ');
    std::wstring out;
    for (size_t i = 0; i < text.size() && text[i] != 0; ++i) {
        out += text[i];
        if (i == 0 || text[i] == lineEnd) out += pad;
    }
    return out;
}

std::string ReadNarrowCaptureFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::string bytes(kMaxCaptureBytes, '\0');
    f.read(bytes.data(), static_cast<std::streamsize>(kMaxCaptureBytes));
    bytes.resize(static_cast<size_t>(f.gcount()));
    const size_t zero = bytes.find('\0');
    if (zero != std::string::npos) bytes.resize(zero);
    return bytes;
}

std::wstring EscapePeerText(const std::string& bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    auto escape = [&](unsigned char b) {
        wchar_t buf[8];
        swprintf(buf, 8, L"\\x%02X", b);
        out += buf;
    };
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            if (c == '\\') out += L"\\\\";
            else if (c >= 0x20 && c != 0x7F) out += static_cast<wchar_t>(c);
            else if (c == '\n' || c == '\r' || c == '\t') out += static_cast<wchar_t>(c);
            else escape(c);
            ++i;
            continue;
        }
        // One UTF-8 sequence, shortest form only, no surrogates.
        size_t len = 0;
        uint32_t cp = 0, min = 0;
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
        bool ok = len != 0 && i + len <= bytes.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && !(cp >= 0x80 && cp < 0xA0);
        if (!ok) {
            escape(c);
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(cp);
        i += len;
    }
    return out;
}

// Never empty because of one bad character: what is not a code point becomes U+FFFD.
std::string ReportUtf8(const std::wstring& text) { return Platform::text::ToUtf8Lenient(text); }

}  // namespace Ivra::Diagnostics
