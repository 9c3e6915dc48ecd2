// The sharing's desktop on the X server: the process's input hooks and the RandR monitors; the full-screen
// transparent window is the program's (the overlay port).
#include "Subsystems/sessions/kms/KMSManager.h"

#include "Subsystems/utility/Ivra_MonitorUtil.h"

namespace Ivra::Sessions {

namespace {

class X11KMSDesktop final : public KMSDesktop {
public:
    explicit X11KMSDesktop(KMSOverlayWindow& overlay) : m_overlay(overlay) {}

    Platform::hooks::InputHooks& hooks() override { return Platform::hooks::InputHooks::system(); }

    std::vector<KMSRect> localMonitors() override {
        std::vector<Ivra::Utility::MonitorRect> rects;
        Ivra::Utility::Ivra_MonitorUtil::GetMonitorRects(rects);
        std::vector<KMSRect> out;
        for (const auto& r : rects) out.push_back({r.left, r.top, r.right, r.bottom});
        return out;
    }
    bool cursorPosition(int32_t& x, int32_t& y) override { return hooks().cursorPosition(x, y); }
    void setCursorPosition(int32_t x, int32_t y) override { hooks().warpCursor(x, y); }
    void setCursorHidden(bool hidden) override { hooks().setCursorHidden(hidden); }
    void setPark(bool on, int32_t x, int32_t y) override { hooks().setPark(on, x, y); }
    void showWidget(bool show) override { m_overlay.show(show); }

private:
    KMSOverlayWindow& m_overlay;
};

}  // namespace

std::unique_ptr<KMSDesktop> MakeX11KMSDesktop(KMSOverlayWindow& overlay) {
    return std::make_unique<X11KMSDesktop>(overlay);
}

}  // namespace Ivra::Sessions
