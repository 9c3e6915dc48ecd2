// What a session's viewer window sends and asks on the session's viewer connection: the local mouse, wheel
// and keys, the pen through the session's pen capture (pressure curve and tilts to the wire's pressure and
// angles), the window menu's requests and the peer's features. One per delegate, handed to each viewer
// window the delegate makes; it lives as long as the delegate, which deletes its windows first.
#pragma once

#include <cstdint>
#include <string>

#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerSeams.h"
#include "Subsystems/sessions/kms/Ivra_LocalInputCapture.h"

class Ivra_MainAppConnectionDelegate;

class Ivra_DelegateViewerSession final : public Ivra::Video::Viewer::Ivra_ViewerSession {
public:
    explicit Ivra_DelegateViewerSession(Ivra_MainAppConnectionDelegate& delegate);

    void sendPointerEvent(uint32_t touchType, uint32_t buttonType, double x, double y, uint32_t pressure,
                          uint32_t tapCount) override;
    void sendKeyEvent(uint8_t specialKey, const std::string& textUtf16le, uint8_t flags) override;
    void handlePenEvent(uint32_t action, bool barrel, double x, double y, uint32_t pressure, int32_t tiltX,
                        int32_t tiltY, bool hover, int32_t pressureCurve) override;
    void sendStylusEvent(uint32_t penPhase, uint32_t buttons, double x, double y, double pressure, double azimuth,
                         double altitude) override;
    // The user closed the window: the session ends (on a thread of the delegate's, since ending it deletes
    // the window whose event this is).
    void closeConnection() override;
    void sendExtendModifyRequest(int32_t width, int32_t height) override;

    bool isViewerConnectedOrConnecting() override;
    int32_t viewerMode() override;
    bool isViewerClosing() override;
    bool isRelayed() override;
    bool viewerOrientation(int32_t& orientation) override;
    bool remoteSupports(uint32_t featureId) override;
    uint32_t getRemoteClientType() override;
    bool streamSize(int32_t& width, int32_t& height) override;

private:
    // The pen capture of the session: its sends go out through the delegate's current viewer connection.
    class PenCapture final : public Ivra::Input::stylusCapture {
    public:
        explicit PenCapture(Ivra_MainAppConnectionDelegate& d) : stylusCapture(nullptr), m_delegate(d) {}
        void sendPen(uint32_t phase, uint32_t buttons, double x, double y, double pressure, double azimuth,
                     double altitude) override;

    private:
        Ivra_MainAppConnectionDelegate& m_delegate;
    };

    Ivra_MainAppConnectionDelegate& m_delegate;
    PenCapture m_pen;
};
