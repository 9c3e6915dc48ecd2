#include "Platform/sharedtex/sharedtex.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::sharedtex {

constexpr uint32_t kMagic = 0x54535649u;  // "IVST"
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 4096;
constexpr uint64_t kMaxBytes = 1ull << 30;

struct SharedTextureHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t width, height, pitch, format;
    uint64_t dataOffset, dataSize;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint64_t key;       // the key that may take the texture next
    uint64_t releaseNs; // CLOCK_MONOTONIC time of the last release
    uint32_t held;      // 1 while a process holds it
    int32_t holderPid;  // that process
    std::atomic<uint32_t> ready;
};
static_assert(sizeof(SharedTextureHeader) <= kHeaderSize);

namespace {

void SetError(int* error, int value) {
    if (error) *error = value;
}

int FromErrno(int e) {
    switch (e) {
        case ENOENT: return kErrorFileNotFound;
        case EACCES:
        case EPERM: return kErrorAccessDenied;
        case EEXIST: return kErrorAlreadyExists;
        case ENOMEM:
        case ENOSPC: return kErrorNotEnoughMemory;
        default: return kErrorInvalidParameter;
    }
}

bool Alive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

// Locks the header's mutex; a process that died holding it leaves it consistent again.
bool Lock(SharedTextureHeader* h) {
    const int rc = pthread_mutex_lock(&h->mutex);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&h->mutex);
        return true;
    }
    return rc == 0;
}

timespec After(uint32_t ms) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

std::string SharedTexture::ObjectName(const std::string& name) {
    std::string rest = name;
    for (const char* prefix : {"Global\\", "Local\\"})
        if (rest.rfind(prefix, 0) == 0) {
            rest = rest.substr(strlen(prefix));
            break;
        }
    if (rest.empty() || rest.size() > 200) return {};
    for (char c : rest)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return {};
    return "/ivra.tex." + rest;
}

std::unique_ptr<SharedTexture> SharedTexture::Create(const std::string& name, uint32_t width, uint32_t height,
                                                     uint32_t format, uid_t ownerUid, int* error) {
    const std::string object = ObjectName(name);
    const uint64_t pitch = static_cast<uint64_t>(width) * 4;
    const uint64_t bytes = pitch * height;
    if (object.empty() || width == 0 || height == 0 || bytes > kMaxBytes) {
        SetError(error, kErrorInvalidParameter);
        return nullptr;
    }
    const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetError(error, FromErrno(errno));
        return nullptr;
    }
    if (geteuid() == 0 && ownerUid != 0) {
        if (fchown(fd, ownerUid, static_cast<gid_t>(-1)) != 0) {
            // A texture the session user cannot open is of no use to anybody.
            SetError(error, FromErrno(errno));
            close(fd);
            shm_unlink(object.c_str());
            return nullptr;
        }
    }
    const size_t size = kHeaderSize + bytes;
    void* map = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0)
        map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int saved = errno;
    close(fd);
    if (map == MAP_FAILED) {
        shm_unlink(object.c_str());
        SetError(error, FromErrno(saved));
        return nullptr;
    }
    auto* h = static_cast<SharedTextureHeader*>(map);
    h->magic = kMagic;
    h->version = kVersion;
    h->width = width;
    h->height = height;
    h->pitch = static_cast<uint32_t>(pitch);
    h->format = format;
    h->dataOffset = kHeaderSize;
    h->dataSize = bytes;
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&h->mutex, &ma);
    pthread_mutexattr_destroy(&ma);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&h->cond, &ca);
    pthread_condattr_destroy(&ca);
    h->key = 0;
    h->held = 0;
    h->holderPid = 0;
    h->ready.store(1, std::memory_order_release);

    std::unique_ptr<SharedTexture> t(new SharedTexture);
    t->m_name = name;
    t->m_object = object;
    t->m_header = h;
    t->m_mappingSize = size;
    t->m_bits = static_cast<uint8_t*>(map) + kHeaderSize;
    t->m_width = width;
    t->m_height = height;
    t->m_pitch = h->pitch;
    t->m_format = format;
    t->m_creator = true;
    SetError(error, kErrorSuccess);
    return t;
}

