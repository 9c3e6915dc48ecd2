#include "Subsystems/utility/Ivra_Log.h"

#include "Platform/debugout/debugout.h"
#include "Platform/paths/paths.h"
#include "Platform/text/utf.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kLineBufferSize = 4096;
constexpr size_t kRingSize = 4096;
constexpr size_t kMaxDumpBytes = 1024;
const char kTruncationMarker[] = "\n\nLONG LOG WAS TRUNCATED.  SOME DATA WILL BE MISSING.\n\n";

// UTF-32 to UTF-8; what is no character becomes U+FFFD.
void AppendUtf8(std::string& out, const wchar_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Platform::text::AppendUtf8(out, uint32_t(s[i]));
}
std::string Utf8(const wchar_t* s) {
    std::string out;
    if (s) AppendUtf8(out, s, wcslen(s));
    return out;
}
std::string Utf8(const std::wstring& s) {
    std::string out;
    AppendUtf8(out, s.data(), s.size());
    return out;
}

uint64_t TickMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// The local time as strftime(format) with "#ms" replaced by the three-digit milliseconds.
std::string LocalTime(const char* format) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char buf[64];
    const size_t n = strftime(buf, sizeof(buf), format, &tm);
    std::string s(buf, n);
    const size_t at = s.find("#ms");
    if (at != std::string::npos) {
        char ms[8];
        snprintf(ms, sizeof(ms), "%03d", int(ts.tv_nsec / 1000000));
        s.replace(at, 3, ms);
    }
    return s;
}

// The local time's distance from UTC as last seen, for the time stamps of lines written by a crash handler.
std::atomic<long> g_utcOffsetSeconds{0};

// The line time stamp "%H-%M-%S.mmm" into out (13 characters and a zero); the local-time conversion is
// made once a second per thread.
void LineTime(char out[24]) {
    thread_local time_t cachedSecond = -1;
    thread_local char cached[16];
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != cachedSecond) {
        struct tm tm;
        localtime_r(&ts.tv_sec, &tm);
        strftime(cached, sizeof(cached), "%H-%M-%S", &tm);
        cachedSecond = ts.tv_sec;
        g_utcOffsetSeconds.store(tm.tm_gmtoff, std::memory_order_relaxed);
    }
    snprintf(out, 24, "%.8s.%03d", cached, int(ts.tv_nsec / 1000000) % 1000);
}

struct LoggerState {
    // Recursive, so that a crash handler on a thread that crashed inside a writer can still stop the log.
    std::recursive_mutex mutex;
    FILE* file = nullptr;
    std::wstring filePath;
    std::atomic<int> level{1};
    std::vector<std::wstring> modules;
    std::atomic<bool> allEnabled{false};  // mirrors "all" in modules, so the common test needs no lock
    std::atomic<int> fd{-1};  // the file's descriptor, for a crash handler that cannot take the lock
    bool truncated = false;
    uint64_t lastSizeCheck = 0;
    std::atomic<uint64_t> firstCheckpoint{0};
    uint64_t limitBytes = 1000000000ull;
    uint64_t keepBytes = 500000000ull;
    uint32_t checkIntervalMs = 5000;
    char ring[kRingSize] = {};
    size_t ringPos = 0;
    bool ringFull = false;

};

LoggerState& L() {
    static LoggerState* state = new LoggerState;  // never destroyed: lines may be written during exit
    return *state;
}

// Exit-time stop, registered when the process's globals are constructed.
struct ExitStop {
    ExitStop() { (void)L(); }  // the state exists before any crash handler may need it
    ~ExitStop();
} g_exitStop;

bool DebuggerEcho() {
    static const bool echo = [] {
        const char* v = getenv("IVRA_LOG_OUTPUT_TO_DEBUGGER");
        return v && *v && atoi(v) != 0;
    }();
    return echo;
}

