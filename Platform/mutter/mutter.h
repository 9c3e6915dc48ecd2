// The GNOME compositor's services on the session bus: its monitors and their places (DisplayConfig),
// screen-cast sessions whose streams carry a monitor's pictures (ScreenCast: RecordMonitor for a real
// monitor, RecordVirtual for a new one that extends the desktop), and remote-desktop sessions that inject
// input, tied to a screen-cast session so that absolute positions fall on one of its streams.
//
// Each session has a bus connection of its own: when the session object goes, or the process ends in any
// way, the connection closes and the compositor ends the session with it (a virtual monitor goes away,
// injected keys and buttons are released).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Platform::mutter {

// Whether the desktop is a Wayland session (WAYLAND_DISPLAY set) whose compositor serves the screen-cast
// and remote-desktop services on the session bus. Looked at afresh on every call (one short bus call).
bool Available();
// The same, looked at again only after a second (a loop over outputs or input events asks the bus once).
bool AvailableNow();
// Why Available() is false, in words for a log line or a skipped test ("" when it is true).
std::string WhyUnavailable();

// A logical monitor of the desktop, in the desktop's coordinates.
struct Monitor {
    std::string connector;  // the compositor's name of its (first) output: "Meta-0", "HDMI-1"
    std::string displayName;
    int32_t x = 0, y = 0;
    int32_t width = 0, height = 0;  // in desktop units (the mode's size divided by the scale)
    double scale = 1.0;
    bool primary = false;
};
// The logical monitors in the compositor's order; false when DisplayConfig does not answer.
bool ListMonitors(std::vector<Monitor>* out);
// Moves the logical monitor that the connector drives to (x, y), the others staying where they are.
bool PlaceMonitor(const std::string& connector, int32_t x, int32_t y);

// The keyboard layout the session types with: the first of the user's input sources (GNOME's
// org.gnome.desktop.input-sources, "xkb" sources such as "de" or "fr+azerty"), "us" where it names none.
void KeyboardLayout(std::string* layout, std::string* variant);

// Cursor modes of a recorded stream.
constexpr uint32_t kCursorHidden = 0;
constexpr uint32_t kCursorEmbedded = 1;
constexpr uint32_t kCursorMetadata = 2;

// A screen-cast session, optionally tied to a remote-desktop session (input). Streams are added before
// Start; Start waits until the compositor has a PipeWire node for each. One thread at a time.
class Session {
public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Null (and the reason in error) when the bus or the compositor refuses.
    static std::unique_ptr<Session> Create(bool remoteDesktop, std::string* error);

    // Adds a stream of a real monitor; its index among the session's streams, -1 on failure.
    int RecordMonitor(const std::string& connector, uint32_t cursorMode);
    // Adds a stream of a new virtual monitor, whose size the stream's reader chooses.
    int RecordVirtual(uint32_t cursorMode);
    // Starts the session and waits (up to timeoutMs) for every stream's PipeWire node.
    bool Start(int timeoutMs = 5000);
    // The PipeWire node of a started stream (0 when it has none).
    uint32_t NodeId(int stream) const;
    // Where the compositor put a stream's monitor (for a virtual one: once its reader set the size);
    // false when it has not said.
    bool StreamArea(int stream, int32_t* x, int32_t* y, int32_t* width, int32_t* height) const;
    // The compositor's name of a stream's monitor, for ListMonitors and PlaceMonitor ("" when unknown).
    std::string StreamConnector(int stream) const;
    // Whether the compositor closed the session (its monitor went away, the compositor stopped).
    bool Closed() const;
    const std::string& LastError() const;

    // Input through the tied remote-desktop session. Coordinates are on a stream's monitor (its pixels).
    bool KeyboardKeycode(uint32_t evdevCode, bool pressed);
    bool KeyboardKeysym(uint32_t keysym, bool pressed);
    bool PointerMotionAbsolute(int stream, double x, double y);
    bool PointerMotionRelative(double dx, double dy);
    bool PointerButton(int32_t evdevButton, bool pressed);
    // Smooth scrolling, in the units of a standard wheel's pixels (10 per notch), from a wheel.
    bool PointerAxis(double dx, double dy);
    bool TouchDown(int stream, uint32_t slot, double x, double y);
    bool TouchMotion(int stream, uint32_t slot, double x, double y);
    bool TouchUp(uint32_t slot);
    // The clipboard through the remote-desktop session: enabled once, then the owner's changes are counted.
    bool EnableClipboard();
    // Offers text as the clipboard's content (plain text, UTF-8); the compositor asks for it when a
    // client pastes, and the session answers from its own thread while it lives.
    bool SetClipboardText(const std::string& utf8);
    // How often the clipboard's owner changed since EnableClipboard, the types it offers now, and whether
    // this session owns it.
    uint64_t ClipboardChanges(std::vector<std::string>* mimeTypes = nullptr, bool* ownedHere = nullptr) const;
    // Reads the clipboard's content of a type into out (what this session offers, when it owns it).
    enum class Read { Ok, NoData, TooLarge, TimedOut };
    Read ReadClipboard(const std::string& mimeType, std::string* out, size_t maxBytes, int timeoutMs);

    // What the bus or PipeWire thread shares with the caller (defined in the source file).
    struct State;

private:
    Session();
    std::unique_ptr<State> m_state;
};

// The process's remote-desktop session over the whole desktop, one stream for each monitor (in the order
// of ListMonitors), for input and the clipboard. Made on first use; made anew when the compositor closed
// it or the monitors changed (looked at once a second). Used under its lock.
class DesktopSession {
public:
    static DesktopSession& Instance();
    std::mutex& Lock() { return m_mutex; }
    // Null without the compositor. renewed tells whether a new session replaced an earlier one (whatever
    // the old one held is released by the compositor with it).
    Session* Get(bool* renewed = nullptr);
    // The monitors of the session's streams (stream i shows monitors()[i]).
    const std::vector<Monitor>& Monitors() const { return m_monitors; }
    // Ends the session (the compositor releases what it held).
    void Reset();

private:
    std::mutex m_mutex;
    std::unique_ptr<Session> m_session;
    std::vector<Monitor> m_monitors;
    int64_t m_checkedNs = 0;
};

}  // namespace Platform::mutter
