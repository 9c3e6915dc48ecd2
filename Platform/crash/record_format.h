// The record file that the crash handler writes and the next start reads. Internal to the crash kit.
//
// Text lines "key value" with binary blocks: "maps N", "stack START N", "log N" and "attachment I N" are
// each followed by N bytes and a line break. The first line is the magic text, the last "end".
#pragma once

#include "Platform/crash/crash.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace Platform::crash {

inline constexpr const char* kRecordMagic = "IVRA-CRASH-RECORD 1";
inline constexpr const char* kRecordEnd = "end";
inline constexpr const char* kRecordSuffix = ".record";
inline constexpr const char* kScopeSuffix = ".scope";
inline constexpr const char* kReportSuffix = ".envelope";
// rax rdx rcx rbx rsi rdi rbp rsp r8-r15 and the instruction pointer, in DWARF register order.
inline constexpr int kRegisterCount = 17;

struct ParsedRecord {
    int signal = 0;
    int code = 0;
    uint64_t faultAddress = 0;
    pid_t pid = 0;
    pid_t tid = 0;
    std::string thread;
    int64_t time = 0;
    std::string reason;
    bool haveRegisters = false;
    uint64_t registers[kRegisterCount] = {};
    std::string maps;
    uint64_t stackStart = 0;
    std::string stack;
    std::string log;
    std::vector<std::pair<int, std::string>> attachments;  // index in the scope's list, bytes
    bool complete = false;                                  // the end line was reached
};

// False when the bytes are not a record (no magic line, or a broken block).
bool ParseRecord(const std::string& bytes, ParsedRecord* out);

struct Frame;
// The frames of a parsed record, innermost first.
std::vector<Frame> UnwindRecord(const ParsedRecord& record);

// The path of this run's scope file (empty while no handler is installed).
std::string ScopePathOfRun();

}  // namespace Platform::crash
