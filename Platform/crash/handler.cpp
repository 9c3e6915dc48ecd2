// The fatal-signal handler. Everything that runs at crash time uses only async-signal-safe calls
// (open, read, write, lseek, fstat, fsync, sigaction, raise, nanosleep, syscall, prctl) on memory set
// aside when the handler was installed.
#include "Platform/crash/crash.h"
#include "Platform/crash/record_format.h"

#include "Platform/random/random.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace Platform::crash {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kAltStackBytes = 128u * 1024;
constexpr size_t kMapsBufferBytes = 512u * 1024;
constexpr size_t kLogBufferBytes = 8192;
constexpr size_t kCopyBufferBytes = 64u * 1024;

// Set at install, read at crash time.
std::mutex g_installLock;  // normal context only
bool g_installed = false;
int g_recordFd = -1;
std::string g_runId;
std::string g_recordPath;
std::string g_scopePath;
char g_attachments[kMaxAttachments][1024];
size_t g_attachmentCount = 0;
void (*g_onCrash)(void*) = nullptr;
void* g_closure = nullptr;
size_t (*g_logTail)(char*, size_t) = nullptr;
struct sigaction g_previous[kSignalCount];

// Crash-time state and buffers.
std::atomic<pid_t> g_crashingThread{0};
char g_maps[kMapsBufferBytes];
char g_log[kLogBufferBytes];
char g_copy[kCopyBufferBytes];

struct AltStack {
    void* memory = nullptr;
    ~AltStack() {
        if (!memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(memory, kAltStackBytes);
    }
};
thread_local AltStack t_altStack;

bool SetAltStackForThisThread() {
    if (t_altStack.memory) return true;
    void* m = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    stack_t st{};
    st.ss_sp = m;
    st.ss_size = kAltStackBytes;
    if (sigaltstack(&st, nullptr) != 0) {
        munmap(m, kAltStackBytes);
        return false;
    }
    t_altStack.memory = m;
    return true;
}

// ---- async-signal-safe output --------------------------------------------------------------------

void WriteAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}
void Put(const char* s) { WriteAll(g_recordFd, s, strlen(s)); }
void PutUnsigned(uint64_t v, int base) {
    char buf[32];
    int i = sizeof buf;
    do {
        const int d = int(v % unsigned(base));
        buf[--i] = char(d < 10 ? '0' + d : 'a' + d - 10);
        v /= unsigned(base);
    } while (v && i > 0);
    WriteAll(g_recordFd, buf + i, sizeof buf - size_t(i));
}
void PutLine(const char* key, uint64_t v, int base = 10) {
    Put(key);
    Put(" ");
    PutUnsigned(v, base);
    Put("\n");
}
void PutSigned(const char* key, int64_t v) {
    Put(key);
    Put(v < 0 ? " -" : " ");
    PutUnsigned(uint64_t(v < 0 ? -v : v), 10);
    Put("\n");
}
// A text on one line: line breaks and other control characters become '?'.
void PutText(const char* key, const char* text) {
    Put(key);
    Put(" ");
    char buf[256];
    size_t n = 0;
    for (const char* p = text; p && *p && n < sizeof buf; ++p) buf[n++] = (unsigned char)*p < 32 ? '?' : *p;
    WriteAll(g_recordFd, buf, n);
    Put("\n");
}
void PutBlob(const char* key, const void* data, size_t n) {
    PutLine(key, n);
    WriteAll(g_recordFd, data, n);
    Put("\n");
}

// Parses a hexadecimal number of a maps line; advances p.
uint64_t Hex(const char*& p, const char* end) {
    uint64_t v = 0;
    for (; p < end; ++p) {
        const char c = *p;
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else break;
        v = (v << 4) | unsigned(d);
    }
    return v;
}

