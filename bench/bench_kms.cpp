// Local input capture per hook event, measured without a server: a key event through keyboardCapture (its
// flags, key id and the text of a US layout with compose state) against xkbcommon's own keysym and UTF-8
// lookup plus state update for the same key stream, in the same run; and a mouse move over remote through
// the sharing's hook chain (crossing logic, clamp, capture position) in microseconds per event.
// Run: build/bench/bench_kms [events]
#include "Subsystems/protocol/Ivra_RDPClientConnection.h"
#include "Subsystems/sessions/kms/KMSManager.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"

#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ph = Platform::hooks;
using Clock = std::chrono::steady_clock;

namespace {

class NullConnection : public Ivra::Protocol::RDS::Ivra_RDPClientConnection {
public:
    NullConnection() : Ivra_RDPClientConnection(rds_test::SharedPorts().Ports()) { m_IsConnected = true; }
    void sendSingleKeyEvent(uint8_t id, std::string text, uint8_t flags) override { sink += id + text.size() + flags; }
    void sendSingleTouchEvent(uint32_t k, uint32_t b, double x, double y, uint32_t, uint8_t) override {
        sink += k + b + uint64_t(x) + uint64_t(y);
    }
    uint64_t sink = 0;
};

class MemoryDesktop : public Ivra::Sessions::KMSDesktop {
public:
    ph::InputHooks& hooks() override { return h; }
    std::vector<Ivra::Sessions::KMSRect> localMonitors() override { return {{0, 0, 1920, 1080}}; }
    bool cursorPosition(int32_t& x, int32_t& y) override {
        x = cx, y = cy;
        return true;
    }
    void setCursorPosition(int32_t x, int32_t y) override { cx = x, cy = y; }
    void setCursorHidden(bool) override {}
    void setPark(bool, int32_t, int32_t) override {}
    void showWidget(bool) override {}
    ph::InputHooks h{ph::InputHooks::kSyntheticOnly};
    int32_t cx = 0, cy = 0;
};

// Letters and Shift, down and up (X key codes).
const uint32_t kKeys[] = {38, 56, 54, 40, 26, 41, 42, 43, 31, 44, 45, 46, 58, 57, 32, 33, 24, 27, 39, 28};

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::atoi(argv[1]) : 200000;
    NullConnection conn;
    ph::InputHooks hooks(ph::InputHooks::kSyntheticOnly);
    auto layout = ph::KeyboardLayout::fromNames("us", "", "en_US.UTF-8");
    if (!layout) {
        std::fprintf(stderr, "no us layout\n");
        return 1;
    }
    // The peer: xkbcommon's lookup alone.
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{};
    names.layout = "us";
    xkb_keymap* keymap = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_state* state = xkb_state_new(keymap);
    uint64_t peerSink = 0;
    const auto p0 = Clock::now();
    for (int i = 0; i < events; ++i) {
        const uint32_t code = kKeys[i % 20];
        char buf[16];
        peerSink += xkb_state_key_get_one_sym(state, code);
        peerSink += uint64_t(xkb_state_key_get_utf8(state, code, buf, sizeof buf));
        xkb_state_update_key(state, code, (i / 20) % 2 ? XKB_KEY_UP : XKB_KEY_DOWN);
    }
    const double peerSeconds = Seconds(p0, Clock::now());
    double keySeconds = 0;
    {
        Ivra::Input::keyboardCapture capture(&conn, true, &hooks, std::move(layout));
        capture.setPassThrough(false);
        const auto k0 = Clock::now();
        for (int i = 0; i < events; ++i) {
            const uint32_t code = kKeys[i % 20];
            hooks.feedKey({ph::VirtualKeyOfKeycode(code), code, (i / 20) % 2 == 0});
        }
        keySeconds = Seconds(k0, Clock::now());
    }
    // Mouse moves over remote through the sharing's chain (the sharing hook, then the mouse capture).
    double moveSeconds = 0;
    {
        auto desktop = std::make_unique<MemoryDesktop>();
        MemoryDesktop* d = desktop.get();
        {
            std::lock_guard<std::mutex> l(conn.m_KMSMonitorsMutex);
            conn.m_KMSMonitors = {{0, 0, 0, 1920, 1080}};
            conn.m_KMSBounds = {0, 0, 1920, 1080};
            conn.m_HasKMSMonitors = true;
        }
        Ivra::Sessions::KMSManager manager(&conn, std::move(desktop));
        ph::MouseEvent e;
        e.x = 1925, e.y = 500;
        d->h.feedMouse(e);  // over
        const auto m0 = Clock::now();
        for (int i = 0; i < events; ++i) {
            e.dx = (i % 2) ? -3 : 3, e.dy = (i % 4 < 2) ? 1 : -1;  // stays inside the remote monitor
            e.x = d->cx + e.dx, e.y = d->cy + e.dy;
            d->cx = e.x, d->cy = e.y;
            d->h.feedMouse(e);
        }
        moveSeconds = Seconds(m0, Clock::now());
        if (!manager.overRemote()) std::fprintf(stderr, "the moves left the remote side\n");
    }
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
    xkb_context_unref(ctx);
    const double keyUs = keySeconds * 1e6 / events, peerUs = peerSeconds * 1e6 / events;
    std::printf("key event through keyboardCapture: %.3f us/event (goal < 20 us)\n", keyUs);
    std::printf("peer xkbcommon keysym + utf8 + state update: %.3f us/event\n", peerUs);
    std::printf("ratio capture / peer: %.2f\n", peerUs > 0 ? keyUs / peerUs : 0.0);
    std::printf("mouse move over remote through the sharing chain: %.3f us/event (goal < 20 us)\n",
                moveSeconds * 1e6 / events);
    return (peerSink + conn.sink) == 0;
}
