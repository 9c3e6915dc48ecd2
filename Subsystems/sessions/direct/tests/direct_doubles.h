// Doubles of direct mode's collaborators for the tests, benches and fuzzers that run sessions without the
// application around them: the session's notices handed to callables, and a listener whose controller is
// signed out and drops its notices, whose interface hub and bus are quiet and which makes no accessory session.
#pragma once

#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraManager.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace IvraDirectTest {

// Sleeps pass at once: the time moves on by each sleep and otherwise stands.
class NoWaitClock final : public IvraManagerClock {
public:
    uint64_t nowMs() override { return m_now.load(); }
    void sleepMs(uint32_t ms) override { m_now += ms; }

private:
    std::atomic<uint64_t> m_now{1'000'000};
};

// Input goes nowhere, on a 1920 x 1080 desktop.
class NullSink : public Ivra::Input::InputSink {
public:
    uint32_t sendInput(uint32_t count, const Ivra::Input::INPUT*) override { return count; }
    bool sendTouchInput(uint32_t, const Ivra::Input::POINTER_TOUCH_INFO*) override { return true; }
    bool injectPen(const Ivra::Input::PenFrame&) override { return true; }
    bool penAvailable() override { return true; }
    bool desktopSize(int& w, int& h) override {
        w = 1920;
        h = 1080;
        return true;
    }
    void showCursor(bool) override {}
};

// A display that does nothing it is told; a double says what it shows (mirrored or not, its view and its
// rectangle) and overrides what it watches.
class QuietDisplay : public IvraSessionDisplay {
public:
    void changeBitrate(int32_t) override {}
    void setNativeResolution(int32_t, int32_t, double) override {}
    bool setDisplayOrientation(int32_t) override { return true; }
    void setStreamingEnabled(bool) override {}
    void setHardwareCursorEnabled(bool) override {}
    void startDisplay(bool) override {}
    void stopDisplay() override {}
    void forceMirror() override {}
    void forceUnmirror() override {}
    void restartEncoder() override {}
};

// A display of 1920 x 1080 that streams nothing; mirrored or not as it is told.
class FixedDisplay final : public QuietDisplay {
public:
    explicit FixedDisplay(bool mirrored = true) : mirrored(mirrored) {}
    bool isMirrored() override { return mirrored; }
    void forceMirror() override { mirrored = true; }
    void forceUnmirror() override { mirrored = false; }
    bool setPrimaryMonitorResolutionToNative(bool) override { return true; }
    Ivra::Input::DirectDisplayView directDisplayView() override {
        Ivra::Input::DirectDisplayView v;
        v.encodedWidth = v.maxWidth = v.width = 1920;
        v.encodedHeight = v.maxHeight = v.height = 1080;
        return v;
    }
    Ivra::Input::VirtualScreenRect virtualScreenRect() override { return {0, 0, 1920, 1080}; }
    bool mirrored;
};

// Each notice goes to the callable a test set, or nowhere.
class NoticesDouble final : public IvraSessionNotices {
public:
    std::function<void()> connectionError;
    std::function<void(int32_t orientation, const std::wstring& connectionId)> started;
    std::function<void(const std::wstring& connectionId, bool connectionEnding)> disconnected;
    std::function<void(const IvraConnectionStatistics&, const std::wstring& connectionId)> statistics;
    std::function<void(IvraRemoteDesktopLink*, std::wstring& mode, std::wstring& client)> describe;

    void sendDeviceConnectionErrorOccured() override {
        if (connectionError) connectionError();
    }
    void displayStarted(int32_t orientation, const std::wstring& id) override {
        if (started) started(orientation, id);
    }
    void displayDisconnected(const std::wstring& id, bool ending) override {
        if (disconnected) disconnected(id, ending);
    }
    void updateConnectionStatistics(const IvraConnectionStatistics& s, const std::wstring& id) override {
        if (statistics) statistics(s, id);
    }
    void describeConnection(IvraRemoteDesktopLink* d, std::wstring& mode, std::wstring& client) override {
        if (describe) describe(d, mode, client);
    }
};

// A controller that asks nothing of the user; signed out unless made signed in (the listener's periodic
// checks run only then).
class SignedOutController : public IvraControllerInterface {
public:
    explicit SignedOutController(bool loggedIn = false) : m_loggedIn(loggedIn) {}
    bool isLoggedIn() override { return m_loggedIn; }
    bool isShuttingDown() override { return shuttingDown; }
    bool isSuspended() override { return false; }
    bool isRestartRequested() override { return false; }
    bool preventSleepSetting() override { return false; }
    bool disablePreventSleep() override { return false; }
    bool disableConnectionPreventSleep() override { return false; }
    bool screenSharingAllowed() override { return false; }
    bool stylusNotificationEnabled() override { return false; }
    bool frameRate30Mark() override { return false; }
    void withStylusApplications(const std::function<void(std::vector<std::wstring>&)>& fn) override {
        std::vector<std::wstring> none;
        fn(none);
    }
    void sendDeviceConnected(const std::wstring&) override {}
    void sendConnectFailed(const std::wstring&) override {}
    void sendChangeInSeenDevice() override {}
    void showNotificationForNewAppleUSBConnection() override {}
    void showNotificationForNewAndroidUSBConnection() override {}
    void showNotificationForAndroidUSBDebuggingDisabled() override {}
    void showNotificationForConnectingTo(const std::string&) override {}
    void showStylusHelpNotification(const std::wstring&) override {}
    void updateAppleServiceStateSignal() override {}
    void updateConnectedControlsSignal(const std::wstring&) override {}
    void ReportSwitchingConnection(bool) override {}
    bool backupWifiDisabledRemotely() override { return backupWifiOffRemotely; }
    bool shuttingDown = false;
    std::atomic<bool> backupWifiOffRemotely{false};

private:
    const bool m_loggedIn;
};

class QuietUi final : public IvraUiSignalsInterface {
public:
    void toUI_showAutoconnectOption(const std::string&, bool) override {}
};

class QuietBus final : public IvraUSBInterface {
public:
    void setAOAPEnabled(bool) override {}
    bool findAccessory() override { return false; }
    bool accessorySeen() override { return false; }
};

// The listener's services with the quiet doubles above; a caller adds its own session factory and the
// functions it needs, then constructs the listener (start()).
class QuietListener {
public:
    QuietListener() {
        services.controller = &controller;
        services.uiSignals = &ui;
        services.createUSB = [this]() -> IvraUSBInterface* { return &bus; };
        services.createInstance = [](int, const uint8_t*) -> IvraSessionInstance* { return nullptr; };
        services.createAndroidInstance = []() -> IvraSessionInstance* { return nullptr; };
    }
    void start() {
        listener.reset();
        listener.emplace(services);
    }
    void stop() { listener.reset(); }

    SignedOutController controller;
    QuietUi ui;
    QuietBus bus;
    IvraManagerServices services;
    std::optional<IvraManager::Listener> listener;
};

}  // namespace IvraDirectTest