void RingAppend(LoggerState& s, const char* data, size_t n) {
    if (n >= kRingSize) {
        data += n - kRingSize;
        n = kRingSize;
    }
    const size_t first = std::min(n, kRingSize - s.ringPos);
    memcpy(s.ring + s.ringPos, data, first);
    memcpy(s.ring, data + first, n - first);
    if (s.ringPos + n >= kRingSize) s.ringFull = true;
    s.ringPos = (s.ringPos + n) % kRingSize;
}

void TruncateLogFileIfTooLarge(LoggerState& s) {
    const uint64_t now = TickMs();
    if (s.lastSizeCheck != 0 && now - s.lastSizeCheck < s.checkIntervalMs) return;
    s.lastSizeCheck = now;
    const long pos = ftell(s.file);
    if (pos < 0 || uint64_t(pos) <= s.limitBytes) return;
    if (fseek(s.file, long(s.keepBytes), SEEK_SET) != 0) return;
    fputs(kTruncationMarker, s.file);
    fflush(s.file);
    Platform::debugout::Write(std::string("\n") + kTruncationMarker);
    if (ftruncate(fileno(s.file), ftell(s.file)) == 0) s.truncated = true;
}

// Under the logger mutex: echo, ring, file, size check.
void WriteRawLocked(LoggerState& s, const char* line, size_t n) {
    if (DebuggerEcho()) Platform::debugout::Write(std::string_view(line, n));
    RingAppend(s, line, n);
    if (!s.file) return;
    fwrite(line, 1, n, s.file);
    TruncateLogFileIfTooLarge(s);
}

void log_write_raw(const char* line, size_t n) {
    LoggerState& s = L();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    WriteRawLocked(s, line, n);
}

// "[" time " " tag right-aligned in 12 characters "]: "
std::string LinePrefix(const wchar_t* tag) {
    char when[24];
    LineTime(when);
    const size_t chars = tag ? wcslen(tag) : 0;
    std::string prefix;
    prefix.reserve(32 + chars);
    prefix += '[';
    prefix += when;
    prefix += ' ';
    if (chars < 12) prefix.append(12 - chars, ' ');
    if (tag) AppendUtf8(prefix, tag, chars);
    prefix += "]: ";
    return prefix;
}

// The same prefix written straight into a line buffer; 0 when it does not fit.
size_t FormatPrefix(char* out, size_t capacity, const wchar_t* tag) {
    const size_t chars = tag ? wcslen(tag) : 0;
    if (chars * 4 + 64 > capacity) {
        const std::string prefix = LinePrefix(tag);
        if (prefix.size() >= capacity) return 0;
        memcpy(out, prefix.data(), prefix.size());
        return prefix.size();
    }
    char* p = out;
    *p++ = '[';
    LineTime(p);
    p += strlen(p);
    *p++ = ' ';
    for (size_t i = chars; i < 12; ++i) *p++ = ' ';
    for (size_t i = 0; i < chars; ++i) {
        const uint32_t c = uint32_t(tag[i]);
        if (c < 0x80) {
            *p++ = char(c);
        } else {
            std::string one;
            AppendUtf8(one, tag + i, 1);
            memcpy(p, one.data(), one.size());
            p += one.size();
        }
    }
    memcpy(p, "]: ", 3);
    p += 3;
    return size_t(p - out);
}

// The narrow, string-object, value and byte forms: the whole line must fit the thread's 4096 bytes,
// else "{too long}" stands in the message's place.
void WriteBounded(const wchar_t* tag, std::string_view message, std::string_view suffix) {
    thread_local char buffer[kLineBufferSize];
    const size_t prefix = FormatPrefix(buffer, kLineBufferSize, tag);
    if (prefix == 0) return;
    std::string_view msg = message;
    if (prefix + msg.size() + suffix.size() + 2 > kLineBufferSize) msg = "{too long}";
    const size_t total = prefix + msg.size() + suffix.size() + 1;
    if (total + 1 > kLineBufferSize) return;  // cannot be formatted at all: dropped
    char* p = buffer + prefix;
    memcpy(p, msg.data(), msg.size());
    p += msg.size();
    memcpy(p, suffix.data(), suffix.size());
    p += suffix.size();
    *p++ = '\n';
    *p = 0;
    log_write_raw(buffer, total);
}

