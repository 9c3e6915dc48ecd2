#include "Subsystems/sessions/kms/KMSManager.h"

#include "Subsystems/protocol/Ivra_RDPClientConnection.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace Ivra::Sessions {
namespace {

namespace ph = Platform::hooks;

const Ivra::Logger::UnitLog s_log{L"kmsManager"};

int64_t DistanceToRect(const KMSRect& r, int32_t x, int32_t y) {
    const int64_t dx = x < r.left ? int64_t(r.left) - x : x >= r.right ? int64_t(x) - (r.right - 1) : 0;
    const int64_t dy = y < r.top ? int64_t(r.top) - y : y >= r.bottom ? int64_t(y) - (r.bottom - 1) : 0;
    return dx * dx + dy * dy;
}

// The monitor that holds the point, else the nearest one; false without monitors.
bool NearestMonitor(const std::vector<KMSRect>& monitors, int32_t x, int32_t y, KMSRect& out) {
    int64_t best = -1;
    for (const KMSRect& m : monitors) {
        const int64_t d = DistanceToRect(m, x, y);
        if (best < 0 || d < best) best = d, out = m;
    }
    return best >= 0;
}

KMSRect Union(const std::vector<KMSRect>& monitors) {
    KMSRect u;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const KMSRect& m = monitors[i];
        if (i == 0) {
            u = m;
            continue;
        }
        u.left = std::min(u.left, m.left);
        u.top = std::min(u.top, m.top);
        u.right = std::max(u.right, m.right);
        u.bottom = std::max(u.bottom, m.bottom);
    }
    return u;
}

}  // namespace

KMSManager::KMSManager(Ivra_RDPClientConnection* connection, std::unique_ptr<KMSDesktop> desktop)
    : m_connection(connection), m_desktop(std::move(desktop)) {
    if (!m_desktop) {
        s_log.Normal("KMSManager: no desktop port given; the sharing cannot start");
        throw std::invalid_argument("KMSManager: no desktop port");
    }
    ph::InputHooks& hooks = m_desktop->hooks();
    m_keyboardCapture = std::make_unique<Ivra::Input::keyboardCapture>(connection, true, &hooks);
    m_keyboardCapture->setPassThrough(true);
    m_mouseCapture = std::make_unique<Ivra::Input::mouseCapture>(connection, &hooks);
    m_mouseCapture->setCaptureOn(false);
    // Installed after the captures, so these run first.
    m_hookId = hooks.addMouseHook([this](const ph::MouseEvent& e) { return mouseHook(e); });
    if (!m_hookId) {
        s_log.Normal("Failed to set hook.  Error: %d", 0);
        return;
    }
    m_keyHookId = hooks.addKeyboardHook([this](const ph::KeyEvent& e) { return keyboardHook(e); });
}

KMSManager::~KMSManager() {
    ph::InputHooks& hooks = m_desktop->hooks();
    if (m_keyHookId) hooks.removeHook(m_keyHookId);
    if (m_hookId) hooks.removeHook(m_hookId);
    if (m_overRemote.exchange(false)) {
        int32_t x = m_parkX, y = m_parkY;
        m_desktop->cursorPosition(x, y);
        leaveRemoteMode(x, y);
    }
    m_keyboardCapture.reset();
    m_mouseCapture.reset();
}

void KMSManager::setHostPosition(int side) {
    s_log.Normal("Setting Host Position: %d", side);
    if (side < kSideRight || side > kSideBottom) return;  // not a side: the old one stays
    m_hostSide = side;
}

bool KMSManager::connectionGone() const {
    return !m_connection || !m_connection->m_IsConnected || m_connection->m_IsClosing;
}

void KMSManager::reentryPoint(int32_t& x, int32_t& y, const KMSRect& d) const {
    const KMSRect& m = m_hostMonitor;
    const int32_t rx = m_remoteX, ry = m_remoteY;
    switch (m_hostSide) {
    case kSideRight: x = d.right, y = ry + m.top; break;
    case kSideLeft: x = d.left, y = ry + m.top; break;
    case kSideTop: x = rx + m.left, y = d.top; break;
    default: x = rx + m.left, y = d.bottom; break;
    }
    // Into the monitor: its right and bottom values are the first pixels past it, so the last pixel is used.
    x = std::clamp(x, m.left, std::max(m.left, m.right - 1));
    y = std::clamp(y, m.top, std::max(m.top, m.bottom - 1));
}

void KMSManager::returnForLostConnection() {
    if (!m_lostLogged.exchange(true)) s_log.Normal("KMSManager instance is null or client connection is null");
    if (!m_overRemote || m_busy.exchange(true)) return;
    int32_t x = 0, y = 0;
    reentryPoint(x, y, Union(m_desktop->localMonitors()));
    leaveRemoteMode(x, y);
    m_overRemote = false;
    m_busy = false;
}

ph::Verdict KMSManager::keyboardHook(const ph::KeyEvent&) {
    if (connectionGone()) returnForLostConnection();
    return ph::Verdict::Pass;
}

