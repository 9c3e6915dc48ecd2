// What the diagnostics builders share: the recorded name and value pairs, the text formatting with
// growing buffers, widening and indenting of captured text, reading a capture file, and the escaping of
// text that came from outside (a device, a service, a file) before it enters the report.
//
// Section texts are wide text; the report is written as UTF-8 at its edge.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Ivra::Diagnostics {

struct DiagnosticEntry {
    std::wstring name;
    std::wstring value;
};

// Ordered and append-only; names may repeat.
class DiagnosticEntryList {
public:
    void AddEntry(const std::wstring& name, const std::wstring& value) { m_entries.push_back({name, value}); }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    const DiagnosticEntry& operator[](size_t i) const { return m_entries[i]; }
    std::vector<DiagnosticEntry>::const_iterator begin() const { return m_entries.begin(); }
    std::vector<DiagnosticEntry>::const_iterator end() const { return m_entries.end(); }

private:
    std::vector<DiagnosticEntry> m_entries;
};

// The formatting buffers: each starts at its size and doubles (up to 262,144 elements) while a text does
// not fit; a buffer keeps the size it reached. Every thread has its own set.
enum class FormatBuffer { Test, Dump };
constexpr size_t kLargestFormatBuffer = 262144;

// printf-style formatting; wide formats take wide texts as %ls. A text longer than the largest buffer
// gives an empty text.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring FormatWideText(const wchar_t* format, ...);
std::wstring FormatDumpText(const wchar_t* format, ...);
// The current size of a buffer of this thread (elements).
size_t FormatBufferSize(FormatBuffer buffer, bool wide);

// One wide character per byte, in order (bytes above 0x7F keep their value as a code point).
std::wstring WidenText(const std::string& text);

// Inserts count spaces after the first character and after every line end ("\n" when the text holds one,
// else "\r"), up to the text's first zero character.
std::wstring IndentLines(int count, const std::wstring& text);

// The bytes of a capture file up to its first zero byte, at most 10,485,760 of them; empty when the
// file cannot be opened.
constexpr size_t kMaxCaptureBytes = 10485760;
std::string ReadNarrowCaptureFile(const std::string& path);

// Text from outside made safe for a report: valid UTF-8 passes (line feeds, carriage returns and tabs
// included), every other control character and every byte that is not part of valid UTF-8 becomes
// \xNN, and a backslash becomes \\.
std::wstring EscapePeerText(const std::string& bytes);

// UTF-8 of a wide text (the report's file form).
std::string ReportUtf8(const std::wstring& text);

}  // namespace Ivra::Diagnostics