// The wide-text form has no length limit.
void WriteWide(const wchar_t* tag, const wchar_t* message) {
    std::string line = LinePrefix(tag);
    if (message) {
        AppendUtf8(line, message, wcslen(message));
    } else {
        line += "log_always_m() - exception caught";
    }
    line += '\n';
    log_write_raw(line.data(), line.size());
}

std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = get_variable_argument_log_message(fmt, ap);
    va_end(ap);
    return s;
}

void WriteLabelled(const wchar_t* tag, const wchar_t* label, const std::string& suffix) {
    WriteBounded(tag, label ? Utf8(label) : std::string("log_always_m() - exception caught"), suffix);
}

void WriteBytes(const wchar_t* tag, const wchar_t* label, const void* bytes, int count) {
    const size_t given = count > 0 ? size_t(count) : 0;
    const size_t shown = std::min(given, kMaxDumpBytes);
    std::string hex;
    if (!bytes && given > 0) {
        hex = "log_always_m() - exception caught in data";
    } else {
        hex.reserve(shown * 3);
        static const char* digits = "0123456789abcdef";
        const auto* b = static_cast<const unsigned char*>(bytes);
        for (size_t i = 0; i < shown; ++i) {
            hex += digits[b[i] >> 4];
            hex += digits[b[i] & 15];
            hex += ' ';
        }
    }
    std::string suffix = "[" + std::to_string(shown) + "]: " + hex;
    if (given > kMaxDumpBytes) suffix += " ...";
    WriteBounded(tag, label ? Utf8(label) : std::string("log_always_m() - exception caught in label"), suffix);
}

bool PassNormal(const wchar_t* tag) { return log_is_module_enabled(tag) && log_get_level() >= 1; }
bool PassDetailed(const wchar_t* tag) { return log_is_module_enabled(tag) && log_get_level() >= 2; }
bool PassAlways(const wchar_t*) { return true; }

void WriteStopLines(LoggerState& s) {
    const wchar_t* tag = L"logger";
    auto line = [&](const char* text) {
        std::string l = LinePrefix(tag) + text + "\n";
        WriteRawLocked(s, l.data(), l.size());
    };
    line("Logging stopped.");
    if (s.truncated) line("NOTE:  Long log file was truncated.  Some log data is missing.");
}

void CloseLocked(LoggerState& s, bool writeStopLines) {
    if (!s.file) return;
    if (writeStopLines) WriteStopLines(s);
    fflush(s.file);
    s.fd = -1;
    fclose(s.file);
    s.file = nullptr;
    s.filePath.clear();
    s.modules.clear();
    s.allEnabled = false;
}

