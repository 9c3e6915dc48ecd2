// The process-wide logger: one log file, a level, a list of enabled module tags, three families of line
// writers, checkpoint and memory lines, and a debugger trace that never touches the file.
//
// Wide text is UTF-32 (wchar_t); the file is written in UTF-8. Wide printf formats use %ls for wide
// strings and %s for narrow ones.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// File and state ------------------------------------------------------------------------------
void log_start(const wchar_t* filePath, int level);
void log_stop();
bool log_is_open();
// Writes what the log file holds buffered, so a reader of the file sees every line written so far.
void log_flush();
void log_set_level(int level);
int log_get_level();
std::wstring log_get_file_name();
std::wstring log_temp_file_path(const wchar_t* fileName);
void log_enable_all_modules(bool enable);
void log_enable_module(const wchar_t* tag, bool on);
bool log_is_module_enabled(const wchar_t* tag);

std::wstring get_variable_argument_log_message(const wchar_t* format, va_list args);
std::string get_variable_argument_log_message(const char* format, va_list args);

// Line writers: always (no test), normal (module enabled and level >= 1), detailed (level >= 2) -----
#define IVRA_LOG_WRITER_FAMILY(name)                                                                    \
    void name(const wchar_t* tag, const wchar_t* message);                                             \
    void name(const wchar_t* tag, const char* message);                                                \
    void name(const wchar_t* tag, const std::wstring& message);                                        \
    void name(const wchar_t* tag, const wchar_t* label, int32_t value);                                \
    void name(const wchar_t* tag, const wchar_t* label, uint32_t value);                               \
    void name(const wchar_t* tag, const wchar_t* label, uint64_t value);                               \
    void name(const wchar_t* tag, const wchar_t* label, double value);                                 \
    void name(const wchar_t* tag, const wchar_t* label, bool value);                                   \
    void name(const wchar_t* tag, const wchar_t* label, const void* bytes, int count);                 \
    void name##_format(const wchar_t* tag, const char* format, ...) __attribute__((format(printf, 2, 3))); \
    void name##_format(const wchar_t* tag, const wchar_t* format, ...);

IVRA_LOG_WRITER_FAMILY(log_always_m)
IVRA_LOG_WRITER_FAMILY(log_m)
IVRA_LOG_WRITER_FAMILY(log_detailed_m)
#undef IVRA_LOG_WRITER_FAMILY

// Other lines ---------------------------------------------------------------------------------
void log_checkpoint(const char* label, int thresholdLevel);
void log_memory_usage(const char* label);
void log_hex_dump(const char* label, const void* bytes, size_t size, int thresholdLevel);
void debug_print(const wchar_t* functionName, int sourceLine, const wchar_t* format, ...);

// Routes Qt's messages into the log; mask bits: 1 debug, 2 info, 4 warning, 8 critical, 16 fatal.
void InstallQtMessageHandler(int typeMask);

namespace Ivra::Logger {

// The newest lines written, at most the last 4096 bytes, oldest first.
std::string log_get_ring();

// Stops the log from a crash handler: never waits long for the logger's lock, and works when the crash
// happened inside a line writer on this very thread.
void log_stop_after_crash();

// For a crash handler, both async-signal-safe: the newest ring text copied into the buffer (its length),
// and one closing line under the tag followed by "Logging stopped.", written without waiting more than
// about 200 ms for the logger's lock (straight to the file when another thread keeps it). Nothing is
// written to the log afterwards.
size_t log_copy_ring_after_crash(char* out, size_t capacity);
void log_stop_after_crash_with_line(const wchar_t* tag, const char* text);

// The size check of the log file: past 1,000,000,000 bytes it keeps the last 500,000,000, looking at most
// every 5000 ms. Only the test access (tests/log_test_access.h) changes these figures.
class LogSizeCheck {
    friend struct LogTestAccess;
    static void Set(uint64_t limitBytes, uint64_t keepBytes, uint32_t intervalMs);
};

// The per-unit log helpers: each source unit keeps one of these with its tag and writes through it.
// The module and level tests come before any formatting.
class UnitLog {
public:
    constexpr explicit UnitLog(const wchar_t* tag) : m_tag(tag) {}
    const wchar_t* Tag() const { return m_tag; }
    bool Enabled(int level) const { return log_is_module_enabled(m_tag) && log_get_level() >= level; }

    void Normal(const wchar_t* format, ...) const;
    void Normal(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void Detailed(const wchar_t* format, ...) const;
    void Detailed(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void Extreme(const wchar_t* format, ...) const;
    void Extreme(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    const wchar_t* m_tag;
};

}  // namespace Ivra::Logger
