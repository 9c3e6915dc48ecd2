#include "Subsystems/utility/Ivra_PrivacyMode.h"
#include "Subsystems/utility/Ivra_Process.h"

#include "Platform/windows/windows.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_ProcessIdentity.h"
#include "Subsystems/utility/Ivra_Registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace Ivra::Utility {
namespace {

const Ivra::Logger::UnitLog s_log{L"IvraPrivacyMode"};
namespace pw = Platform::windows;
namespace pi = Platform::input;
using Clock = std::chrono::steady_clock;

constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_APP = 0x8000;
constexpr uint32_t kWakeMessage = 0x0400;  // a desktop switch or a queued request
constexpr uint32_t kSendTimeoutMs = 5000;  // a window thread that does not answer in this time is given up
constexpr int kWatchWaitMs = 500;          // the watcher looks again at least this often
constexpr int kWindowWaitMs = 250;         // a window thread looks at the input desktop at least this often
constexpr uint32_t kDisplayAffinityExcludeFromCapture = 0x11;
constexpr int kPrivacyBand = 2;
constexpr long kErrorCallNotImplemented = 120;
constexpr long kErrorNoSid = 1332;
constexpr int kErrorNoWindow = 1400;

struct Request {
    uint32_t message = 0;
    std::vector<PrivacyMode::INPUT> inputs;
    int size = 0;
    std::vector<PrivacyMode::POINTER_TOUCH_INFO> contacts;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int64_t result = 0;

    void Finish(int64_t value) {
        std::lock_guard<std::mutex> lock(mutex);
        result = value;
        done = true;
        cv.notify_all();
    }
};

// The handle of a privacy window: the queue through which other threads reach its thread.
struct PrivacyWindow {
    std::wstring desktop;
    uint32_t windowId = 0;
    std::mutex mutex;
    pw::OverlayWindow* window = nullptr;  // owned by the window thread; null once it is gone
    std::deque<std::shared_ptr<Request>> queue;

    // Like a sent message: the caller waits until the window thread has handled it (or the time-out).
    int64_t Send(const std::shared_ptr<Request>& request, uint32_t timeoutMs) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!window) return 0;
            queue.push_back(request);
            window->Post(kWakeMessage);
        }
        std::unique_lock<std::mutex> lock(request->mutex);
        if (!request->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return request->done; })) {
            return 0;
        }
        return request->result;
    }
    void Wake() {
        std::lock_guard<std::mutex> lock(mutex);
        if (window) window->Post(kWakeMessage);
    }
};

struct Failure {
    int count = 0;
    Clock::time_point nextTry;
};

}  // namespace

// The unit's state. Its threads hold it too, so it stays whole while one of them still runs.
struct IvraPrivacyMode::Unit : std::enable_shared_from_this<IvraPrivacyMode::Unit> {
    explicit Unit(PrivacyModeNeighbours& n) : neighbours(n) {}

    PrivacyModeNeighbours& neighbours;
    std::atomic<bool> setting{false};
    std::atomic<bool> flag{false};
    std::atomic<bool> startInProgress{false};
    std::atomic<uint64_t> generation{0};  // changed with the flag, under the table mutex
    std::mutex tableMutex;
    std::map<std::wstring, std::shared_ptr<PrivacyWindow>> table;
    std::map<std::wstring, Failure> failures;  // under the table mutex
    std::atomic<int> compositionFlag{0};

    std::mutex changeMutex;
    std::condition_variable changeCv;
    uint64_t changeSeq = 0;

    std::atomic<int> watchers{0};
    std::atomic<int> windowThreads{0};

    int switchListener = 0;  // under the table mutex