// The end of the readable mapping that holds the address, from the copied memory map (0 when none).
uint64_t MappingEnd(const char* maps, size_t n, uint64_t address) {
    const char* p = maps;
    const char* end = maps + n;
    while (p < end) {
        const char* line = p;
        const uint64_t start = Hex(p, end);
        if (p < end && *p == '-') ++p;
        const uint64_t stop = Hex(p, end);
        const bool readable = p + 1 < end && p[1] == 'r';
        if (readable && address >= start && address < stop) return stop;
        p = line;
        while (p < end && *p != '\n') ++p;
        ++p;
    }
    return 0;
}

size_t ReadWholeFile(const char* path, char* buffer, size_t capacity) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t n = 0;
    while (n < capacity) {
        const ssize_t r = read(fd, buffer + n, capacity - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += size_t(r);
    }
    close(fd);
    return n;
}

void WriteFirstPart(int sig, const siginfo_t* info, const ucontext_t* uc, const char* reason, const char* threadName) {
    lseek(g_recordFd, 0, SEEK_SET);
    Put(kRecordMagic);
    Put("\n");
    PutLine("signal", uint64_t(sig));
    PutSigned("code", info ? info->si_code : 0);
    PutLine("address", info ? uint64_t(reinterpret_cast<uintptr_t>(info->si_addr)) : 0, 16);
    PutLine("pid", uint64_t(getpid()));
    PutLine("tid", uint64_t(syscall(SYS_gettid)));
    char name[17] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    PutText("thread", threadName && *threadName ? threadName : name);
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    PutLine("time", uint64_t(now.tv_sec));
    if (reason) PutText("reason", reason);

    uint64_t sp = 0;
#if defined(__x86_64__)
    if (uc) {
        // DWARF order: rax rdx rcx rbx rsi rdi rbp rsp r8-r15, then the instruction pointer.
        const greg_t* g = uc->uc_mcontext.gregs;
        const int order[kRegisterCount] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI, REG_RBP, REG_RSP, REG_R8,
                                           REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
        Put("regs");
        for (int i = 0; i < kRegisterCount; ++i) {
            Put(" ");
            PutUnsigned(uint64_t(g[order[i]]), 16);
        }
        Put("\n");
        sp = uint64_t(g[REG_RSP]);
    }
#else
    (void)uc;
#endif
    const size_t mapsLength = ReadWholeFile("/proc/self/maps", g_maps, sizeof g_maps);
    PutBlob("maps", g_maps, mapsLength);
    if (sp) {
        // The stack from the stack pointer up, never past the end of its mapping.
        const uint64_t end = MappingEnd(g_maps, mapsLength, sp);
        size_t n = end > sp ? size_t(end - sp) : 0;
        if (n > kStackCopyBytes) n = kStackCopyBytes;
        Put("stack ");
        PutUnsigned(sp, 16);
        Put(" ");
        PutBlob("", reinterpret_cast<const void*>(sp), n);
    }
    if (g_logTail) {
        const size_t n = g_logTail(g_log, sizeof g_log);
        PutBlob("log", g_log, n < sizeof g_log ? n : sizeof g_log);
    }
    fsync(g_recordFd);
}

