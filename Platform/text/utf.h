// UTF-8 and wide text (UTF-32 on this platform), for every layer that converts between them.
//
// The strict forms refuse what is not text (invalid UTF-8, lone surrogates, values past U+10FFFF); the
// lenient forms put U+FFFD in its place, for text that must be written whatever it holds (logs, files
// of our own, the environment).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::text {

// Appends one code point; what is no character becomes U+FFFD.
void AppendUtf8(std::string& out, uint32_t codePoint);

std::string ToUtf8Lenient(std::wstring_view wide);
bool ToUtf8Strict(std::wstring_view wide, std::string& out);

std::wstring FromUtf8Lenient(std::string_view utf8);
bool FromUtf8Strict(std::string_view utf8, std::wstring& out);

// Appends the text as UTF-16 little-endian code units (what the registry stores), characters beyond the
// basic plane as surrogate pairs; what is no character becomes U+FFFD.
void AppendUtf16Le(std::vector<uint8_t>& out, std::wstring_view text);

}  // namespace Platform::text