std::unique_ptr<SharedTexture> SharedTexture::Open(const std::string& name, int* error) {
    const std::string object = ObjectName(name);
    if (object.empty()) {
        SetError(error, kErrorInvalidParameter);
        return nullptr;
    }
    const int fd = shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        SetError(error, FromErrno(errno));
        return nullptr;
    }
    struct stat st{};
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) > kHeaderSize &&
        static_cast<uint64_t>(st.st_size) <= kHeaderSize + kMaxBytes)
        map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        SetError(error, kErrorBadFormat);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    auto* h = static_cast<SharedTextureHeader*>(map);
    // The header comes from another process: its sizes must describe the object they sit in.
    const uint64_t rows = static_cast<uint64_t>(h->pitch) * h->height;
    if (h->ready.load(std::memory_order_acquire) != 1 || h->magic != kMagic || h->version != kVersion ||
        h->dataOffset != kHeaderSize || h->width == 0 || h->height == 0 ||
        h->pitch < static_cast<uint64_t>(h->width) * 4 || rows > h->dataSize || h->dataSize > size - kHeaderSize) {
        munmap(map, size);
        SetError(error, kErrorBadFormat);
        return nullptr;
    }
    std::unique_ptr<SharedTexture> t(new SharedTexture);
    t->m_name = name;
    t->m_object = object;
    t->m_header = h;
    t->m_mappingSize = size;
    t->m_bits = static_cast<uint8_t*>(map) + kHeaderSize;
    t->m_width = h->width;
    t->m_height = h->height;
    t->m_pitch = h->pitch;
    t->m_format = h->format;
    SetError(error, kErrorSuccess);
    return t;
}

SharedTexture::~SharedTexture() {
    if (m_header) {
        // A handle that goes away while it holds the texture gives it back under the key it took.
        if (Lock(m_header)) {
            if (m_header->held && m_header->holderPid == getpid()) {
                m_header->held = 0;
                m_header->holderPid = 0;
                pthread_cond_broadcast(&m_header->cond);
            }
            pthread_mutex_unlock(&m_header->mutex);
        }
        munmap(m_header, m_mappingSize);
    }
    if (m_creator) Unlink();
}

uint64_t SharedTexture::LastReleaseNs() const { return m_header->releaseNs; }

void SharedTexture::Unlink() {
    if (!m_object.empty()) shm_unlink(m_object.c_str());
    m_creator = false;
}

int32_t SharedTexture::AcquireSync(uint64_t key, uint32_t timeoutMs) {
    SharedTextureHeader* h = m_header;
    if (!Lock(h)) return kWaitFailed;
    const timespec deadline = After(timeoutMs);
    int32_t result = kWaitTimeout;
    for (;;) {
        if (!h->held && h->key == key) {
            result = kWaitObject0;
            break;
        }
        if (h->held && !Alive(h->holderPid)) {
            // The holder ended without giving the texture back.
            result = kWaitAbandoned;
            break;
        }
        if (timeoutMs == 0) break;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!Before(now, deadline)) break;
        // Wake at least every 100 ms to notice a holder that ended.
        timespec until = After(100);
        if (Before(deadline, until)) until = deadline;
        const int rc = pthread_cond_timedwait(&h->cond, &h->mutex, &until);
        if (rc == EOWNERDEAD) pthread_mutex_consistent(&h->mutex);
    }
    if (result != kWaitTimeout) {
        h->held = 1;
        h->holderPid = getpid();
    }
    pthread_mutex_unlock(&h->mutex);
    return result;
}

bool SharedTexture::ReleaseSync(uint64_t key, int* error) {
    SharedTextureHeader* h = m_header;
    if (!Lock(h)) {
        SetError(error, kErrorInvalidParameter);
        return false;
    }
    const bool owner = h->held && h->holderPid == getpid();
    if (owner) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        h->releaseNs = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
        h->key = key;
        h->held = 0;
        h->holderPid = 0;
        pthread_cond_broadcast(&h->cond);
    }
    pthread_mutex_unlock(&h->mutex);
    SetError(error, owner ? kErrorSuccess : kErrorNotOwner);
    return owner;
}

}  // namespace Platform::sharedtex