    void NotifyChange() {
        {
            std::lock_guard<std::mutex> lock(changeMutex);
            ++changeSeq;
        }
        changeCv.notify_all();
    }
    uint64_t ChangeSeq() {
        std::lock_guard<std::mutex> lock(changeMutex);
        return changeSeq;
    }
    void WaitForChange(uint64_t& seen, int timeoutMs) {
        std::unique_lock<std::mutex> lock(changeMutex);
        changeCv.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 1)), [&] { return changeSeq != seen; });
        seen = changeSeq;
    }

    // Writes "EnableAeroPeek" for the console user; the Windows status as result.
    long SetAeroPeek(uint32_t value) {
        const std::wstring sid = neighbours.ConsoleUserSid();
        if (sid.empty()) return kErrorNoSid;
        return neighbours.SetDWORDRegValue(sid + L"\\Software\\Microsoft\\Windows\\DWM", L"EnableAeroPeek", value);
    }

    // Called with the table mutex held.
    void RecordFailureLocked(const std::wstring& desktop) {
        Failure& f = failures[desktop];
        ++f.count;
        f.nextTry = Clock::now() + std::chrono::milliseconds(IvraPrivacyMode::BackoffDelayMs(f.count));
    }

    // Ends the count of a running thread when the thread ends. The count is taken before the thread is
    // started, so a thread that has not run yet is counted too.
    struct CountGuard {
        Unit& unit;
        std::atomic<int>& counter;
        CountGuard(Unit& u, std::atomic<int>& c) : unit(u), counter(c) {}
        ~CountGuard() {
            --counter;
            unit.NotifyChange();
        }
    };

    void StartPrivacyMode(uint64_t generation, std::wstring watchedDesktop);
    void WatchInputDesktop(uint64_t generation);
    void OnDesktopSwitch();
    std::shared_ptr<PrivacyWindow> WindowForInputDesktop(std::wstring& desktop);
};

void IvraPrivacyMode::Unit::StartPrivacyMode(uint64_t generation, std::wstring watchedDesktop) {
    Unit& g = *this;
    CountGuard running(g, g.windowThreads);
    const auto giveUp = [&] {
        {
            std::lock_guard<std::mutex> lock(g.tableMutex);
            RecordFailureLocked(watchedDesktop);
            g.startInProgress.store(false);
        }
        NotifyChange();
    };

    const std::wstring name = neighbours.InputDesktopName();
    if (name.empty()) {
        s_log.Normal(L"OpenInputDesktop returned a desktop with no name!");
        giveUp();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g.tableMutex);
        if (g.table.count(name)) {
            s_log.Normal(L"_startPrivacyMode asked to create privacy window for desktop which already has one! "
                         L"Aborting...");
            g.startInProgress.store(false);
            NotifyChange();
            return;
        }
    }
    if (!pi::SetThreadDesktop(name)) {
        s_log.Normal(L"SetThreadDesktop failed, last error %d\n", kErrorNoWindow);
        giveUp();
        return;
    }
    s_log.Normal(L"_startPrivacyMode()");
    int x = 0, y = 0, width = 0, height = 0;
    pw::WindowOptions options;
    options.clickThrough = true;
    options.topMost = true;
    options.hidden = true;
    options.excludeFromCapture = true;
    options.displayAffinity = kDisplayAffinityExcludeFromCapture;
    options.band = kPrivacyBand;
    options.title = "Ivra Privacy Screen";
    int error = 0;
    std::unique_ptr<pw::OverlayWindow> window;
    if (pw::VirtualScreenBounds(x, y, width, height)) {
        window = pw::OverlayWindow::Create(x, y, width, height, options, &error);
    } else {
        error = kErrorNoWindow;
    }
    if (!window) {
        s_log.Normal(L"Unable to create privacy window, last error = %d", error);
        giveUp();
        return;
    }
    const bool composition = neighbours.IsCompositionEnabled();
    g.compositionFlag.store(composition ? 1 : 0);
    if (composition) {
        const long status = SetAeroPeek(0);
        if (status != 0) s_log.Normal(L"Error disabling Aero Peek, last error = %d", static_cast<int>(status));
    }

    auto handle = std::make_shared<PrivacyWindow>();
    handle->desktop = name;
    handle->windowId = window->Id();
    handle->window = window.get();
    bool stale = false;
    {
        std::lock_guard<std::mutex> lock(g.tableMutex);
        // A window whose privacy mode has ended meanwhile leaves no entry behind.
        if (!g.flag.load() || g.generation.load() != generation) {
            stale = true;
        } else {
            g.table[name] = handle;
            g.failures.erase(watchedDesktop);
            g.failures.erase(name);
        }
        g.startInProgress.store(false);
    }
    NotifyChange();
    if (stale) {
        std::lock_guard<std::mutex> lock(handle->mutex);
        handle->window = nullptr;
        return;
    }

    const bool winlogon = name == L"Winlogon";
    bool blocked = false;
    const auto unblock = [&](const wchar_t* failureLine) {
        if (!blocked) return;
        if (!pi::BlockLocalInput(false)) s_log.Normal(failureLine, kErrorCallNotImplemented);
        blocked = false;
        NotifyChange();
    };
    bool destroyed = false;
    while (g.flag.load() && g.generation.load() == generation && !destroyed) {
        if (!winlogon) {
            const std::wstring current = neighbours.InputDesktopName();
            if (current == name && !blocked) {
                if (pi::BlockLocalInput(true)) {
                    blocked = true;
                    NotifyChange();
                } else {
                    s_log.Normal(L"Error: Blocking local input failed. Last Error = %d",
                                 static_cast<int>(kErrorCallNotImplemented));
                }
            } else if (current != name && blocked) {
                unblock(L"Error: Unblocking local input failed. Last Error = %d");
            }
        }
        window->Wait(kWindowWaitMs);
        window->TakeExposed();
        uint32_t message = 0;
        while (window->TakeMessage(message)) {
        }
        while (true) {
            std::shared_ptr<Request> request;
            {
                std::lock_guard<std::mutex> lock(handle->mutex);
                if (handle->queue.empty()) break;
                request = handle->queue.front();
                handle->queue.pop_front();
            }
            int64_t result = 0;
            if (request->message == WM_APP) {
                result = pi::SendInput(static_cast<uint32_t>(request->inputs.size()), request->inputs.data(),
                                       request->size);
            } else if (request->message == WM_APP + 1) {
                result = pi::InjectTouch(static_cast<uint32_t>(request->contacts.size()), request->contacts.data());
            } else if (request->message == WM_CLOSE) {
                // The window is destroyed: input goes back to the user.
                if (!pi::BlockLocalInput(false)) {
                    s_log.Normal(L"Unblocking input failed (in message loop), last error = %d",
                                 static_cast<int>(kErrorCallNotImplemented));
                }
                if (blocked) {
                    blocked = false;
                    NotifyChange();
                }
                destroyed = true;
            }
            request->Finish(result);
        }
    }
    unblock(L"Error: Unblocking local input failed. Last Error = %d");
    std::deque<std::shared_ptr<Request>> unanswered;
    {
        std::lock_guard<std::mutex> lock(handle->mutex);
        handle->window = nullptr;
        unanswered.swap(handle->queue);
    }
    for (auto& request : unanswered) request->Finish(0);
    {
        // A window thread that ends by itself takes its own entry with it.
        std::lock_guard<std::mutex> lock(g.tableMutex);
        auto it = g.table.find(name);
        if (it != g.table.end() && it->second == handle) g.table.erase(it);
    }
    window.reset();
}

