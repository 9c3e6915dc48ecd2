#include "Platform/sync/sync.h"

#include "Platform/paths/paths.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform::sync {

namespace {
constexpr uint32_t kMagicReady = 0x49565242u;  // set once a block is initialised
enum Kind : uint32_t { kKindEvent = 1, kKindMutex = 2, kKindSemaphore = 3 };
constexpr int kMaxHolders = 32;
constexpr size_t kMaxWaitObjects = 64;
// A waiter for a mutex wakes at least this often to see whether the owner is gone.
constexpr uint32_t kAbandonCheckMs = 100;
}  // namespace

struct ObjectBlock {
    std::atomic<uint32_t> magic{0};
    uint32_t kind = 0;
    uint32_t manualReset = 0;
    int32_t maximum = 0;
    std::atomic<uint32_t> seq{0};      // bumped on every change that may release a waiter
    std::atomic<uint32_t> waiters{0};  // threads inside a futex wait on seq
    std::atomic<uint32_t> anyWaiters{0};  // threads that wait for this and other objects on a common word
    std::atomic<int32_t> value{0};     // event: 0/1; semaphore: count; mutex: recursion depth
    std::atomic<uint64_t> owner{0};    // mutex: pid << 32 | tid of the owning thread, 0 when free
    uint32_t shared = 0;               // lives in a file mapping (futex must not be private)
    struct Holder { int32_t pid; int32_t count; } holders[kMaxHolders] = {};
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

namespace {

// Not cached: a child made by fork() must not inherit its parent's identity.
uint64_t SelfId() { return (uint64_t(uint32_t(getpid())) << 32) | uint32_t(syscall(SYS_gettid)); }

bool ThreadAlive(uint64_t owner) {
    const pid_t pid = pid_t(owner >> 32);
    const pid_t tid = pid_t(owner & 0xFFFFFFFFu);
    if (syscall(SYS_tgkill, pid, tid, 0) == 0) return true;
    return errno != ESRCH;
}

bool ProcessAlive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

// Where futex_waitv cannot be used, a wait for several objects sleeps on a common word that every change of
// a watched object bumps: one word for the objects of this process, one shared by every process of this
// user for named objects (a spurious wake-up there only makes a waiter look again). The shared word is a
// file beside the named objects in the private runtime folder, so it goes where they go and nothing of it
// stays in the machine-wide /dev/shm.
std::atomic<uint32_t> g_localAny{0};

std::atomic<uint32_t>* SharedAnyWord() {
    static std::atomic<uint32_t>* word = [] () -> std::atomic<uint32_t>* {
        const std::string folder = Platform::paths::RuntimeDir() + "/kobj";
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
        const std::string path = folder + "/.anywait";
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_size < 4096 && ftruncate(fd, 4096) != 0)) {
            close(fd);
            return nullptr;
        }
        void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return map == MAP_FAILED ? nullptr : static_cast<std::atomic<uint32_t>*>(map);
    }();
    return word;
}

