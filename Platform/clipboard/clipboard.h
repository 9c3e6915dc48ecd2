// The X11 clipboard (the CLIPBOARD selection): change notifications through XFixes, reading text from
// whichever client owns it, and writing text by owning the selection on a serving thread of this process.
// Text travels as UTF-8 (UTF8_STRING, "text/plain;charset=utf-8"; STRING and TEXT are served too).
// In a GNOME Wayland session the clipboard is the compositor's, through the process's remote-desktop
// session (mutter.h's DesktopSession): its owner changes are the session's signals, text is read and
// offered through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Platform::clipboard {

// Status codes.
constexpr int kOk = 0;
constexpr int kErrorNoDisplay = 1801;
constexpr int kErrorNoExtension = 120;
constexpr int kErrorTimeout = 1460;
constexpr int kErrorNoData = 1168;     // nobody owns the clipboard, or it holds no text
constexpr int kErrorTooLarge = 111;    // more bytes than the caller allows
constexpr int kErrorBroken = 1236;     // the connection to the X server broke

// Watches the clipboard for new owners (every copy makes a new owner).
class Watcher {
public:
    // Null on failure with *error set.
    static std::unique_ptr<Watcher> Create(int* error = nullptr);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    enum Result { kChanged = 1, kStopped = 2, kTimedOut = 3, kBrokenConnection = 4 };
    // Waits up to timeoutMs for the next change or a Stop.
    Result Wait(int timeoutMs);
    // Wakes the waiting thread with kStopped; may be called from any thread.
    void Stop();

private:
    Watcher() = default;
    void* m_display = nullptr;
    unsigned long m_window = 0;
    int m_eventBase = 0;
    int m_wakeFd = -1;
    int m_pendingChanges = 0;
    bool m_compositor = false;
    uint64_t m_seenChanges = 0;
};

// Whether the clipboard's owner offers text.
bool OffersText(int timeoutMs);
// Reads the clipboard's text as UTF-8. kErrorTooLarge (and no text) when it holds more than maxBytes.
int ReadText(std::string& utf8, size_t maxBytes, int timeoutMs);
// Puts the text on the clipboard; this process serves it until another client takes the clipboard.
int WriteText(const std::string& utf8);

}  // namespace Platform::clipboard