void IvraPrivacyMode::Unit::WatchInputDesktop(uint64_t generation) {
    Unit& g = *this;
    CountGuard running(g, g.watchers);
    uint64_t seen = ChangeSeq();
    while (g.flag.load() && g.generation.load() == generation) {
        if (g.startInProgress.load()) {
            WaitForChange(seen, kWatchWaitMs);
            continue;
        }
        const std::wstring name = neighbours.InputDesktopName();
        if (name.empty()) {
            WaitForChange(seen, kWatchWaitMs);
            continue;
        }
        int waitMs = kWatchWaitMs;
        bool started = false;
        {
            std::lock_guard<std::mutex> lock(g.tableMutex);
            if (g.flag.load() && g.generation.load() == generation && !g.table.count(name)) {
                const auto failed = g.failures.find(name);
                const auto now = Clock::now();
                if (failed != g.failures.end() && now < failed->second.nextTry) {
                    // Back off from a desktop whose window keeps failing.
                    waitMs = static_cast<int>(
                        std::chrono::ceil<std::chrono::milliseconds>(failed->second.nextTry - now).count());
                } else {
                    g.startInProgress.store(true);
                    ++g.windowThreads;
                    try {
                        std::thread([unit = shared_from_this(), generation, name] {
                            unit->StartPrivacyMode(generation, name);
                        }).detach();
                        started = true;
                    } catch (const std::system_error&) {
                        --g.windowThreads;
                        g.startInProgress.store(false);
                        RecordFailureLocked(name);
                    }
                }
            }
        }
        if (!started) WaitForChange(seen, std::min(waitMs, kWatchWaitMs));
    }
}