ExitStop::~ExitStop() {
    LoggerState& s = L();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    CloseLocked(s, true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void log_flush() {
    LoggerState& s = L();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.file) fflush(s.file);
}

void log_start(const wchar_t* filePath, int level) {
    LoggerState& s = L();
    {
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        if (s.file) {
            fclose(s.file);
            s.file = nullptr;
            s.filePath.clear();
        }
        s.truncated = false;
    }
    if (!filePath) {
        debug_print(L"log_start", __LINE__, L"Failed opening log file because 'null' was passed in as file name.\n");
        return;
    }
    const std::string path = Utf8(filePath);
    // A planted link is removed, never followed, and the new file is created exclusively.
    unlink(path.c_str());
    // Logs tell much about the user's sessions: for their owner only.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        debug_print(L"log_start", __LINE__, L"Failed opening log file '%ls'\n", filePath);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.file = f;
    s.fd = fd;
    s.filePath = filePath;
    s.level = level;
    s.lastSizeCheck = 0;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char when[64];
    asctime_r(&tm, when);
    fprintf(s.file, "Log file created at %s", when);
    fflush(s.file);
    auto line = [&](const std::string& text) {
        std::string l = LinePrefix(L"logger") + text + "\n";
        WriteRawLocked(s, l.data(), l.size());
    };
    line("Logging started.");
    line(Printf("  Initial log level %d.", level));
    line("  Modules enabled for logging:");
    if (s.modules.empty()) line("    (empty list)");
    for (const auto& m : s.modules) line("    " + Utf8(m));
    fflush(s.file);
}

void log_stop() {
    LoggerState& s = L();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (!s.file) {
        s.filePath.clear();
        s.modules.clear();
        s.allEnabled = false;
        return;
    }
    CloseLocked(s, true);
}

bool log_is_open() {
    LoggerState& s = L();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return s.file != nullptr;
}

void log_set_level(int level) { L().level = level; }
int log_get_level() { return L().level.load(std::memory_order_relaxed); }

std::wstring log_get_file_name() {
    LoggerState& s = L();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return s.filePath;
}

std::wstring log_temp_file_path(const wchar_t* fileName) {
    const std::string tmp = Platform::paths::TempFolder();
    std::wstring out = Platform::text::FromUtf8Lenient(tmp);  // folder names are UTF-8
    out += fileName ? fileName : L"";
    return out;
}

void log_enable_all_modules(bool enable) {
    LoggerState& s = L();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.modules.clear();
    if (enable) s.modules.push_back(L"all");
    s.allEnabled = enable;
}

void log_enable_module(const wchar_t* tag, bool on) {
    if (!tag) return;
    const std::wstring t = tag;
    std::wstring lower = t;
    for (auto& c : lower) c = (c >= L'A' && c <= L'Z') ? wchar_t(c + 32) : c;
    if (lower == L"all") {
        log_enable_all_modules(on);
        return;
    }
    LoggerState& s = L();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto it = std::find(s.modules.begin(), s.modules.end(), t);
    if (it == s.modules.end() && on) s.modules.push_back(t);
    if (it != s.modules.end() && !on) s.modules.erase(it);
}

bool log_is_module_enabled(const wchar_t* tag) {
    LoggerState& s = L();
    if (s.allEnabled.load(std::memory_order_relaxed)) return true;
    if (!tag) return false;
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    for (const auto& m : s.modules) {
        if (m == tag || m == L"all") return true;
    }
    return false;
}

namespace {

// One conversion of a wide format, formatted with the typed argument it names. Narrow strings and
// characters are UTF-8 and decoded here: the C library's own conversion depends on the C locale.
template <class T>
bool AppendOne(std::wstring& out, const std::wstring& spec, T value) {
    for (size_t size = 64; size <= (1u << 20); size *= 4) {
        std::wstring buf(size, L'\0');
        const int n = swprintf(buf.data(), size, spec.c_str(), value);
        if (n >= 0) {
            out.append(buf.data(), size_t(n));
            return true;
        }
    }
    return false;
}

// Pads a decoded narrow text as %s would: the precision counts characters here.
void AppendPadded(std::wstring& out, std::wstring text, bool leftAlign, int width, int precision) {
    if (precision >= 0 && text.size() > size_t(precision)) text.resize(size_t(precision));
    const size_t pad = width > 0 && size_t(width) > text.size() ? size_t(width) - text.size() : 0;
    if (!leftAlign) out.append(pad, L' ');
    out += text;
    if (leftAlign) out.append(pad, L' ');
}

bool FormatWide(std::wstring& out, const wchar_t* format, va_list args) {
    for (const wchar_t* p = format; *p;) {
        if (*p != L'%') {
            out += *p++;
            continue;
        }
        const wchar_t* start = p++;
        if (*p == L'%') {
            out += L'%';
            ++p;
            continue;
        }
        bool leftAlign = false;
        while (*p && std::wcschr(L"-+ #0'", *p)) leftAlign |= *p++ == L'-';
        int width = -1, precision = -1;
        bool starWidth = false, starPrecision = false;
        if (*p == L'*') {
            starWidth = true;
            ++p;
        } else {
            width = 0;
            while (*p >= L'0' && *p <= L'9') width = width * 10 + (*p++ - L'0');
        }
        if (*p == L'.') {
            ++p;
            if (*p == L'*') {
                starPrecision = true;
                ++p;
            } else {
                precision = 0;
                while (*p >= L'0' && *p <= L'9') precision = precision * 10 + (*p++ - L'0');
            }
        }
        std::wstring length;
        while (*p && std::wcschr(L"hlLqjzt", *p)) length += *p++;
        const wchar_t conversion = *p;
        if (!conversion) return false;
        ++p;
        std::wstring spec(start, p);
        if (starWidth) {
            width = va_arg(args, int);
            if (width < 0) {
                leftAlign = true;
                width = -width;
            }
        }
        if (starPrecision) precision = va_arg(args, int);
        // The stars are resolved: the conversion passed on carries numbers.
        if (starWidth || starPrecision) {
            std::wstring flags;
            for (const wchar_t* f = start + 1; *f && std::wcschr(L"-+ #0'", *f); ++f) flags += *f;
            spec = L"%" + flags + (leftAlign && flags.find(L'-') == std::wstring::npos ? L"-" : L"");
            if (width > 0) spec += std::to_wstring(width);
            if (precision >= 0) spec += L"." + std::to_wstring(precision);
            spec += length + conversion;
        }
        const bool wide = length == L"l";
        bool ok = true;
        switch (conversion) {
        case L's':
            if (wide) {
                const wchar_t* w = va_arg(args, const wchar_t*);
                AppendPadded(out, w ? std::wstring(w) : std::wstring(L"(null)"), leftAlign, width, precision);
            } else {
                const char* n = va_arg(args, const char*);
                AppendPadded(out, n ? Platform::text::FromUtf8Lenient(n) : std::wstring(L"(null)"), leftAlign,
                             width, precision);
            }
            break;
        case L'c':
            if (wide) {
                AppendPadded(out, std::wstring(1, wchar_t(va_arg(args, wint_t))), leftAlign, width, -1);
            } else {
                const char c = char(va_arg(args, int));
                AppendPadded(out, Platform::text::FromUtf8Lenient(std::string_view(&c, 1)), leftAlign, width, -1);
            }
            break;
        case L'd':
        case L'i':
        case L'o':
        case L'u':
        case L'x':
        case L'X':
            if (length == L"ll" || length == L"q" || length == L"L") ok = AppendOne(out, spec, va_arg(args, long long));
            else if (length == L"l") ok = AppendOne(out, spec, va_arg(args, long));
            else if (length == L"j") ok = AppendOne(out, spec, va_arg(args, intmax_t));
            else if (length == L"z") ok = AppendOne(out, spec, va_arg(args, size_t));
            else if (length == L"t") ok = AppendOne(out, spec, va_arg(args, ptrdiff_t));
            else ok = AppendOne(out, spec, va_arg(args, int));  // hh and h are promoted to int
            break;
        case L'e':
        case L'E':
        case L'f':
        case L'F':
        case L'g':
        case L'G':
        case L'a':
        case L'A':
            if (length == L"L") ok = AppendOne(out, spec, va_arg(args, long double));
            else ok = AppendOne(out, spec, va_arg(args, double));
            break;
        case L'p':
            ok = AppendOne(out, spec, va_arg(args, void*));
            break;
        default:
            return false;  // %n and what no formatter knows
        }
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::wstring get_variable_argument_log_message(const wchar_t* format, va_list args) {
    if (!format) return {};
    std::wstring out;
    va_list copy;
    va_copy(copy, args);
    const bool ok = FormatWide(out, format, copy);
    va_end(copy);
    if (ok) return out;
    return L"get_variable_argument_log_message() - exception caught";
}

std::string get_variable_argument_log_message(const char* format, va_list args) {
    if (!format) return {};
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return "get_variable_argument_log_message() - exception caught";
    std::string out(size_t(n) + 1, '\0');
    vsnprintf(out.data(), out.size(), format, args);
    out.resize(size_t(n));
    return out;
}

// The three writer families --------------------------------------------------------------------

#define IVRA_LOG_WRITER_FAMILY_IMPL(name, pass)                                                       \
    void name(const wchar_t* tag, const wchar_t* message) {                                          \
        if (pass(tag)) WriteWide(tag, message);                                                      \
    }                                                                                                \
    void name(const wchar_t* tag, const char* message) {                                             \
        if (pass(tag)) WriteBounded(tag, message ? message : "log_always_m() - exception caught", ""); \
    }                                                                                                \
    void name(const wchar_t* tag, const std::wstring& message) {                                     \
        if (pass(tag)) WriteBounded(tag, Utf8(message), "");                                         \
    }                                                                                                \
    void name(const wchar_t* tag, const wchar_t* label, int32_t value) {                             \
        if (pass(tag)) WriteLabelled(tag, label, Printf(": %d", value));                             \
    }                                                                                                \
    void name(const wchar_t* tag, const wchar_t* label, uint32_t value) {                            \
        if (pass(tag)) WriteLabelled(tag, label, Printf(": %u", value));                             \
    }                                                                                                \
    void name(const wchar_t* tag, const wchar_t* label, uint64_t value) {                            \
        if (pass(tag)) WriteLabelled(tag, label, Printf(": %llu", (unsigned long long)value));       \
    }                                                                                                \
    void name(const wchar_t* tag, const wchar_t* label, double value) {                              \
        if (pass(tag)) WriteLabelled(tag, label, Printf(": %.3f", value));                           \
    }                                                                                                \
    void name(const wchar_t* tag, const wchar_t* label, bool value) {                                \
        if (pass(tag)) WriteLabelled(tag, label, value ? ": true" : ": false");                      \
    }                                                                                                \
    void name(const wchar_t* tag, const wchar_t* label, const void* bytes, int count) {              \
        if (pass(tag)) WriteBytes(tag, label, bytes, count);                                         \
    }                                                                                                \
    void name##_format(const wchar_t* tag, const char* format, ...) {                                \
        if (!pass(tag)) return;                                                                      \
        va_list ap;                                                                                  \
        va_start(ap, format);                                                                        \
        const std::string text = get_variable_argument_log_message(format, ap);                      \
        va_end(ap);                                                                                  \
        if (!text.empty() && pass(tag)) WriteBounded(tag, text, "");                                 \
    }                                                                                                \
    void name##_format(const wchar_t* tag, const wchar_t* format, ...) {                             \
        if (!pass(tag)) return;                                                                      \
        va_list ap;                                                                                  \
        va_start(ap, format);                                                                        \
        const std::wstring text = get_variable_argument_log_message(format, ap);                     \
        va_end(ap);                                                                                  \
        if (!text.empty() && pass(tag)) WriteBounded(tag, Utf8(text), "");                           \
    }

IVRA_LOG_WRITER_FAMILY_IMPL(log_always_m, PassAlways)
IVRA_LOG_WRITER_FAMILY_IMPL(log_m, PassNormal)
IVRA_LOG_WRITER_FAMILY_IMPL(log_detailed_m, PassDetailed)
#undef IVRA_LOG_WRITER_FAMILY_IMPL

// Other lines ---------------------------------------------------------------------------------

void log_checkpoint(const char* label, int thresholdLevel) {
    LoggerState& s = L();
    const uint64_t now = TickMs();
    uint64_t expected = 0;
    s.firstCheckpoint.compare_exchange_strong(expected, now);
    if (log_get_level() < thresholdLevel) return;
    const double seconds = double(now - s.firstCheckpoint.load()) / 1000.0;
    std::string text;
    if (label && *label) text = std::string("(") + label + ") ";
    text += Printf("runtime:  %.3f", seconds);
    WriteBounded(L"chkpoint", text, "");
}

void log_memory_usage(const char* label) {
    if (log_get_level() < 2 || !log_is_module_enabled(L"logger")) return;
    size_t rssKb = 0, anonKb = 0;
    if (FILE* f = fopen("/proc/self/status", "re")) {
        char line[256];
        while (fgets(line, sizeof(line), f)) {
            sscanf(line, "VmRSS: %zu kB", &rssKb);
            sscanf(line, "RssAnon: %zu kB", &anonKb);
        }
        fclose(f);
    }
    WriteBounded(L"logger",
                 Printf("memory:  workingSetSize=%zu-KB  privateUsage=%zu-KB  %s", rssKb, anonKb, label ? label : ""),
                 "");
}

void log_hex_dump(const char* label, const void* bytes, size_t size, int thresholdLevel) {
    if (!log_is_open() || log_get_level() < thresholdLevel) return;
    std::string text = Printf("  %s (size %zu):  ", label ? label : "", size);
    const auto* b = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; b && i < size && i < 32; ++i) text += Printf("%02X ", b[i]);
    log_m(L"logger", text.c_str());
}

void debug_print(const wchar_t* functionName, int sourceLine, const wchar_t* format, ...) {
    if (!format) return;
    va_list ap;
    va_start(ap, format);
    const std::wstring message = get_variable_argument_log_message(format, ap);
    va_end(ap);
    if (message == L"get_variable_argument_log_message() - exception caught") return;
    std::string text = "[(" + LocalTime("%Y-%m-%d %H-%M-%S.#ms") + ") " + Utf8(functionName) + ":" +
                       std::to_string(sourceLine) + "] ";
    AppendUtf8(text, message.data(), message.size());
    Platform::debugout::Write(text);
}

namespace Ivra::Logger {

std::string log_get_ring() {
    LoggerState& s = L();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (!s.ringFull) return std::string(s.ring, s.ringPos);
    return std::string(s.ring + s.ringPos, kRingSize - s.ringPos) + std::string(s.ring, s.ringPos);
}


namespace {
// Crash-time line writing: no allocation, no formatting library, no waiting.
size_t AppendCrashText(char* out, size_t at, size_t capacity, const char* text) {
    while (*text && at < capacity) out[at++] = *text++;
    return at;
}
size_t CrashLine(char* out, size_t capacity, const wchar_t* tag, const char* text) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const long day = long((ts.tv_sec + g_utcOffsetSeconds.load(std::memory_order_relaxed)) % 86400 + 86400) % 86400;
    const int ms = int(ts.tv_nsec / 1000000);
    const int parts[3] = {int(day / 3600), int(day / 60 % 60), int(day % 60)};
    size_t at = AppendCrashText(out, 0, capacity, "[");
    for (int i = 0; i < 3 && at + 3 < capacity; ++i) {
        out[at++] = char('0' + parts[i] / 10);
        out[at++] = char('0' + parts[i] % 10);
        out[at++] = i < 2 ? '-' : '.';
    }
    if (at + 4 < capacity) {
        out[at++] = char('0' + ms / 100);
        out[at++] = char('0' + ms / 10 % 10);
        out[at++] = char('0' + ms % 10);
        out[at++] = ' ';
    }
    size_t chars = 0;
    while (tag && tag[chars]) ++chars;
    for (size_t i = chars; i < 12 && at < capacity; ++i) out[at++] = ' ';
    for (size_t i = 0; i < chars && at < capacity; ++i) out[at++] = (tag[i] >= 32 && tag[i] < 127) ? char(tag[i]) : '?';
    at = AppendCrashText(out, at, capacity, "]: ");
    at = AppendCrashText(out, at, capacity, text);
    return AppendCrashText(out, at, capacity, "\n");
}
void WriteFd(int fd, const char* data, size_t n) {
    while (fd >= 0 && n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        data += w;
        n -= size_t(w);
    }
}
}  // namespace

void log_stop_after_crash() {
    LoggerState& s = L();
    // The owner may be this thread (recursive) or another one that is about to finish its line; a
    // thread that never lets go is not waited for beyond a second. Nothing here allocates: the crash
    // may have come from inside the allocator.
    bool locked = false;
    for (int i = 0; i < 200 && !(locked = s.mutex.try_lock()); ++i) {
        struct timespec pause{0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (locked && s.file) fflush(s.file);
    const int fd = s.fd.load();
    char line[512];
    WriteFd(fd, line, CrashLine(line, sizeof line, L"logger", "Logging stopped."));
    if (s.truncated)
        WriteFd(fd, line,
                CrashLine(line, sizeof line, L"logger", "NOTE:  Long log file was truncated.  Some log data is missing."));
    if (fd >= 0) fsync(fd);
    // The lock stays taken: nothing is written behind the closing line while the process ends.
}

size_t log_copy_ring_after_crash(char* out, size_t capacity) {
    LoggerState& s = L();
    const size_t pos = s.ringPos;
    const bool full = s.ringFull;
    size_t n = 0;
    if (full)
        for (size_t i = pos; i < kRingSize && n < capacity; ++i) out[n++] = s.ring[i];
    for (size_t i = 0; i < pos && i < kRingSize && n < capacity; ++i) out[n++] = s.ring[i];
    return n;
}

void log_stop_after_crash_with_line(const wchar_t* tag, const char* text) {
    LoggerState& s = L();
    bool locked = false;
    for (int i = 0; i < 40 && !(locked = s.mutex.try_lock()); ++i) {
        struct timespec pause{0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    // With the lock, what the file holds buffered goes out first; without it (another thread keeps it
    // and may be stuck) the lines go straight to the descriptor.
    if (locked && s.file) fflush(s.file);
    const int fd = s.fd.load();
    char line[512];
    WriteFd(fd, line, CrashLine(line, sizeof line, tag, text));
    WriteFd(fd, line, CrashLine(line, sizeof line, L"logger", "Logging stopped."));
    if (fd >= 0) fsync(fd);
    // The lock stays taken: nothing is written behind the closing line while the process ends.
}

void LogSizeCheck::Set(uint64_t limitBytes, uint64_t keepBytes, uint32_t intervalMs) {
    LoggerState& s = L();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.limitBytes = limitBytes;
    s.keepBytes = keepBytes;
    s.checkIntervalMs = intervalMs;
    s.lastSizeCheck = 0;
}

#define IVRA_UNIT_LOG_IMPL(method, minLevel, writer)                                 \
    void UnitLog::method(const wchar_t* format, ...) const {                         \
        if (!log_is_module_enabled(m_tag) || log_get_level() < minLevel) return;     \
        va_list ap;                                                                  \
        va_start(ap, format);                                                        \
        const std::wstring text = get_variable_argument_log_message(format, ap);     \
        va_end(ap);                                                                  \
        if (!text.empty()) writer(m_tag, text);                                      \
    }                                                                                \
    void UnitLog::method(const char* format, ...) const {                            \
        if (!log_is_module_enabled(m_tag) || log_get_level() < minLevel) return;     \
        thread_local char text[kLineBufferSize];                                     \
        va_list ap;                                                                  \
        va_start(ap, format);                                                        \
        const int n = vsnprintf(text, sizeof(text), format, ap);                     \
        va_end(ap);                                                                  \
        if (n < 0) {                                                                 \
            writer(m_tag, "get_variable_argument_log_message() - exception caught"); \
        } else if (size_t(n) >= sizeof(text)) {                                      \
            va_start(ap, format);                                                    \
            const std::string big = get_variable_argument_log_message(format, ap);  \
            va_end(ap);                                                              \
            writer(m_tag, big.c_str());                                              \
        } else if (n > 0) {                                                          \
            writer(m_tag, text);                                                     \
        }                                                                            \
    }

IVRA_UNIT_LOG_IMPL(Normal, 1, log_m)
IVRA_UNIT_LOG_IMPL(Detailed, 2, log_detailed_m)
IVRA_UNIT_LOG_IMPL(Extreme, 3, log_detailed_m)
#undef IVRA_UNIT_LOG_IMPL

}  // namespace Ivra::Logger
