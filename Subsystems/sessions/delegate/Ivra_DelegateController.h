// What a remote-desktop session asks of the application controller and of the interface's signal hub:
// notices carrying the session's connection id, the settings and policies it reads, and the device
// session it streams through. The controller implements it once for every session; tests record it.
// Every notice returns at once (the controller posts it to the GUI thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IvraInstance;
class Ivra_ConnectionStateReporter;
class QImage;
struct Ivra_ScreenChoice;
namespace Ivra::Video::Viewer {
class Ivra_DesktopViewer;
}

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

    // The session manager's count of host connections (0 when it does not exist).
    virtual int numberOfHostConnections() = 0;

    // The device session of a network stream for a delegate (the session layer's remote-desktop
    // constructor), and its end. Null when the session layer cannot make one.
    virtual IvraInstance* createNetworkInstance(void* delegate) = 0;
    virtual void destroyInstance(IvraInstance* instance) = 0;

    // Viewer role. Called on the viewer connection's processing thread; the controller moves the work to
    // the GUI thread (pixmaps are made there, from the images given here).
    // The controller's non-owning pointer to the session's viewer window (null once it is deleted).
    virtual void setDesktopViewer(Ivra::Video::Viewer::Ivra_DesktopViewer* viewer) { (void)viewer; }
    // The first picture of a stream (or of a new size) is on its way: show the viewer window.
    virtual void haveScreenFrames() {}
    // x and y are fractions of the remote picture.
    virtual void setDesktopViewerCursorPosition(double x, double y, bool hidden) { (void)x, (void)y, (void)hidden; }
    virtual void setDesktopViewerCursorImage(const QImage& image, uint32_t hotX, uint32_t hotY, uint32_t width,
                                             uint32_t height) {
        (void)image, (void)hotX, (void)hotY, (void)width, (void)height;
    }
    // The host's monitors, primary first, for the viewer's choice.
    virtual void reportScreens(const std::vector<Ivra_ScreenChoice>& screens, const std::wstring& connectionId) {
        (void)screens, (void)connectionId;
    }
    // The session manager, handed to the viewer window.
    virtual void* sessionEngine() { return nullptr; }
};
