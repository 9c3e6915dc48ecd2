// A private Xvfb for one test: a screen that can grow to 5760x1080 with its one output at 1920x1080, and
// fresh IVRA_ROOT / IVRA_RUNTIME_DIR folders.
#pragma once

// gtest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "IvraDisplayDriver/tests/x_screen.h"
#include "Platform/process/process.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef None
#define None 0L

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace display_test {

// Waits for a condition that has no event to wait on (the X server's monitor list), up to timeoutMs.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

struct XMonitor {
    std::string name;
    int x, y, width, height;
};

class WideXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        char root[] = "/tmp/ivra-dd-XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        m_folder = root;
        ASSERT_EQ(mkdir((m_folder + "/root").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((m_folder + "/run").c_str(), 0700), 0);
        setenv("IVRA_ROOT", (m_folder + "/root").c_str(), 1);
        setenv("IVRA_RUNTIME_DIR", (m_folder + "/run").c_str(), 1);
        setenv("IVRA_DISPLAY_GUARD", IVRA_DISPLAY_GUARD_PATH, 1);
        m_xvfb = StartXvfb(m_screen.c_str(), &m_displayName);
        ASSERT_GT(m_xvfb, 0);
        ASSERT_FALSE(m_displayName.empty()) << "Xvfb did not start";
        setenv("DISPLAY", m_displayName.c_str(), 1);
        m_display = XOpenDisplay(m_displayName.c_str());
        ASSERT_NE(m_display, nullptr);
        if (m_outputSpansScreen) ClaimOutput();
        else ShrinkOutput();
    }

    // The output's CRTC keeps the whole screen (so the pointer can go anywhere on it) while a monitor that
    // claims the output shows only its first 1920 columns to window managers.
    void ClaimOutput() {
        Display* d = m_display;
        const Window root = DefaultRootWindow(d);
        XRRScreenResources* res = XRRGetScreenResources(d, root);
        ASSERT_TRUE(res && res->noutput > 0);
        XRRMonitorInfo* m = XRRAllocateMonitor(d, 1);
        m->name = XInternAtom(d, "REAL-OUTPUT", False);
        m->primary = True;
        m->x = 0;
        m->y = 0;
        m->width = 1920;
        m->height = 1080;
        m->mwidth = 508;
        m->mheight = 286;
        m->outputs[0] = res->outputs[0];
        XRRSetMonitor(d, root, m);
        XFree(m);
        XRRFreeScreenResources(res);
        XSync(d, False);
    }

    void TearDown() override {
        if (m_display) XCloseDisplay(m_display);
        if (m_xvfb > 0) {
            kill(m_xvfb, SIGTERM);
            Platform::process::WaitForExit(m_xvfb, 10000);
        }
        if (!m_folder.empty()) Platform::process::Spawn("/bin/rm", {"rm", "-rf", m_folder});
    }

    // The one output shows 1920x1080 at the origin; the rest of the screen is room to grow into.
    void ShrinkOutput() {
        ASSERT_TRUE(ShrinkFirstOutput(m_display));
        ASSERT_EQ(ScreenWidth(), 1920);
    }

    int ScreenWidth() {
        // A fresh look: Xlib's own idea of the size follows the server's notify events only.
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(m_display, DefaultRootWindow(m_display));
        if (res) XRRFreeScreenResources(res);
        Display* d = XOpenDisplay(m_displayName.c_str());
        const int w = d ? DisplayWidth(d, DefaultScreen(d)) : -1;
        if (d) XCloseDisplay(d);
        return w;
    }

    std::vector<XMonitor> Monitors() {
        std::vector<XMonitor> out;
        int n = 0;
        XRRMonitorInfo* m = XRRGetMonitors(m_display, DefaultRootWindow(m_display), False, &n);
        for (int i = 0; i < n; ++i) {
            char* name = XGetAtomName(m_display, m[i].name);
            out.push_back({name ? name : "", m[i].x, m[i].y, m[i].width, m[i].height});
            if (name) XFree(name);
        }
        if (m) XRRFreeMonitors(m);
        return out;
    }

    bool HasMonitor(const std::string& name) {
        for (const XMonitor& m : Monitors())
            if (m.name == name) return true;
        return false;
    }

    bool m_outputSpansScreen = false;
    std::string m_screen = "5760x1080x24";  // Xvfb's screen, and the most it can grow to
    std::string m_folder;
    std::string m_displayName;
    pid_t m_xvfb = -1;
    Display* m_display = nullptr;
};

}  // namespace display_test
