// Keyboard-and-mouse sharing: the other computer's monitors stand beside one side of this PC's desktop. A
// push of the local mouse past that side carries the cursor over: the local cursor is hidden and parked,
// the local keyboard and mouse are kept from this PC's other programs (the hooks' swallow mode) and drive
// the other computer through the session's viewer connection; a push back out of the remote monitors
// brings the local cursor back at the matching place on the local edge.
//
// The crossing runs in a mouse hook on the hooks' event thread. The cursor is parked in the middle of the
// local monitor it left, and the movement of every event is read as its distance from there, so parking
// never clips the movement on any monitor layout. When the viewer connection goes away while the cursor is
// over the remote computer, the next key or mouse event brings the cursor back and nothing is swallowed
// any more.
#pragma once

#include "Platform/hooks/hooks.h"
#include "Subsystems/sessions/kms/Ivra_LocalInputCapture.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Ivra::Sessions {

using Ivra::Protocol::RDS::Ivra_RDPClientConnection;

// A rectangle of desktop pixels.
struct KMSRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// The full-screen transparent window over this PC's desktop while the cursor is over the other computer
// (it keeps the local programs from reacting to the parked cursor). The program's GUI implements it; it
// outlives the desktops it is given to.
class KMSOverlayWindow {
public:
    virtual ~KMSOverlayWindow() = default;
    // Shows the window over the whole screen and waits (boundedly) until it is visible, or hides it. Any
    // thread.
    virtual void show(bool visible) = 0;
};

// What the sharing needs of this PC's desktop.
class KMSDesktop {
public:
    virtual ~KMSDesktop() = default;
    virtual Platform::hooks::InputHooks& hooks() = 0;
    // The local monitors, right and bottom exclusive.
    virtual std::vector<KMSRect> localMonitors() = 0;
    virtual bool cursorPosition(int32_t& x, int32_t& y) = 0;
    virtual void setCursorPosition(int32_t x, int32_t y) = 0;
    virtual void setCursorHidden(bool hidden) = 0;
    // Parks the cursor (events then carry their distance from the park point) or ends the parking.
    virtual void setPark(bool on, int32_t x, int32_t y) = 0;
    // Shows the full-screen transparent window and waits until it is visible, or hides it.
    virtual void showWidget(bool show) = 0;
};
// The X server's: the hooks of the process, the RandR monitors and the program's overlay window.
std::unique_ptr<KMSDesktop> MakeX11KMSDesktop(KMSOverlayWindow& overlay);

class KMSManager {
public:
    static constexpr int kSideRight = 0, kSideLeft = 1, kSideTop = 2, kSideBottom = 3;

    // A null desktop is refused: logged, then std::invalid_argument.
    KMSManager(Ivra_RDPClientConnection* connection, std::unique_ptr<KMSDesktop> desktop);
    ~KMSManager();
    KMSManager(const KMSManager&) = delete;
    KMSManager& operator=(const KMSManager&) = delete;

    void setHostPosition(int side);
    void enterRemoteMode(int32_t x, int32_t y);
    void leaveRemoteMode(int32_t x, int32_t y);

    // The hooks (the hook chain calls them; public for the tests' event feed).
    Platform::hooks::Verdict mouseHook(const Platform::hooks::MouseEvent& event);
    Platform::hooks::Verdict keyboardHook(const Platform::hooks::KeyEvent& event);

    bool overRemote() const { return m_overRemote; }
    bool hooked() const { return m_hookId != 0; }
    int hostSide() const { return m_hostSide; }
    void remotePosition(int32_t& x, int32_t& y) const {
        x = m_remoteX;
        y = m_remoteY;
    }

private:
    bool connectionGone() const;
    // Brings the cursor back when the connection went away while it was over the remote computer.
    void returnForLostConnection();
    void reentryPoint(int32_t& x, int32_t& y, const KMSRect& desktop) const;

    Ivra_RDPClientConnection* m_connection;
    std::unique_ptr<KMSDesktop> m_desktop;
    std::unique_ptr<Ivra::Input::mouseCapture> m_mouseCapture;
    std::unique_ptr<Ivra::Input::keyboardCapture> m_keyboardCapture;
    int m_hookId = 0;
    int m_keyHookId = 0;
    std::atomic<bool> m_overRemote{false};
    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_lostLogged{false};
    std::atomic<int> m_hostSide{0};
    std::atomic<int32_t> m_remoteX{0}, m_remoteY{0};
    std::vector<KMSRect> m_remoteMonitors;  // the hook thread's
    std::atomic<int32_t> m_parkX{0}, m_parkY{0};
    KMSRect m_hostMonitor;  // the hook thread's
};

}  // namespace Ivra::Sessions
