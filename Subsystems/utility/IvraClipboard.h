// Watches the clipboard for text and writes text to it, for clipboard sharing with a remote-desktop peer.
// A text that the program itself has just written is not reported back, so received text does not bounce
// between the two PCs.
#pragma once

#include "Platform/sync/sync.h"
#include "Subsystems/utility/Ivra_Thread.h"

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Platform::clipboard {
class Watcher;
}

namespace Ivra::Utility {

// The largest clipboard text, in UTF-8 bytes, that is read for or written from a peer.
constexpr size_t kMaxClipboardTextBytes = 1024 * 1024;
// The data type of the change callback: text.
constexpr int kClipboardDataTypeText = 1;

class IvraClipboard {
public:
    // (data type, bytes, byte count): UTF-8 text with its zero byte, counted.
    using ChangeCallback = std::function<void(int, const uint8_t*, size_t)>;

    explicit IvraClipboard(ChangeCallback callback);
    virtual ~IvraClipboard();
    IvraClipboard(const IvraClipboard&) = delete;
    IvraClipboard& operator=(const IvraClipboard&) = delete;

    void Start();
    void Stop();
    virtual void GetClipboardText(std::wstring& text, bool force);
    void SetClipboardText(const std::wstring& text);

    bool IsListening() const { return m_listening.load(); }

    // Fields.
    Platform::clipboard::Watcher* m_listenerWindow = nullptr;
    std::atomic<bool> m_listening{false};
    std::atomic<uint32_t> m_echoWindowMs{100};
    int64_t m_ownWriteTime = 0;
    std::wstring m_ownWriteText;
    Ivra_Thread m_pumpThread{L"ClipboardMessagePump Thread", 0};
    ChangeCallback m_callback;

private:
    void PumpThread();
    void OnClipboardUpdate();

    std::mutex m_windowMutex;      // guards the listener window pointer and the stop request
    std::mutex m_ownWriteMutex;    // guards the own write time and text
    bool m_stopRequested = false;  // Stop came (perhaps before the pump registered); Start clears it
    std::atomic<std::thread::id> m_pumpThreadId{};
};

}  // namespace Ivra::Utility