void IvraPrivacyMode::Unit::OnDesktopSwitch() {
    Unit& g = *this;
    {
        std::lock_guard<std::mutex> lock(g.tableMutex);
        for (auto& [name, window] : g.table) window->Wake();
    }
    NotifyChange();
}

std::shared_ptr<PrivacyWindow> IvraPrivacyMode::Unit::WindowForInputDesktop(std::wstring& desktop) {
    desktop = neighbours.InputDesktopName();
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = table.find(desktop);
    return it == table.end() ? nullptr : it->second;
}

// The real neighbours ---------------------------------------------------------------------------------

bool SystemPrivacyModeNeighbours::IsUserSystem() { return Ivra::Utility::Ivra_Process::IsUserSystem(); }

std::wstring SystemPrivacyModeNeighbours::ConsoleUserSid() { return Ivra::Utility::GetSIDForCurrentConsoleUser(-1); }

long SystemPrivacyModeNeighbours::SetDWORDRegValue(const std::wstring& keyUnderUsers, const std::wstring& valueName,
                                                   uint32_t value) {
    return Ivra::Utility::SetDWORDRegValue(HKEY_USERS, keyUnderUsers, valueName, value);
}

bool SystemPrivacyModeNeighbours::IsCompositionEnabled() { return pw::IsCompositionEnabled(); }

std::wstring SystemPrivacyModeNeighbours::InputDesktopName() { return pi::InputDesktopName(); }

// The privacy mode ------------------------------------------------------------------------------------

IvraPrivacyMode::IvraPrivacyMode(PrivacyModeNeighbours& neighbours) : m_unit(std::make_shared<Unit>(neighbours)) {}

IvraPrivacyMode::~IvraPrivacyMode() {
    Unit& g = *m_unit;
    if (g.flag.load()) Disable();
    int listener = 0;
    {
        std::lock_guard<std::mutex> lock(g.tableMutex);
        listener = g.switchListener;
        g.switchListener = 0;
    }
    if (listener) pi::RemoveDesktopSwitchListener(listener);
    // The threads ask the neighbours until they end, and the neighbours need only outlive this object.
    uint64_t seen = g.ChangeSeq();
    while (g.watchers.load() > 0 || g.windowThreads.load() > 0) g.WaitForChange(seen, kWatchWaitMs);
}

void IvraPrivacyMode::SetSetting(bool on) { m_unit->setting.store(on); }
bool IvraPrivacyMode::Setting() const { return m_unit->setting.load(); }

bool IvraPrivacyMode::Enable() {
    Unit& g = *m_unit;
    s_log.Normal(L"enablePrivacyMode()");
    if (!g.neighbours.IsUserSystem() || !g.setting.load()) return false;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(g.tableMutex);
        if (g.flag.load()) {
            s_log.Normal(L"Privacy mode already enabled()");
            return true;
        }
        g.flag.store(true);
        generation = g.generation.fetch_add(1) + 1;
        if (!g.switchListener) {
            std::weak_ptr<Unit> weak = m_unit;
            g.switchListener = pi::AddDesktopSwitchListener([weak] {
                if (auto unit = weak.lock()) unit->OnDesktopSwitch();
            });
        }
    }
    ++g.watchers;
    try {
        std::thread([unit = m_unit, generation] { unit->WatchInputDesktop(generation); }).detach();
    } catch (const std::system_error&) {
        --g.watchers;
        std::lock_guard<std::mutex> lock(g.tableMutex);
        g.flag.store(false);
        return false;
    }
    g.NotifyChange();
    return true;
}

void IvraPrivacyMode::Disable() {
    Unit& g = *m_unit;
    s_log.Normal(L"disablePrivacyMode");
    {
        std::lock_guard<std::mutex> lock(g.tableMutex);
        g.flag.store(false);
        g.generation.fetch_add(1);
        for (auto& [name, window] : g.table) {
            auto request = std::make_shared<Request>();
            request->message = WM_CLOSE;
            window->Send(request, kSendTimeoutMs);
        }
        g.table.clear();
        g.failures.clear();
    }
    g.NotifyChange();
    if (g.compositionFlag.load() == 1) {
        const long status = g.SetAeroPeek(1);
        if (status != 0) s_log.Normal(L"Error enabling Aero Peek, last error = %d", static_cast<int>(status));
    }
}