void WriteAttachments() {
    for (size_t i = 0; i < g_attachmentCount; ++i) {
        const int fd = open(g_attachments[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st{};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            continue;
        }
        const uint64_t size = uint64_t(st.st_size);
        const uint64_t take = size < kAttachmentTailBytes ? size : kAttachmentTailBytes;
        lseek(fd, off_t(size - take), SEEK_SET);
        Put("attachment ");
        PutUnsigned(i, 10);
        Put(" ");
        PutLine("", take);
        uint64_t left = take;
        while (left > 0) {
            const ssize_t r = read(fd, g_copy, left < sizeof g_copy ? size_t(left) : sizeof g_copy);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            WriteAll(g_recordFd, g_copy, size_t(r));
            left -= uint64_t(r);
        }
        // A file that shrank meanwhile is padded, so the record keeps its framing.
        memset(g_copy, 0, sizeof g_copy);
        while (left > 0) {
            const size_t n = left < sizeof g_copy ? size_t(left) : sizeof g_copy;
            WriteAll(g_recordFd, g_copy, n);
            left -= n;
        }
        Put("\n");
        close(fd);
    }
}

// Returns true when this thread may write the record; a second thread that crashes meanwhile waits for
// the first one to end the process, and a fault inside the handler itself ends it at once.
bool EnterCrash(int sig) {
    const pid_t self = pid_t(syscall(SYS_gettid));
    pid_t expected = 0;
    if (g_crashingThread.compare_exchange_strong(expected, self)) return true;
    if (expected == self) _exit(128 + sig);
    for (int i = 0; i < 1000; ++i) {
        struct timespec ts{0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    _exit(128 + sig);
}

void Record(int sig, const siginfo_t* info, const ucontext_t* uc, const char* reason, const char* threadName) {
    if (g_recordFd < 0) return;
    struct timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    WriteFirstPart(sig, info, uc, reason, threadName);
    if (g_onCrash) g_onCrash(g_closure);
    WriteAttachments();
    clock_gettime(CLOCK_MONOTONIC, &end);
    // How long the handler took, for the benchmark.
    PutLine("handler-ns", uint64_t((end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec)));
    Put(kRecordEnd);
    Put("\n");
    fsync(g_recordFd);
}

void Handler(int sig, siginfo_t* info, void* context) {
    EnterCrash(sig);
    Record(sig, info, static_cast<const ucontext_t*>(context), nullptr, nullptr);
    // The default action ends the process once the handler returns: a fault happens again, a raised
    // signal is delivered as soon as it is unblocked.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

bool InstallHandler(const HandlerConfig& config) {
    std::lock_guard<std::mutex> lock(g_installLock);
    if (g_installed || config.attachments.size() > kMaxAttachments) return false;
    for (const std::string& a : config.attachments)
        if (a.size() >= sizeof g_attachments[0]) return false;
    const std::string pending = config.databasePath + "/pending";
    mkdir(config.databasePath.c_str(), 0700);
    mkdir(pending.c_str(), 0700);
    std::string id = Platform::random::UuidText();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    if (id.size() != 32) return false;
    const std::string path = pending + "/" + id + kRecordSuffix;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        unlink(path.c_str());
        return false;
    }
    g_recordFd = fd;
    g_runId = id;
    g_recordPath = path;
    g_scopePath = pending + "/" + id + kScopeSuffix;
    g_attachmentCount = config.attachments.size();
    for (size_t i = 0; i < g_attachmentCount; ++i) {
        memset(g_attachments[i], 0, sizeof g_attachments[i]);
        memcpy(g_attachments[i], config.attachments[i].data(), config.attachments[i].size());
    }
    g_onCrash = config.onCrash;
    g_closure = config.closure;
    g_logTail = config.logTail;
    g_crashingThread = 0;
    SetAltStackForThisThread();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = Handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
    g_installed = true;
    return true;
}

void UninstallHandler() {
    std::lock_guard<std::mutex> lock(g_installLock);
    if (!g_installed) return;
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    unlink(g_recordPath.c_str());
    unlink(g_scopePath.c_str());
    close(g_recordFd);
    g_recordFd = -1;
    g_runId.clear();
    g_recordPath.clear();
    g_scopePath.clear();
    g_installed = false;
}

bool HandlerInstalled() {
    std::lock_guard<std::mutex> lock(g_installLock);
    return g_installed;
}

std::string RunId() {
    std::lock_guard<std::mutex> lock(g_installLock);
    return g_runId;
}

std::string ScopePathOfRun() {
    std::lock_guard<std::mutex> lock(g_installLock);
    return g_scopePath;
}

void PrepareThread() { SetAltStackForThisThread(); }

void RecordFatal(const char* reason, const char* threadName) {
    EnterCrash(SIGABRT);
    ucontext_t uc;
    const bool haveContext = getcontext(&uc) == 0;
    Record(SIGABRT, nullptr, haveContext ? &uc : nullptr, reason, threadName);
}

}  // namespace Platform::crash