ph::Verdict KMSManager::mouseHook(const ph::MouseEvent& event) {
    // Without a connection nothing is sent, so nothing is kept from this PC either.
    if (connectionGone()) {
        returnForLostConnection();
        return ph::Verdict::Pass;
    }
    const std::vector<KMSRect> local = m_desktop->localMonitors();
    const KMSRect desktop = Union(local);
    KMSRect remoteBounds;
    {
        std::lock_guard<std::mutex> lock(m_connection->m_KMSMonitorsMutex);
        const auto& b = m_connection->m_KMSBounds;  // left, top, right, bottom
        remoteBounds = {b[0], b[1], b[2], b[3]};
        if (m_connection->m_HasKMSMonitors.exchange(false)) {
            m_remoteMonitors.clear();
            for (const auto& m : m_connection->m_KMSMonitors)
                m_remoteMonitors.push_back({m.left, m.top, m.right, m.bottom});
        }
    }
    if (m_busy) {
        debug_print(L"KMSManager::mouseHook", __LINE__, L"Critical code is already running.  Returning\n");
        return ph::Verdict::Swallow;
    }
    const int side = m_hostSide;

    if (!m_overRemote) {
        if (event.message != ph::MouseMessage::Move) return ph::Verdict::Pass;
        KMSRect m;
        if (!NearestMonitor(local, event.x, event.y, m)) {
            s_log.Normal("Failed to get monitor info");
            return ph::Verdict::Pass;
        }
        m_hostMonitor = m;
        const bool crosses = (side == kSideRight && event.x > m.right) || (side == kSideLeft && event.x < m.left) ||
                             (side == kSideTop && event.y < m.top) || (side == kSideBottom && event.y > m.bottom);
        if (!crosses) return ph::Verdict::Pass;
        m_busy = true;
        int32_t x = 0, y = 0;
        switch (side) {
        case kSideRight: x = remoteBounds.left, y = event.y; break;
        case kSideLeft: x = remoteBounds.right, y = event.y; break;
        case kSideTop: x = event.x, y = remoteBounds.bottom; break;
        default: x = event.x, y = remoteBounds.top; break;
        }
        debug_print(L"KMSManager::mouseHook", __LINE__, L"Enabling capture.  MouseX: %d, MouseY: %d\n", x, y);
        enterRemoteMode(x, y);
        m_overRemote = true;
        m_busy = false;
        return ph::Verdict::Pass;  // the mouse capture sends the entry point
    }

    // Over the remote computer.
    int32_t rx = m_remoteX + event.dx, ry = m_remoteY + event.dy;
    KMSRect target;
    bool haveTarget = false;
    if (m_remoteMonitors.size() >= 2) {
        double best = -1;
        for (const KMSRect& r : m_remoteMonitors) {
            const double cx = r.left + (r.right - r.left) / 2, cy = r.top + (r.bottom - r.top) / 2;
            const double d = std::hypot(cx - rx, cy - ry);
            if (best < 0 || d < best) best = d, target = r;
        }
        haveTarget = true;
    } else if (m_remoteMonitors.size() == 1) {
        target = m_remoteMonitors[0];
        haveTarget = true;
    } else {
        s_log.Normal("No monitors found.  Returning false");
    }
    if (haveTarget) {
        bool pulled = false;
        if (rx < target.left && side != kSideRight) rx = target.left, pulled = true;
        if (rx > target.right && side != kSideLeft) rx = target.right, pulled = true;
        if (ry < target.top && side != kSideBottom) ry = target.top, pulled = true;
        if (ry > target.bottom && side != kSideTop) ry = target.bottom, pulled = true;
        if (pulled) Ivra::Input::setCapturePosition(rx, ry);
    }
    m_remoteX = rx, m_remoteY = ry;

    int32_t cx = 0, cy = 0;
    if (m_desktop->cursorPosition(cx, cy) && (cx != m_parkX || cy != m_parkY))
        m_desktop->setCursorPosition(m_parkX, m_parkY);

    for (const KMSRect& r : m_remoteMonitors)
        if (rx >= r.left && rx <= r.right && ry >= r.top && ry <= r.bottom) return ph::Verdict::Pass;

    m_busy = true;
    int32_t x = 0, y = 0;
    reentryPoint(x, y, desktop);
    s_log.Normal("Disabling capture.  MouseX: %d, MouseY: %d", x, y);
    leaveRemoteMode(x, y);
    m_overRemote = false;
    m_busy = false;
    return ph::Verdict::Swallow;
}

void KMSManager::enterRemoteMode(int32_t x, int32_t y) {
    m_desktop->showWidget(true);
    m_desktop->setCursorHidden(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Parked in the middle of the monitor it left: every movement from there is seen whole.
    const KMSRect& m = m_hostMonitor;
    m_parkX = m.left + (m.right - m.left) / 2;
    m_parkY = m.top + (m.bottom - m.top) / 2;
    m_desktop->setPark(true, m_parkX, m_parkY);
    m_desktop->setCursorPosition(m_parkX, m_parkY);
    int32_t cx = 0, cy = 0;
    if (m_desktop->cursorPosition(cx, cy) && (cx != m_parkX || cy != m_parkY)) {
        s_log.Normal("Failed to move mouse to correct position");
        m_desktop->setCursorPosition(m_parkX, m_parkY);
    }
    Ivra::Input::setCapturePosition(x, y);
    m_mouseCapture->setCaptureOn(true);
    Ivra::Input::captureState().captureActive = true;
    m_keyboardCapture->setPassThrough(false);
    m_remoteX = x, m_remoteY = y;
    m_desktop->hooks().setSwallow(true);
}

void KMSManager::leaveRemoteMode(int32_t x, int32_t y) {
    Ivra::Input::CaptureState& s = Ivra::Input::captureState();
    s.positionValid = false;
    s.positionReset = false;
    m_mouseCapture->setCaptureOn(false);
    s.captureActive = false;
    m_keyboardCapture->setPassThrough(true);
    m_desktop->hooks().setSwallow(false);
    m_desktop->showWidget(false);
    m_desktop->setPark(false, 0, 0);
    m_desktop->setCursorPosition(x, y);
    int32_t cx = 0, cy = 0;
    if (m_desktop->cursorPosition(cx, cy) && (cx != x || cy != y)) {
        s_log.Normal("Failed to move mouse to correct position");
        m_desktop->setCursorPosition(x, y);
    }
    m_desktop->setCursorHidden(false);
}

}  // namespace Ivra::Sessions
