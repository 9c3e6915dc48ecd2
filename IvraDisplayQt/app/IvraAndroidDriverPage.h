// The Android driver page's two requests: "Show devices only from known Android vendors" lists the USB
// devices of the bus for the page (each row with its device id), and "Install USB Driver" runs the driver
// installer elevated for the chosen device, tells the user when it failed, and offers the restart.
#pragma once

#include "IvraDisplayQt/services/IvraControllerPort.h"
#include "IvraDisplayQt/services/IvraDeviceHelpers.h"

#include <QObject>
#include <QString>

#include <functional>

class IvraElevation;
class IvraMessagePort;
class UiSignals;

namespace Platform::usb {
class Backend;
}

class IvraAndroidDriverPage final : public QObject, private IvraControllerPort {
public:
    // exitApplication ends the program in the orderly way (a restart that could not be asked for).
    IvraAndroidDriverPage(UiSignals& ui, IvraMessagePort& messages, IvraElevation& elevation, IvraPowerControl& power,
                          Platform::usb::Backend* bus, std::function<void()> exitApplication);

private:
    void listDevices(bool knownVendorsOnly);
    void installDriver(const QString& deviceId);

    bool showYesNoPrompt(const std::wstring& title, const std::wstring& text, bool questionIcon) override;
    void showGenericMessage(const std::wstring& title, const std::wstring& text) override;
    void refreshAnalyticsLoginProperty() override {}
    void reportGenericAnalyticEvent(const std::wstring&) override {}

    UiSignals& m_ui;
    IvraMessagePort& m_messages;
    IvraAndroidDriverHelper m_helper;
    std::function<void()> m_exitApplication;
};
