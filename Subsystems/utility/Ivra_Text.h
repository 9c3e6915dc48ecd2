// Text conversions and small string utilities. Wide text is UTF-32 on this platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Invalid input gives an empty string.
std::wstring Utf8ToWide(const std::string& utf8);
std::string WideToUtf8(const std::wstring& wide);

// Formats into an 8192-character buffer; "[Text exceeded buffer space.]" when the format has 6145
// characters or more or the result does not fit.
std::wstring FormatWideString(const wchar_t* format, ...);

std::string ToLowerCopy(const std::string& text);
// Position of the n-th occurrence (overlapping ones count), -1 for n = 0 or too few.
long FindNthOccurrence(const std::string& text, const std::string& pattern, int n);
// Splits at every occurrence of the delimiter, dropping empty pieces.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter);
// Splits at each delimiter character, keeping empty pieces; the text is read up to its first zero byte.
std::vector<std::string> SplitStringAtAnyOf(const std::string& text, const std::set<char>& delimiters);
void AppendBytesToVector(std::vector<uint8_t>* vector, const uint8_t* begin, const uint8_t* end);
void CharVectorToString(std::string& out, std::vector<char>& bytes);
