// Events, mutexes and semaphores with Windows semantics, in one process or shared between processes.
//
// Every object keeps its state in a small block of memory with a 32-bit sequence word. A state change
// bumps the word and wakes the futex waiters on it, so one thread can wait on several objects at once
// (futex_waitv). Unnamed objects keep the block in the process; named objects ("Global\Name",
// "Local\Name" or "Name") map a file under the runtime folder, so every process that opens one name with
// the same IVRA_RUNTIME_DIR shares one object. The object lives as long as one handle to it is open.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace Platform::sync {

// Wait results, numbered as the Windows wait functions number them.
constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int32_t kWaitObject0 = 0;
constexpr int32_t kWaitAbandoned0 = 0x80;
constexpr int32_t kWaitTimeout = 258;
constexpr int32_t kWaitFailed = -1;

// Status codes of the named-object calls.
constexpr int kErrorSuccess = 0;
constexpr int kErrorFileNotFound = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorInvalidHandle = 6;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorAlreadyExists = 183;
constexpr int kErrorNotOwner = 288;
constexpr int kErrorTooManyPosts = 298;

struct ObjectBlock;  // the shared state of one object

// Base of everything one can wait on.
class Waitable {
public:
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;
    virtual ~Waitable();

    // Waits until the object is signalled (and takes it, for auto-reset events, mutexes and semaphores).
    // Returns kWaitObject0, kWaitAbandoned0 (a mutex whose owner ended without releasing it; it is taken
    // all the same), kWaitTimeout or kWaitFailed.
    int32_t Wait(uint32_t timeoutMs) const;

    const std::string& Name() const { return m_name; }
    ObjectBlock* Block() const { return m_block; }

protected:
    Waitable(ObjectBlock* block, std::string name, void* mapping, size_t mappingSize);
    // Keeps the state alive while a signalling call finishes: a waiter that was released may destroy
    // the object before the signalling thread has returned.
    std::shared_ptr<ObjectBlock> KeepAlive() const { return m_ref; }

private:
    ObjectBlock* m_block;
    std::string m_name;  // empty for unnamed objects
    std::shared_ptr<ObjectBlock> m_ref;
};

// Waits until one of the objects is signalled; the lowest index wins when several are.
// Returns kWaitObject0 + index, kWaitAbandoned0 + index, kWaitTimeout or kWaitFailed
// (no objects, more than 64, or a null entry).
int32_t WaitForAny(std::span<const Waitable* const> objects, uint32_t timeoutMs);

class Event final : public Waitable {
public:
    Event(bool manualReset, bool initialState);
    // Creates the named event or opens it when it exists (then *alreadyExisted is true and the
    // reset mode and initial state given here are ignored). Null on failure, with *error set.
    static std::unique_ptr<Event> CreateNamed(const std::string& name, bool manualReset, bool initialState,
                                              bool* alreadyExisted = nullptr, int* error = nullptr);
    // Opens an existing named event; null with kErrorFileNotFound when there is none.
    static std::unique_ptr<Event> OpenNamed(const std::string& name, int* error = nullptr);

    void Set() const;
    void Reset() const;
    bool IsSet() const;

    // Adopts an object block (used by the named-object registry).
    Event(ObjectBlock* block, std::string name, void* mapping, size_t mappingSize)
        : Waitable(block, std::move(name), mapping, mappingSize) {}
};

class Mutex final : public Waitable {
public:
    explicit Mutex(bool initiallyOwned = false);
    static std::unique_ptr<Mutex> CreateNamed(const std::string& name, bool initiallyOwned,
                                              bool* alreadyExisted = nullptr, int* error = nullptr);
    static std::unique_ptr<Mutex> OpenNamed(const std::string& name, int* error = nullptr);

    // Releases one level of ownership; false (kErrorNotOwner) when the calling thread does not own it.
    bool Release() const;

    // Adopts an object block (used by the named-object registry).
    Mutex(ObjectBlock* block, std::string name, void* mapping, size_t mappingSize)
        : Waitable(block, std::move(name), mapping, mappingSize) {}
};

class Semaphore final : public Waitable {
public:
    Semaphore(int32_t initialCount, int32_t maximumCount);
    static std::unique_ptr<Semaphore> CreateNamed(const std::string& name, int32_t initialCount,
                                                  int32_t maximumCount, bool* alreadyExisted = nullptr,
                                                  int* error = nullptr);
    static std::unique_ptr<Semaphore> OpenNamed(const std::string& name, int* error = nullptr);

    // Adds count to the semaphore; false (kErrorTooManyPosts) when that would pass the maximum.
    bool Release(int32_t count = 1, int32_t* previousCount = nullptr) const;

    // Adopts an object block (used by the named-object registry).
    Semaphore(ObjectBlock* block, std::string name, void* mapping, size_t mappingSize)
        : Waitable(block, std::move(name), mapping, mappingSize) {}
};

// The file that backs a named object, for diagnostics and tests.
std::string NamedObjectPath(const std::string& name);

// The futex_waitv call behind waits for several objects. A call that fails with anything but a change, a
// signal or a time-out makes those waits use the common-word fallback from then on. Only the test access
// (tests/sync_test_access.h) puts another call in its place.
using WaitvCall = long (*)(void* waiters, unsigned n, unsigned flags, const struct timespec* timeout, int clock);
class MultiWaitCall {
    friend struct SyncTestAccess;
    static void Set(WaitvCall call);  // null: the real one
};

}  // namespace Platform::sync
