// What a remote-desktop session asks of the application controller and of the interface's signal hub:
// notices carrying the session's connection id, the settings and policies it reads, and the device
// session it streams through. The controller implements it once for every session; tests record it.
// Every notice returns at once (the controller posts it to the GUI thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IvraInstance;
class IvraRemoteDesktopLink;
class Ivra_ConnectionStateReporter;
class Ivra_ViewerFactory;
namespace Ivra::Video {
class Ivra_VideoProgram;
}
struct Ivra_ScreenChoice;

// The record of a connect-with-code status event (analytics): which fields an event kind uses is
// noted beside them. Every text may come from the peer.
struct Ivra_ConnectWithCodeEvent {
    std::wstring role;           // 0, 1, 2: "host" or "guest" (as the connection gives it)
    std::wstring accessText;     // 1: "Attended", "Unattended" or the connection's text
    int32_t accessLevel = 0;     // 1: 0 none, 1 full control, 2 view only (or the connection's value)
    std::wstring failureReason;  // 2: "Access denied", "Guest validation failed", ...
    std::wstring requestEmail;   // 2
    std::wstring requestAddress; // 2
    uint64_t requestDeviceId = 0;    // 2
    int32_t serverResponse = 0;      // 2: the account service's answer (HTTP status)
};

// The parties of one connect-with-code request as the interface shows them. Texts from the peer are
// shown as plain text, never as markup.
struct Ivra_ConnectWithCodeDetails {
    std::wstring senderDeviceID, requesterDeviceID, requesterIdentifier, senderDeviceType, senderDeviceOS;
    bool attended = false;
    bool control = false;
};

class Ivra_DelegateController {
public:
    virtual ~Ivra_DelegateController() = default;

    // Notices to the controller.
    virtual void reportGenericAnalyticEvent(const std::wstring& text) = 0;
    virtual void rdpStartStreamSignal(const std::wstring& connectionId) = 0;
    virtual void rdpStopStreamSignal(const std::wstring& connectionId) = 0;
    virtual void desktopConnectSuccessful(const std::wstring& connectionId) = 0;
    virtual void desktopConnectionClosed(const std::wstring& connectionId) = 0;
    virtual void sendDeviceConnected(const std::wstring& connectionId) = 0;
    virtual void desktopConnectError(const std::wstring& text) = 0;
    virtual void updateKMSConnection(const std::wstring& connectionId) = 0;
    virtual void showNotificationForRDPStarted() = 0;
    virtual void showUnableToStartDXGINotification() = 0;
    // Signals of the interface.
    virtual void connectionEnded(const std::wstring& connectionId) = 0;
    virtual void screenOrientationChanged(int orientation) = 0;
    // A viewer's virtual display started streaming (orientation 31 landscape, 32 portrait).
    virtual void displayStarted(int32_t orientation, const std::wstring& connectionId) = 0;

    // Settings and policies.
    virtual int frameRateSetting() = 0;
    virtual int qualitySetting() = 0;              // "IvraQuality"
    virtual bool privacyModeRequested() = 0;       // the main object's privacy flag
    virtual bool clipboardSyncAllowed() = 0;       // "IvraAllowClipboardSync"
    virtual bool clipboardAllowedByPolicy() = 0;   // the clipboard policy of the machine
    virtual bool audioSharingAllowed() = 0;        // "IvraAllowAudioSharing"
    virtual bool rdpDisabledByPolicy() = 0;        // DisableRDP
    virtual bool relayDisabledByPolicy() = 0;      // DisableRDPProxy
    virtual bool obfuscateConnectWithCodeEmail() = 0;  // ObfuscateCwCEmail
    virtual std::string publicToken() = 0;
    virtual bool booleanFeatureFlag(const std::string& name, bool defaultValue) = 0;
    virtual std::string emailForRDP() = 0;         // "IvraEmailForRDP"
    // Where the sessions' state reports go (the web-services manager); null: nowhere.
    virtual Ivra_ConnectionStateReporter* connectionStateReporter() { return nullptr; }

    // Connect with code. The defaults refuse: no code is valid and no request is accepted.
    // Event kinds: 0 started, 1 authenticated, 2 failed, 5 a request was presented to the user (no record).
    virtual void reportConnectWithCodeEvent(int kind, const Ivra_ConnectWithCodeEvent* record) {
        (void)kind;
        (void)record;
    }
    // Host: asks the account service whether the requester (device id, e-mail, address) may connect;
    // serverResponse gets the service's answer code.
    virtual bool authorizeConnectWithCode(uint64_t requesterDeviceId, const std::wstring& email,
                                          const std::wstring& address, uint32_t& serverResponse) {
        (void)requesterDeviceId;
        (void)email;
        (void)address;
        serverResponse = 0;
        return false;
    }
    // Host: decides an authorised request against the stored access codes; attended requests are
    // shown to the user, who answers through the delegate's respondToConnectWithCodeRequest.
    // requesterAddress is the route the request came through (wrong codes are counted by it).
    virtual void checkConnectWithCodeAccess(const std::wstring& accessCode, const std::wstring& requesterIdentifier,
                                            const std::wstring& requesterAddress, bool& accepted, bool& attended,
                                            bool fileTransferOnly, const std::wstring& connectionId) {
        (void)accessCode;
        (void)requesterIdentifier;
        (void)requesterAddress;
        (void)fileTransferOnly;
        (void)connectionId;
        accepted = false;
        attended = false;
    }
    // Viewer: the host's answer (result 0 accepted, else the reason + 1).
    virtual void sendConnectWithCodeResponse(int result, bool attended, bool viewOnly) {
        (void)result;
        (void)attended;
        (void)viewOnly;
    }
    // Signals of the interface: the host waits for its user; the request ended (result 5: cancelled).
    virtual void connectWithCodeWaitForAccept() {}
    virtual void connectWithCodeResponse(int result, const Ivra_ConnectWithCodeDetails& details,
                                         const std::wstring& connectionId) {
        (void)result;
        (void)details;
        (void)connectionId;
    }

    // The session manager's count of host connections (0 when it does not exist).
    virtual int numberOfHostConnections() = 0;

    // What the video pipelines of the sessions report to the program (outlives every delegate).
    virtual Ivra::Video::Ivra_VideoProgram& videoProgram() = 0;
    // A frame of the stream reached a session on its way to the host connection.
    virtual void videoFrameSent() {}

    // Viewer role. Called on the viewer connection's processing thread.
    // The program's viewer factory, which makes each session's viewer window (Ivra_ViewerPort.h); it
    // outlives the sessions. Null where the program shows no remote desktop: a stream that arrives then is
    // refused, with a log line.
    virtual Ivra_ViewerFactory* viewerFactory() = 0;
    // The host's monitors, primary first, for the viewer's choice.
    virtual void reportScreens(const std::vector<Ivra_ScreenChoice>& screens, const std::wstring& connectionId) {
        (void)screens, (void)connectionId;
    }
};
