// The shared text helpers of the diagnostics builders.
#include "Subsystems/telemetry/IvraDiagnosticText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <thread>

using namespace Ivra::Diagnostics;

TEST(DiagnosticText, IndentLines) {
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"\nab\ncd", L"\n    ab\n    cd"},
        {L"\nab\n", L"\n    ab\n    "},
        {L"\rab\rcd", L"\r    ab\r    cd"},        // no line feed: carriage returns end the lines
        {L"\r\nab\r\ncd", L"\r    \n    ab\r\n    cd"},  // with a line feed, only it does
        {L"x", L"x    "},
        {L"", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(IndentLines(4, c.in), c.out);
    EXPECT_EQ(IndentLines(4, std::wstring(L"\nab\0cd", 6)), L"\n    ab") << "the text ends at its first zero";
}

TEST(DiagnosticText, FormattingGrowsItsBufferAndGivesUpPastTheLargest) {
    std::thread([] {
        EXPECT_EQ(FormatBufferSize(FormatBuffer::Test, true), 4096u);
        const std::wstring big(5000, L'x');
        EXPECT_EQ(FormatWideText(L"[%ls]", big.c_str()), L"[" + big + L"]");
        EXPECT_EQ(FormatBufferSize(FormatBuffer::Test, true), 8192u) << "the buffer stays grown";
        EXPECT_EQ(FormatWideText(L"%d", 7), L"7");
        const std::wstring huge(kLargestFormatBuffer, L'y');
        EXPECT_EQ(FormatWideText(L"%ls", huge.c_str()), L"") << "longer than the largest buffer";
        EXPECT_EQ(FormatText("%s=%u", "n", 5u), "n=5");
        EXPECT_EQ(FormatBufferSize(FormatBuffer::Dump, true), 32768u);
    }).join();
}

TEST(DiagnosticText, WidenAndEscape) {
    EXPECT_EQ(WidenText(std::string("a\x80\xff", 3)), (std::wstring{L'a', wchar_t(0x80), wchar_t(0xFF)}));
    struct Case {
        std::string in;
        const wchar_t* out;
    } cases[] = {
        {"plain\r\n\ttext", L"plain\r\n\ttext"},
        {std::string("nul\0bell\a", 9), L"nul\\x00bell\\x07"},
        {"esc\x1b[31mred", L"esc\\x1B[31mred"},
        {"back\\slash", L"back\\\\slash"},
        {"caf\xc3\xa9", L"caf\u00e9"},
        {"bad\xc3(", L"bad\\xC3("},
        {"overlong\xc0\xaf", L"overlong\\xC0\\xAF"},
        {"\xed\xa0\x80", L"\\xED\\xA0\\x80"},  // a surrogate
        {"c1\xc2\x85", L"c1\\xC2\\x85"},       // a C1 control character
    };
    for (const Case& c : cases) EXPECT_EQ(EscapePeerText(c.in), c.out);
    EXPECT_EQ(ReportUtf8(std::wstring{L'a', wchar_t(0xD800), L'b'}), "a\xef\xbf\xbd" "b") << "one bad character never empties the report";
}

TEST(DiagnosticText, CaptureFileLimits) {
    char tmpl[] = "/tmp/ivra-capture-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        std::ofstream(dir + "/zero", std::ios::binary) << std::string("before\0after", 12);
        std::ofstream big(dir + "/big", std::ios::binary);
        big << std::string(kMaxCaptureBytes + 100, 'z');
    }
    EXPECT_EQ(ReadNarrowCaptureFile(dir + "/zero"), "before");
    EXPECT_EQ(ReadNarrowCaptureFile(dir + "/big").size(), kMaxCaptureBytes);
    EXPECT_EQ(ReadNarrowCaptureFile(dir + "/missing"), "");
    std::filesystem::remove_all(dir);
}
