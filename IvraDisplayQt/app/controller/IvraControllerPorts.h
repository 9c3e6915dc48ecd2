// What the controller's parts ask of the objects around them: the engine (its control, declared in the
// engine room), the clock and its delays, the notification-area icon and
// the modal messages. The program implements them over the real objects (IvraControllerProduction); each
// part takes the ports it needs by reference at construction and never outlives them.
#pragma once

#include "IvraDisplayQt/engine/IvraEngineControl.h"
#include "Subsystems/IvraUI/UiSignals.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace IvraController {

// The request kinds of an outgoing connection (the session manager's client types).
enum RequestKind : int {
    KindSender = 0,
    KindMirror = 1,
    KindExtend = 2,
    KindFileTransfer = 3,
    KindKMS = 4,
};

// The engine as the controller drives it (the engine room's control and its snapshot of a connection).
using Ivra::Engine::AccountDevice;
using Ivra::Engine::ConnectionState;
using Ivra::Engine::EnginePort;

// The program's monotonic clock and its delayed calls (run on the GUI thread). Tests drive both.
class ClockPort {
public:
    virtual ~ClockPort() = default;
    virtual int64_t nowMs() = 0;
    // Calls fn once, ms from now, on the GUI thread.
    virtual void after(int ms, std::function<void()> fn) = 0;
};

// The notification-area icon's balloon (title "Ivra Display", information icon).
class TrayPort {
public:
    virtual ~TrayPort() = default;
    virtual void showBalloon(const QString& title, const QString& text, int ms) = 0;
};

// Modal messages of the controller; the program's blur the main window and wait for the dialog.
class MessagePort {
public:
    virtual ~MessagePort() = default;
    virtual void showGenericMessage(const QString& title, const QString& text) = 0;
};

// The account's visible side as the controller's settings and start-up push ask it.
class AccountPort {
public:
    virtual ~AccountPort() = default;
    virtual bool isSignedIn() = 0;
    // The version text of the settings page (with the service environment when it is not production).
    virtual QString versionText() = 0;
    // Checks the stored token (or signs in with the stored password) off the GUI thread.
    virtual void checkAuthToken() = 0;
    // Connect with code is offered at the service again under the sharing switch and the access settings.
    virtual void reevaluateConnectWithCode(bool screenSharingAllowed) = 0;
    // The connect-with-code request being served (who asked, with which access); empty without one.
    virtual UiSignals::ConnectWithCodeDetails pendingConnectWithCode() = 0;
};

// The session-lock flags that the window-system events keep (the main object owns them).
class LockFlagsPort {
public:
    virtual ~LockFlagsPort() = default;
    virtual bool isSessionLocked() = 0;
    virtual bool relockPending() = 0;
    virtual void setRelockPending(bool on) = 0;
    virtual void setLockedDuringConnection(bool on) = 0;
};

// The state that several parts of the controller share; written on the GUI thread unless noted.
struct SharedState {
    std::atomic<bool> connectionStarting{false};
    std::atomic<int> clientRequestKind{-1};
    // The viewer draws the remote cursor (true) or the controller paints it into each frame (false);
    // also written by the client-connection worker.
    std::atomic<bool> viewerDrawsCursor{false};
    std::atomic<bool> fillingResolutionOptions{false};
    std::atomic<bool> fillingScalingOptions{false};
    std::atomic<bool> uiStarted{false};
    // The user's switches that engine threads read (the settings write them; policy already applied).
    std::atomic<bool> allowScreenSharing{true};
    std::atomic<bool> allowClipboardSync{false};
    std::atomic<bool> allowAudioSharing{false};
    std::atomic<bool> wifiStuffEnabled{false};
    std::atomic<bool> preventSleep{false};
    std::atomic<bool> useHWEncoding{true};
    std::atomic<bool> useHEVCEncoding{false};
    std::atomic<bool> privacyMode{false};
    std::atomic<bool> showConnectionNotifications{true};
};

// A text from a peer or the account for the interface or a balloon: control characters removed, at most
// 256 characters. The interface shows it as plain text; balloons escape it as well (the notification
// service reads markup).
QString PlainText(const QString& text);

}  // namespace IvraController