uint32_t IvraPrivacyMode::SendInput(uint32_t count, const INPUT* inputs, int size) {
    if (!m_unit->flag.load()) return pi::SendInput(count, inputs, size);
    std::wstring desktop;
    std::shared_ptr<PrivacyWindow> window = m_unit->WindowForInputDesktop(desktop);
    if (!window) {
        s_log.Normal(L"PrivacyMode::sendInput failed to process input as there appears to be no privacy screen for "
                     L"the active desktop %ls!",
                     desktop.c_str());
        return 0;
    }
    auto request = std::make_shared<Request>();
    request->message = WM_APP;
    if (inputs && count > 0) request->inputs.assign(inputs, inputs + count);
    request->size = size;
    return static_cast<uint32_t>(window->Send(request, kSendTimeoutMs));
}

bool IvraPrivacyMode::SendTouchInput(uint32_t count, const POINTER_TOUCH_INFO* contacts) {
    if (!m_unit->flag.load()) return pi::InjectTouch(count, contacts);
    std::wstring desktop;
    std::shared_ptr<PrivacyWindow> window = m_unit->WindowForInputDesktop(desktop);
    if (!window) {
        s_log.Normal(L"PrivacyMode::sendTouchInput failed to process input as there appears to be no privacy screen "
                     L"for the active desktop %ls!",
                     desktop.c_str());
        return false;
    }
    auto request = std::make_shared<Request>();
    request->message = WM_APP + 1;
    if (contacts && count > 0) request->contacts.assign(contacts, contacts + count);
    return window->Send(request, kSendTimeoutMs) != 0;
}

IvraPrivacyMode::State IvraPrivacyMode::GetState() const {
    Unit& g = *m_unit;
    State s;
    s.enabled = g.flag.load();
    s.runningWatchers = g.watchers.load();
    s.runningWindowThreads = g.windowThreads.load();
    std::lock_guard<std::mutex> lock(g.tableMutex);
    for (auto& [name, window] : g.table) s.desktops.push_back(name);
    for (auto& [name, failure] : g.failures) s.failures[name] = failure.count;
    return s;
}

bool IvraPrivacyMode::WaitForState(const std::function<bool(const State&)>& predicate, uint32_t timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint64_t seen = m_unit->ChangeSeq();
    while (true) {
        if (predicate(GetState())) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        m_unit->WaitForChange(seen, static_cast<int>(std::min<int64_t>(left, 100)));
    }
}

uint32_t IvraPrivacyMode::WindowOfDesktop(const std::wstring& desktop) const {
    std::lock_guard<std::mutex> lock(m_unit->tableMutex);
    auto it = m_unit->table.find(desktop);
    return it == m_unit->table.end() ? 0 : it->second->windowId;
}

uint32_t IvraPrivacyMode::BackoffDelayMs(int failures) {
    uint32_t delay = 100;
    for (int i = 1; i < failures && delay < 5000; ++i) delay *= 2;
    return std::min<uint32_t>(delay, 5000);
}

// The process's privacy mode ---------------------------------------------------------------------------

IvraPrivacyMode& ProcessPrivacyMode() {
    // Both live on the heap for good: detached threads may still run while the program ends.
    static SystemPrivacyModeNeighbours* neighbours = new SystemPrivacyModeNeighbours();
    static IvraPrivacyMode* mode = new IvraPrivacyMode(*neighbours);
    return *mode;
}

void SetPrivacyModeSetting(bool on) { ProcessPrivacyMode().SetSetting(on); }
bool GetPrivacyModeSetting() { return ProcessPrivacyMode().Setting(); }

bool enablePrivacyMode() { return ProcessPrivacyMode().Enable(); }
void disablePrivacyMode() { ProcessPrivacyMode().Disable(); }

namespace PrivacyMode {

uint32_t sendInput(uint32_t count, const INPUT* inputs, int size) {
    return ProcessPrivacyMode().SendInput(count, inputs, size);
}

bool sendTouchInput(uint32_t count, const POINTER_TOUCH_INFO* contacts) {
    return ProcessPrivacyMode().SendTouchInput(count, contacts);
}

}  // namespace PrivacyMode
}  // namespace Ivra::Utility
