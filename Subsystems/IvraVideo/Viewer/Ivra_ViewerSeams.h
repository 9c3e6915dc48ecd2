// What the viewer side of the video subsystem asks of the subsystems above it: the application controller
// (which owns the viewer, the settings and the analytics), the remote-desktop session manager (which sends
// the viewer's input on the viewer connection and knows the peer's features) and the user interface's
// signals. Those subsystems implement these ports and hand them by reference to each viewer window (and to
// a decode pipeline that presents through the controller) at its construction; every port outlives the
// objects it was handed to.
#pragma once

#include <cstdint>
#include <string>

class QImage;

namespace Ivra::Video::Viewer {

// Implemented by the application controller.
class Ivra_DesktopViewerHost {
public:
    virtual ~Ivra_DesktopViewerHost() = default;
    // The current size of the viewer window's picture area.
    virtual void getDesktopViewerSize(int32_t& width, int32_t& height) = 0;
    // Keeps a copy of the image and passes it to the viewer's PresentImage (ownership goes with it).
    virtual void presentDesktopViewerFrame(QImage* image) = 0;
    // True when the host draws nothing into the pictures and passes each unchanged to the viewer: a
    // viewer that shows a decoder's planes itself (Ivra_DesktopViewer::PresentsPlanes) then gets them
    // straight from the decode pipeline, and presentDesktopViewerFrame only sees pictures it converted.
    virtual bool passesPicturesUnchanged() { return false; }
    virtual bool isFitScreenEnabled() = 0;
    // Signals of the controller.
    virtual void userResizeViewWindowFinished() = 0;
    virtual void viewWindowFullscreenChange() = 0;
    virtual void ReportGenericAnalyticEvent(const std::string& event) = 0;
    // Settings of the main store as text ("" when absent) and the remote feature flags.
    virtual std::string settingValue(const std::string& key) = 0;
    virtual void setSettingValue(const std::string& key, const std::string& value) = 0;
    virtual bool GetBoolFeatureFlag(const std::string& name, bool defaultValue) = 0;
};

// Implemented by the remote-desktop session manager for its viewer connection.
class Ivra_ViewerSession {
public:
    virtual ~Ivra_ViewerSession() = default;
    // Pointer: touch type 0 press, 1 move, 2 release, 4 wheel; button 0 left, 1 right, 2 middle, 3 none.
    virtual void sendPointerEvent(uint32_t touchType, uint32_t buttonType, double x, double y, uint32_t pressure,
                                  uint32_t tapCount) = 0;
    // Keys: the special-key code (0 for others), the text as UTF-16LE bytes, the flags byte.
    virtual void sendKeyEvent(uint8_t specialKey, const std::string& textUtf16le, uint8_t flags) = 0;
    // The pen, through the session's pen capture: action 0 down, 1 move, 2 other; pressure 0..1024.
    virtual void handlePenEvent(uint32_t action, bool barrel, double x, double y, uint32_t pressure, int32_t tiltX,
                                int32_t tiltY, bool hover, int32_t pressureCurve) = 0;
    virtual void sendStylusEvent(uint32_t penPhase, uint32_t buttons, double x, double y, double pressure,
                                 double azimuth, double altitude) = 0;
    virtual void closeConnection() = 0;
    virtual void sendExtendModifyRequest(int32_t width, int32_t height) = 0;

    // The viewer connection: connected or connecting; mode 0 none, 1 mirror, 2 extend; closing.
    virtual bool isViewerConnectedOrConnecting() = 0;
    virtual int32_t viewerMode() = 0;
    virtual bool isViewerClosing() = 0;
    virtual bool isRelayed() = 0;
    // The orientation the connection reports (false when it reports none).
    virtual bool viewerOrientation(int32_t& orientation) = 0;
    // The peer's features by number, and its client type.
    virtual bool remoteSupports(uint32_t featureId) = 0;
    virtual uint32_t getRemoteClientType() = 0;
    // The size of the primary decode pipeline's stream (false when there is none).
    virtual bool streamSize(int32_t& width, int32_t& height) = 0;
};

// Implemented by the user interface's signal hub.
class Ivra_ViewerUi {
public:
    virtual ~Ivra_ViewerUi() = default;
    virtual void toUI_showProtectedContentDialog(int32_t screenIndex) = 0;
    virtual void queryMirroredDisplay() = 0;
    virtual void requestDisplayList() = 0;
    virtual void toUI_showMirrorDisplaySelectionDialog() = 0;
};

// Peer features the viewer asks about.
enum ViewerFeature : uint32_t {
    kFeatureSupportsHiDPI = 7,
    kFeatureRequiresFakePortrait = 10,
    kFeatureClientType = 17,
    kFeatureSupportsCursorPackets = 23,
    kFeatureSupportsMirroredScreenSwitching = 27,
    kFeatureSupportsKeyUpEvents = 31,
    kFeatureSupportsCtrlAltDel = 32,
    kFeatureSupportsIndependentSpecialKeys = 33,
};

}  // namespace Ivra::Video::Viewer