void WakeWord(std::atomic<uint32_t>* word, bool shared) {
    word->fetch_add(1);
    syscall(SYS_futex, word, shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void Wake(ObjectBlock* b) {
    b->seq.fetch_add(1);
    if (b->waiters.load() != 0) {
        syscall(SYS_futex, &b->seq, b->shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
    if (b->anyWaiters.load() != 0) {
        WakeWord(&g_localAny, false);
        if (std::atomic<uint32_t>* word = SharedAnyWord()) WakeWord(word, true);
    }
}

// Takes the object when it is signalled: 0 taken, 1 taken as abandoned, -1 not signalled.
int TryAcquire(ObjectBlock* b) {
    switch (b->kind) {
    case kKindEvent: {
        if (b->manualReset) return b->value.load() != 0 ? 0 : -1;
        int32_t one = 1;
        return b->value.compare_exchange_strong(one, 0) ? 0 : -1;
    }
    case kKindSemaphore: {
        int32_t c = b->value.load();
        while (c > 0) {
            if (b->value.compare_exchange_weak(c, c - 1)) return 0;
        }
        return -1;
    }
    case kKindMutex: {
        const uint64_t self = SelfId();
        uint64_t cur = b->owner.load();
        if (cur == self) {
            b->value.fetch_add(1);
            return 0;
        }
        if (cur == 0) {
            if (b->owner.compare_exchange_strong(cur, self)) {
                b->value.store(1);
                return 0;
            }
            return -1;
        }
        if (!ThreadAlive(cur) && b->owner.compare_exchange_strong(cur, self)) {
            b->value.store(1);
            return 1;
        }
        return -1;
    }
    default:
        return -1;
    }
}

struct timespec Deadline(uint32_t timeoutMs) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += timeoutMs / 1000;
    ts.tv_nsec += long(timeoutMs % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

int64_t RemainingNs(const struct timespec& deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t(deadline.tv_sec) - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
}

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif
struct FutexWaitV {
    uint64_t val;
    uint64_t uaddr;
    uint32_t flags;
    uint32_t reserved;
};
constexpr uint32_t kFutex2Size32 = 0x02;
constexpr uint32_t kFutex2Private = 128;
std::atomic<bool> g_noWaitv{false};

long DefaultWaitv(void* waiters, unsigned n, unsigned flags, const struct timespec* timeout, int clock) {
    return syscall(SYS_futex_waitv, waiters, n, flags, timeout, clock);
}
std::atomic<WaitvCall> g_waitv{&DefaultWaitv};

// Sleeps until one of the sequence words moves away from its snapshot, or the slice ends. False when
// futex_waitv cannot be used here (not in this kernel, refused by a seccomp profile, ...).
bool SleepOnBlocks(ObjectBlock* const* blocks, const uint32_t* snap, size_t n, int64_t sliceNs) {
    if (n == 1) {
        struct timespec rel{time_t(sliceNs / 1000000000LL), long(sliceNs % 1000000000LL)};
        syscall(SYS_futex, &blocks[0]->seq, blocks[0]->shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, snap[0], &rel,
                nullptr, 0);
        return true;
    }
    FutexWaitV v[kMaxWaitObjects];
    for (size_t i = 0; i < n; ++i) {
        v[i].val = snap[i];
        v[i].uaddr = reinterpret_cast<uint64_t>(&blocks[i]->seq);
        v[i].flags = kFutex2Size32 | (blocks[i]->shared ? 0 : kFutex2Private);
        v[i].reserved = 0;
    }
    struct timespec abs;
    clock_gettime(CLOCK_MONOTONIC, &abs);
    abs.tv_sec += time_t(sliceNs / 1000000000LL);
    abs.tv_nsec += long(sliceNs % 1000000000LL);
    if (abs.tv_nsec >= 1000000000L) {
        abs.tv_sec += 1;
        abs.tv_nsec -= 1000000000L;
    }
    if (g_waitv.load()(v, unsigned(n), 0, &abs, CLOCK_MONOTONIC) < 0) {
        // A change (EAGAIN), a signal or the end of the slice: look again. Anything else: never again.
        if (errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
            g_noWaitv.store(true);
            return false;
        }
    }
    return true;
}

int32_t WaitBlocks(ObjectBlock* const* blocks, size_t n, uint32_t timeoutMs) {
    const struct timespec deadline = Deadline(timeoutMs == kInfinite ? 0 : timeoutMs);
    bool anyMutex = false, anyShared = false;
    for (size_t i = 0; i < n; ++i) {
        anyMutex |= blocks[i]->kind == kKindMutex;
        anyShared |= blocks[i]->shared != 0;
    }
    uint32_t snap[kMaxWaitObjects];
    for (;;) {
        // The common word, when several objects are watched without futex_waitv.
        std::atomic<uint32_t>* any = nullptr;
        if (n > 1 && g_noWaitv.load(std::memory_order_relaxed)) any = anyShared ? SharedAnyWord() : &g_localAny;
        for (size_t i = 0; i < n; ++i) blocks[i]->waiters.fetch_add(1);
        if (any) {
            for (size_t i = 0; i < n; ++i) blocks[i]->anyWaiters.fetch_add(1);
        }
        auto leave = [&] {
            for (size_t j = 0; j < n; ++j) blocks[j]->waiters.fetch_sub(1);
            if (any) {
                for (size_t j = 0; j < n; ++j) blocks[j]->anyWaiters.fetch_sub(1);
            }
        };
        const uint32_t anySnap = any ? any->load() : 0;
        for (size_t i = 0; i < n; ++i) snap[i] = blocks[i]->seq.load();
        for (size_t i = 0; i < n; ++i) {
            const int r = TryAcquire(blocks[i]);
            if (r >= 0) {
                leave();
                return (r == 1 ? kWaitAbandoned0 : kWaitObject0) + int32_t(i);
            }
        }
        int64_t slice = INT64_MAX / 4;
        if (timeoutMs != kInfinite) {
            slice = RemainingNs(deadline);
            if (slice <= 0) {
                leave();
                return kWaitTimeout;
            }
        }
        if (anyMutex) slice = std::min<int64_t>(slice, int64_t(kAbandonCheckMs) * 1000000LL);
        slice = std::min<int64_t>(slice, 3600LL * 1000000000LL);
        if (n > 1 && g_noWaitv.load(std::memory_order_relaxed) && !any) {
            // No common word could be mapped: look again every abandon-check period.
            slice = std::min<int64_t>(slice, int64_t(kAbandonCheckMs) * 1000000LL);
            struct timespec rel{time_t(slice / 1000000000LL), long(slice % 1000000000LL)};
            syscall(SYS_futex, &blocks[0]->seq, blocks[0]->shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, snap[0], &rel,
                    nullptr, 0);
        } else if (any) {
            struct timespec rel{time_t(slice / 1000000000LL), long(slice % 1000000000LL)};
            syscall(SYS_futex, any, anyShared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, anySnap, &rel, nullptr, 0);
        } else {
            SleepOnBlocks(blocks, snap, n, slice);
        }
        leave();
    }
}

void InitBlock(ObjectBlock* b, uint32_t kind, bool manualReset, int32_t value, int32_t maximum, bool shared) {
    b->kind = kind;
    b->manualReset = manualReset ? 1 : 0;
    b->maximum = maximum;
    b->value.store(value);
    b->owner.store(0);
    b->seq.store(0);
    b->waiters.store(0);
    b->anyWaiters.store(0);
    b->shared = shared ? 1 : 0;
    for (auto& h : b->holders) h = {0, 0};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Named objects: one file per name under <runtime>/kobj, mapped shared, guarded by a folder lock.

struct NamedRegistry {
    static constexpr size_t kMapSize = (sizeof(ObjectBlock) + 4095) / 4096 * 4096;

    struct Opened {
        ObjectBlock* block = nullptr;
        void* mapping = nullptr;
        bool existed = false;
        int error = kErrorSuccess;
    };

    static std::string Folder() { return Platform::paths::RuntimeDir() + "/kobj"; }

    static bool Encode(const std::string& name, std::string* out) {
        std::string ns = "L_";
        std::string rest = name;
        if (rest.rfind("Global\\", 0) == 0) {
            ns = "G_";
            rest = rest.substr(7);
        } else if (rest.rfind("Local\\", 0) == 0) {
            rest = rest.substr(6);
        }
        if (rest.empty() || rest.find('\\') != std::string::npos) return false;
        std::string enc = ns;
        static const char* hex = "0123456789ABCDEF";
        for (unsigned char c : rest) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
                enc += char(c);
            } else {
                enc += '%';
                enc += hex[c >> 4];
                enc += hex[c & 15];
            }
        }
        if (enc.size() > 240) return false;
        *out = enc;
        return true;
    }

    class FolderLock {
    public:
        FolderLock() {
            const std::string folder = Folder();
            if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
            m_fd = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (m_fd >= 0) flock(m_fd, LOCK_EX);
        }
        ~FolderLock() {
            if (m_fd >= 0) {
                flock(m_fd, LOCK_UN);
                close(m_fd);
            }
        }
        bool ok() const { return m_fd >= 0; }

    private:
        int m_fd = -1;
    };

    static bool AnyHolderAlive(ObjectBlock* b) {
        for (auto& h : b->holders) {
            if (h.count > 0 && ProcessAlive(h.pid)) return true;
        }
        return false;
    }

    static bool AddHolder(ObjectBlock* b) {
        const int32_t pid = getpid();
        for (auto& h : b->holders) {
            if (h.count > 0 && !ProcessAlive(h.pid)) h = {0, 0};
        }
        for (auto& h : b->holders) {
            if (h.pid == pid && h.count > 0) {
                ++h.count;
                return true;
            }
        }
        for (auto& h : b->holders) {
            if (h.count == 0) {
                h = {pid, 1};
                return true;
            }
        }
        return false;
    }

    static Opened Open(const std::string& name, uint32_t kind, bool create, bool manualReset, int32_t value,
                       int32_t maximum) {
        Opened r;
        std::string enc;
        if (!Encode(name, &enc)) {
            r.error = kErrorInvalidParameter;
            return r;
        }
        FolderLock lock;
        if (!lock.ok()) {
            r.error = kErrorAccessDenied;
            return r;
        }
        const std::string path = Folder() + "/" + enc;
        int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        bool fresh = false;
        if (fd < 0 && errno == ENOENT) {
            if (!create) {
                r.error = kErrorFileNotFound;
                return r;
            }
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            fresh = true;
        }
        if (fd < 0) {
            r.error = errno == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
            return r;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (fresh && ftruncate(fd, kMapSize) != 0)) {
            close(fd);
            r.error = kErrorAccessDenied;
            return r;
        }
        if (!fresh && size_t(st.st_size) < kMapSize) {
            // A file left half made by a process that died while creating it.
            if (ftruncate(fd, kMapSize) != 0) {
                close(fd);
                r.error = kErrorAccessDenied;
                return r;
            }
        }
        void* map = mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED) {
            r.error = kErrorAccessDenied;
            return r;
        }
        auto* b = static_cast<ObjectBlock*>(map);
        const bool stale = !fresh && (b->magic.load() != kMagicReady || !AnyHolderAlive(b));
        if (fresh || stale) {
            if (!create) {
                munmap(map, kMapSize);
                unlink(path.c_str());
                r.error = kErrorFileNotFound;
                return r;
            }
            b->magic.store(0);
            InitBlock(b, kind, manualReset, value, maximum, true);
            b->magic.store(kMagicReady);
        } else if (b->kind != kind) {
            munmap(map, kMapSize);
            r.error = kErrorInvalidHandle;
            return r;
        } else {
            r.existed = true;
        }
        if (!AddHolder(b)) {
            munmap(map, kMapSize);
            r.error = kErrorAccessDenied;
            return r;
        }
        r.block = b;
        r.mapping = map;
        return r;
    }

    static void Close(const std::string& name, void* mapping) {
        std::string enc;
        if (!Encode(name, &enc)) return;
        FolderLock lock;
        auto* b = static_cast<ObjectBlock*>(mapping);
        const int32_t pid = getpid();
        bool anyLeft = false;
        for (auto& h : b->holders) {
            if (h.pid == pid && h.count > 0) {
                if (--h.count == 0) h.pid = 0;
            }
            if (h.count > 0 && ProcessAlive(h.pid)) anyLeft = true;
        }
        munmap(mapping, kMapSize);
        if (!anyLeft) unlink((Folder() + "/" + enc).c_str());
    }
};

void MultiWaitCall::Set(WaitvCall call) {
    g_waitv.store(call ? call : &DefaultWaitv);
    g_noWaitv.store(false);
}

std::string NamedObjectPath(const std::string& name) {
    std::string enc;
    if (!NamedRegistry::Encode(name, &enc)) return {};
    return NamedRegistry::Folder() + "/" + enc;
}

// ---------------------------------------------------------------------------------------------

Waitable::Waitable(ObjectBlock* block, std::string name, void* mapping, size_t)
    : m_block(block), m_name(std::move(name)) {
    if (mapping) {
        m_ref = std::shared_ptr<ObjectBlock>(block, [name = m_name, mapping](ObjectBlock*) {
            NamedRegistry::Close(name, mapping);
        });
    } else {
        m_ref = std::shared_ptr<ObjectBlock>(block);
    }
}

Waitable::~Waitable() = default;

int32_t Waitable::Wait(uint32_t timeoutMs) const {
    ObjectBlock* b = m_block;
    return WaitBlocks(&b, 1, timeoutMs);
}

int32_t WaitForAny(std::span<const Waitable* const> objects, uint32_t timeoutMs) {
    if (objects.empty() || objects.size() > kMaxWaitObjects) return kWaitFailed;
    ObjectBlock* blocks[kMaxWaitObjects];
    for (size_t i = 0; i < objects.size(); ++i) {
        if (!objects[i]) return kWaitFailed;
        blocks[i] = objects[i]->Block();
    }
    return WaitBlocks(blocks, objects.size(), timeoutMs);
}

namespace {
template <class T>
std::unique_ptr<T> MakeNamed(const std::string& name, uint32_t kind, bool create, bool manualReset, int32_t value,
                             int32_t maximum, bool* existed, int* error) {
    auto r = NamedRegistry::Open(name, kind, create, manualReset, value, maximum);
    if (existed) *existed = r.existed;
    if (error) *error = r.block ? (r.existed ? kErrorAlreadyExists : kErrorSuccess) : r.error;
    if (!r.block) return nullptr;
    return std::unique_ptr<T>(new T(r.block, name, r.mapping, NamedRegistry::kMapSize));
}
ObjectBlock* NewBlock(uint32_t kind, bool manualReset, int32_t value, int32_t maximum) {
    auto* b = new ObjectBlock;
    InitBlock(b, kind, manualReset, value, maximum, false);
    b->magic.store(kMagicReady);
    return b;
}
}  // namespace

// Event ---------------------------------------------------------------------------------------

Event::Event(bool manualReset, bool initialState)
    : Waitable(NewBlock(kKindEvent, manualReset, initialState ? 1 : 0, 1), {}, nullptr, 0) {}

std::unique_ptr<Event> Event::CreateNamed(const std::string& name, bool manualReset, bool initialState,
                                          bool* alreadyExisted, int* error) {
    return MakeNamed<Event>(name, kKindEvent, true, manualReset, initialState ? 1 : 0, 1, alreadyExisted, error);
}

std::unique_ptr<Event> Event::OpenNamed(const std::string& name, int* error) {
    return MakeNamed<Event>(name, kKindEvent, false, false, 0, 1, nullptr, error);
}

void Event::Set() const {
    const auto keep = KeepAlive();
    // Already signalled: every waiter sees the value before it sleeps, so there is nobody to wake.
    if (Block()->value.exchange(1) == 1) return;
    Wake(Block());
}

void Event::Reset() const { Block()->value.store(0); }

bool Event::IsSet() const { return Block()->value.load() != 0; }

// Mutex ---------------------------------------------------------------------------------------

Mutex::Mutex(bool initiallyOwned) : Waitable(NewBlock(kKindMutex, false, 0, 0), {}, nullptr, 0) {
    if (initiallyOwned) TryAcquire(Block());
}

std::unique_ptr<Mutex> Mutex::CreateNamed(const std::string& name, bool initiallyOwned, bool* alreadyExisted,
                                          int* error) {
    bool existed = false;
    auto m = MakeNamed<Mutex>(name, kKindMutex, true, false, 0, 0, &existed, error);
    if (alreadyExisted) *alreadyExisted = existed;
    // As on Windows, initial ownership is asked for only of a new mutex.
    if (m && initiallyOwned && !existed) TryAcquire(m->Block());
    return m;
}

std::unique_ptr<Mutex> Mutex::OpenNamed(const std::string& name, int* error) {
    return MakeNamed<Mutex>(name, kKindMutex, false, false, 0, 0, nullptr, error);
}

bool Mutex::Release() const {
    const auto keep = KeepAlive();
    ObjectBlock* b = Block();
    if (b->owner.load() != SelfId()) return false;
    if (b->value.fetch_sub(1) == 1) {
        b->owner.store(0);
        Wake(b);
    }
    return true;
}

// Semaphore -----------------------------------------------------------------------------------

Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount)
    : Waitable(NewBlock(kKindSemaphore, false, std::clamp(initialCount, 0, std::max(maximumCount, 0)),
                        std::max(maximumCount, 0)),
               {}, nullptr, 0) {}

std::unique_ptr<Semaphore> Semaphore::CreateNamed(const std::string& name, int32_t initialCount, int32_t maximumCount,
                                                  bool* alreadyExisted, int* error) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        if (error) *error = kErrorInvalidParameter;
        return nullptr;
    }
    return MakeNamed<Semaphore>(name, kKindSemaphore, true, false, initialCount, maximumCount, alreadyExisted, error);
}

std::unique_ptr<Semaphore> Semaphore::OpenNamed(const std::string& name, int* error) {
    return MakeNamed<Semaphore>(name, kKindSemaphore, false, false, 0, 0, nullptr, error);
}

bool Semaphore::Release(int32_t count, int32_t* previousCount) const {
    const auto keep = KeepAlive();
    ObjectBlock* b = Block();
    if (count <= 0) return false;
    int32_t c = b->value.load();
    do {
        if (int64_t(c) + count > b->maximum) return false;
    } while (!b->value.compare_exchange_weak(c, c + count));
    if (previousCount) *previousCount = c;
    Wake(b);
    return true;
}

}  // namespace Platform::sync
