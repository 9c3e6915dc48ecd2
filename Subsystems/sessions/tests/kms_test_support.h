// Doubles for the sharing and capture tests: a viewer connection that records what it would send, and a
// desktop of monitors, a cursor and a transparent window kept in memory.
#pragma once

#include "Subsystems/protocol/Ivra_RDPClientConnection.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/sessions/input/Ivra_InputInjectors.h"
#include "Subsystems/sessions/kms/KMSManager.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kms_test {

namespace ph = Platform::hooks;
using Ivra::Protocol::RDS::Ivra_RDPClientConnection;
using Ivra::Sessions::KMSRect;

struct SentKey {
    uint8_t id;
    std::string text;
    uint8_t flags;
};
struct SentPointer {
    uint32_t kind, button;
    double x, y;
    uint32_t tapCount;
    uint8_t flags;
};
struct SentPen {
    uint32_t phase, buttons;
    double x, y, pressure, azimuth, altitude;
};

class RecordingConnection : public Ivra_RDPClientConnection {
public:
    RecordingConnection() : Ivra_RDPClientConnection(rds_test::SharedPorts().Ports()) { m_IsConnected = true; }
    void sendSingleKeyEvent(uint8_t id, std::string text, uint8_t flags) override {
        std::lock_guard<std::mutex> l(m);
        keys.push_back({id, text, flags});
    }
    void sendSingleTouchEvent(uint32_t kind, uint32_t button, double x, double y, uint32_t tap,
                              uint8_t flags) override {
        std::lock_guard<std::mutex> l(m);
        pointers.push_back({kind, button, x, y, tap, flags});
    }
    void sendSingleStylusEvent(uint32_t phase, uint32_t buttons, double x, double y, double pressure,
                               double azimuth, double altitude) override {
        std::lock_guard<std::mutex> l(m);
        pens.push_back({phase, buttons, x, y, pressure, azimuth, altitude});
    }
    // The remote layout as the sharing start response gives it.
    void SetRemote(const std::vector<KMSRect>& monitors) {
        std::lock_guard<std::mutex> l(m_KMSMonitorsMutex);
        m_KMSMonitors.clear();
        std::array<int32_t, 4> b{};
        for (size_t i = 0; i < monitors.size(); ++i) {
            const KMSRect& r = monitors[i];
            m_KMSMonitors.push_back({int32_t(i), r.left, r.top, r.right, r.bottom});
            if (i == 0) b = {r.left, r.top, r.right, r.bottom};
            b = {std::min(b[0], r.left), std::min(b[1], r.top), std::max(b[2], r.right), std::max(b[3], r.bottom)};
        }
        m_KMSBounds = b;
        m_HasKMSMonitors = true;
    }
    void SetIndependentSpecialKeys(bool on) { m_PeerSupportsIndependentSpecialKeys = on; }
    void Drop() { m_IsConnected = false; }

    std::mutex m;
    std::vector<SentKey> keys;
    std::vector<SentPointer> pointers;
    std::vector<SentPen> pens;
};

class FakeDesktop : public Ivra::Sessions::KMSDesktop {
public:
    ~FakeDesktop() override {
        if (onDestroy) onDestroy(*this);
    }
    ph::InputHooks& hooks() override { return hooksImpl; }
    std::vector<KMSRect> localMonitors() override { return monitors; }
    bool cursorPosition(int32_t& x, int32_t& y) override {
        x = cx, y = cy;
        return true;
    }
    void setCursorPosition(int32_t x, int32_t y) override { cx = x, cy = y; }
    void setCursorHidden(bool h) override { hidden = h; }
    void setPark(bool on, int32_t x, int32_t y) override {
        parked = on;
        parkX = x, parkY = y;
    }
    void showWidget(bool show) override {
        widget = show;
        if (show && onShow) onShow();
    }

    ph::InputHooks hooksImpl{ph::InputHooks::kSyntheticOnly};
    std::vector<KMSRect> monitors;
    int32_t cx = 0, cy = 0;
    bool hidden = false, parked = false, widget = false;
    int32_t parkX = 0, parkY = 0;
    std::function<void()> onShow;
    std::function<void(const FakeDesktop&)> onDestroy;
};

}  // namespace kms_test
