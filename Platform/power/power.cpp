#include "Platform/power/power.h"

#include "Platform/x11/x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <dbus/dbus.h>

#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace Platform::power {
namespace {

std::mutex g_mutex;
uint32_t g_standing = 0;       // ES_SYSTEM_REQUIRED / ES_DISPLAY_REQUIRED of the continuous request
int g_sleepFd = -1;
int g_idleFd = -1;
Display* g_saverDisplay = nullptr;  // the connection whose suspension stands (it ends with the connection)

// Takes a logind inhibitor lock; -1 when there is no system bus or no logind on it.
int takeInhibitor(const char* what) {
    DBusError error;
    dbus_error_init(&error);
    // The address is read on every request (the library's own system-bus lookup keeps the first one).
    const char* configured = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const char* address = configured && *configured ? configured : "unix:path=/run/dbus/system_bus_socket";
    DBusConnection* bus = dbus_connection_open_private(address, &error);
    if (bus && !dbus_bus_register(bus, &error)) {
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
        bus = nullptr;
    }
    if (!bus) {
        dbus_error_free(&error);
        return -1;
    }
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    int fd = -1;
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                                     "org.freedesktop.login1.Manager", "Inhibit");
    const char* who = "Ivra Display";
    const char* why = "A companion device or remote session is connected";
    const char* mode = "block";
    if (call && dbus_message_append_args(call, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING,
                                         &why, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID)) {
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, 2000, &error);
        if (reply) {
            if (!dbus_message_get_args(reply, &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) fd = -1;
            dbus_message_unref(reply);
        }
    }
    if (call) dbus_message_unref(call);
    dbus_error_free(&error);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return fd;
}

void dropFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool suspendScreenSaver() {
    if (g_saverDisplay) return true;
    x11::InitThreads();
    Display* display = x11::OpenDisplay();
    if (!display) return false;
    int event = 0, error = 0;
    if (!XScreenSaverQueryExtension(display, &event, &error)) {
        Platform::x11::CloseDisplay(display);
        return false;
    }
    XScreenSaverSuspend(display, True);
    XSync(display, False);
    g_saverDisplay = display;
    return true;
}

void resumeScreenSaver() {
    if (!g_saverDisplay) return;
    XScreenSaverSuspend(g_saverDisplay, False);
    XSync(g_saverDisplay, False);
    Platform::x11::CloseDisplay(g_saverDisplay);
    g_saverDisplay = nullptr;
}

bool resetScreenSaver() {
    x11::InitThreads();
    Display* display = x11::OpenDisplay();
    if (!display) return false;
    XResetScreenSaver(display);
    XSync(display, False);
    Platform::x11::CloseDisplay(display);
    return true;
}

}  // namespace

Result SetThreadExecutionState(uint32_t flags) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Result result;
    result.previous = g_standing ? (g_standing | ES_CONTINUOUS) : 0;
    const uint32_t wanted = flags & (ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
    if (flags & ES_CONTINUOUS) {
        g_standing = wanted;
        // Display required keeps the system up as well.
        const bool needSleep = wanted != 0;
        const bool needIdle = (wanted & ES_DISPLAY_REQUIRED) != 0;
        if (needSleep && g_sleepFd < 0) g_sleepFd = takeInhibitor("sleep");
        if (!needSleep) dropFd(g_sleepFd);
        if (needIdle && g_idleFd < 0) g_idleFd = takeInhibitor("idle");
        if (!needIdle) dropFd(g_idleFd);
        bool saver = false;
        if (needIdle) saver = suspendScreenSaver();
        else resumeScreenSaver();
        if (needSleep && g_sleepFd < 0 && !(needIdle && saver)) result.unserved = true;
        if (needIdle && g_idleFd < 0 && !saver) result.unserved = true;
    } else if (wanted) {
        // A one-shot request: the idle timers start again now.
        if (wanted & ES_DISPLAY_REQUIRED) result.screenSaverReset = resetScreenSaver();
        if (!result.screenSaverReset) result.unserved = true;
    }
    result.sleepInhibited = g_sleepFd >= 0;
    result.idleInhibited = g_idleFd >= 0;
    result.screenSaverSuspended = g_saverDisplay != nullptr;
    return result;
}

void ReleaseAll() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_standing = 0;
    dropFd(g_sleepFd);
    dropFd(g_idleFd);
    resumeScreenSaver();
}

}  // namespace Platform::power
