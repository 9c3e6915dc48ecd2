#include "Subsystems/utility/IvraClipboard.h"

#include "Platform/clipboard/clipboard.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_Time.h"

#include <thread>

namespace Ivra::Utility {
namespace {

const Ivra::Logger::UnitLog s_log{L"IvraClipboard"};
namespace pc = Platform::clipboard;

constexpr int kPumpWaitMs = 1000;        // the pump wakes this often even when nothing happens
constexpr int kClipboardTimeoutMs = 2000;  // an owner that does not answer within this time is skipped
constexpr uint32_t kStopWaitMs = 2000;
constexpr uint32_t kFinishWaitMs = 5000;

// Process-wide: the listener object that the pump reports to (the one instance).
std::mutex s_listenerMutex;
IvraClipboard* s_listenerObject = nullptr;
bool s_listenerAdded = false;

}  // namespace

IvraClipboard::IvraClipboard(ChangeCallback callback) : m_callback(std::move(callback)) {}

IvraClipboard::~IvraClipboard() {
    Stop();
    // Stop has ended the pump's loop; what is left of its run (a clipboard read has its own time-out) still
    // uses this object, so it must end before the object goes.
    if (std::this_thread::get_id() != m_pumpThreadId.load()) m_pumpThread.WaitForFinish(Platform::sync::kInfinite);
}

void IvraClipboard::Start() {
    {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        m_stopRequested = false;
    }
    m_pumpThread.CreateThread([this] { PumpThread(); });
}

void IvraClipboard::Stop() {
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        // A pump that has not registered yet sees this and does not.
        m_stopRequested = true;
        if (m_listenerWindow) {
            m_listenerWindow->Stop();
            registered = true;
        }
    }
    // The pump removes the listener and leaves its loop; wait for that, as a synchronous destroy would.
    // (Not from the pump itself, which is leaving once its callback returns.)
    if (std::this_thread::get_id() != m_pumpThreadId.load()) m_pumpThread.WaitForFinish(kStopWaitMs);
    if (registered) s_log.Normal(L"Clipboard handler deregistered successfully");
}

void IvraClipboard::PumpThread() {
    m_pumpThreadId.store(std::this_thread::get_id());
    {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        if (m_listenerWindow) {
            s_log.Normal(L"Unable to register the clipboard handler because it is already registered");
            return;
        }
        if (m_stopRequested) return;
    }
    int error = 0;
    std::unique_ptr<pc::Watcher> watcher = pc::Watcher::Create(&error);
    if (!watcher) {
        if (error == pc::kErrorNoExtension) {
            s_log.Normal(L"AddClipboardFormatListener failed 0x%08X", static_cast<unsigned>(error));
        } else {
            s_log.Normal(L"CreateWindowEx failed 0x%08X", static_cast<unsigned>(error));
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        if (m_stopRequested) return;  // stopped while the watcher was being made
        m_listenerWindow = watcher.get();
    }
    {
        std::lock_guard<std::mutex> lock(s_listenerMutex);
        s_listenerAdded = true;
        s_listenerObject = this;
    }
    m_listening.store(true);
    s_log.Normal(L"Clipboard handler registered successfully");

    while (true) {
        const pc::Watcher::Result result = watcher->Wait(kPumpWaitMs);
        if (result == pc::Watcher::kTimedOut) continue;
        if (result == pc::Watcher::kStopped) break;
        if (result == pc::Watcher::kBrokenConnection) {
            s_log.Normal(L"GetMessage failed 0x%08X", static_cast<unsigned>(pc::kErrorBroken));
            break;
        }
        OnClipboardUpdate();
    }

    {
        std::lock_guard<std::mutex> lock(s_listenerMutex);
        s_listenerAdded = false;
        if (s_listenerObject == this) s_listenerObject = nullptr;
    }
    m_listening.store(false);
    {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        m_listenerWindow = nullptr;
    }
}

void IvraClipboard::OnClipboardUpdate() {
    {
        std::lock_guard<std::mutex> lock(s_listenerMutex);
        if (s_listenerObject != this) return;
    }
    s_log.Detailed(L"Clipboard data found");
    if (!pc::OffersText(kClipboardTimeoutMs)) return;
    std::wstring text;
    GetClipboardText(text, false);
    if (!m_callback) return;
    std::string utf8 = WideToUtf8(text);
    utf8.push_back('\0');
    m_callback(kClipboardDataTypeText, reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
}

void IvraClipboard::GetClipboardText(std::wstring& text, bool force) {
    std::string utf8;
    const int status = pc::ReadText(utf8, kMaxClipboardTextBytes, kClipboardTimeoutMs);
    if (status == pc::kErrorNoDisplay || status == pc::kErrorTimeout) return;  // could not be opened
    if (status == pc::kErrorTooLarge) {
        // Too much for a peer: reported as empty, never cut short.
        text.clear();
        s_log.Normal(L"Clipboard text larger than %u bytes. Ignoring.", static_cast<unsigned>(kMaxClipboardTextBytes));
        return;
    }
    if (status != pc::kOk) {
        s_log.Normal(L"GetClipboardData failed 0x%08X", static_cast<unsigned>(status));
        return;
    }
    const size_t nul = utf8.find('\0');
    if (nul != std::string::npos) utf8.resize(nul);
    if (utf8.empty()) {
        text.clear();
        s_log.Normal(L"Empty clipboard data found. Ignoring. 0x%08X", 0u);
        return;
    }
    std::wstring found = Utf8ToWide(utf8);
    bool echo = false;
    {
        std::lock_guard<std::mutex> lock(m_ownWriteMutex);
        echo = !force && GetMonotonicTimeMs() - m_ownWriteTime < static_cast<int64_t>(m_echoWindowMs.load()) &&
               found == m_ownWriteText;
    }
    if (echo) {
        text.clear();
        return;
    }
    text = std::move(found);
    // The text itself stays out of the log.
    s_log.Detailed(L"Clipboard data found: [%zu characters]", text.size());
}

void IvraClipboard::SetClipboardText(const std::wstring& text) {
    // Only the text up to its first null character is clipboard text.
    const std::wstring clipped = text.substr(0, text.find(L'\0'));
    const std::string utf8 = WideToUtf8(clipped);
    if (utf8.size() > kMaxClipboardTextBytes) {
        s_log.Normal(L"Clipboard text of %zu bytes is larger than %u bytes. Not set.", utf8.size(),
                     static_cast<unsigned>(kMaxClipboardTextBytes));
        return;
    }
    {
        // Recorded before the write, so the change it causes is recognised as the program's own.
        std::lock_guard<std::mutex> lock(m_ownWriteMutex);
        m_ownWriteTime = GetMonotonicTimeMs();
        m_ownWriteText = clipped;
    }
    const int status = pc::WriteText(utf8);
    if (status == pc::kErrorNoDisplay) {
        s_log.Normal(L"OpenClipboard failed 0x%08X", static_cast<unsigned>(status));
    } else if (status != pc::kOk) {
        s_log.Normal(L"SetClipboardData failed 0x%08X", static_cast<unsigned>(status));
    }
    if (status != pc::kOk) {
        std::lock_guard<std::mutex> lock(m_ownWriteMutex);
        m_ownWriteText.clear();
        m_ownWriteTime = 0;
    }
}

}  // namespace Ivra::Utility
