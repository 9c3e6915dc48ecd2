#include "Platform/mutter/mutter.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace Platform::mutter {
namespace {

constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr int kCallTimeoutMs = 5000;

// A connection of its own to the session bus (null and the reason in error when there is none).
GDBusConnection* OpenBus(std::string* error) {
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!address) {
        if (error) *error = std::string("no session bus: ") + (e ? e->message : "unknown");
        if (e) g_error_free(e);
        return nullptr;
    }
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    g_free(address);
    if (!c) {
        if (error) *error = std::string("cannot reach the session bus: ") + (e ? e->message : "unknown");
        if (e) g_error_free(e);
        return nullptr;
    }
    // A bus that goes away must not end the process.
    g_dbus_connection_set_exit_on_close(c, FALSE);
    return c;
}

// Calls a method; the reply (null on failure, and the error's text in error).
GVariant* Call(GDBusConnection* c, const char* name, const char* path, const char* iface, const char* method,
               GVariant* params, const char* replyType, std::string* error) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(c, name, path, iface, method, params,
                                              replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &e);
    if (!r && error) *error = std::string(method) + ": " + (e ? e->message : "failed");
    if (e) g_error_free(e);
    return r;
}

bool HasOwner(GDBusConnection* c, const char* name) {
    GVariant* r = Call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name), "(b)", nullptr);
    if (!r) return false;
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has;
}

// The shared connection for the short queries (monitors, availability), renewed when its bus went away.
std::mutex g_queryMutex;
GDBusConnection* QueryBus(std::string* error) {
    static GDBusConnection* bus = nullptr;
    if (bus && g_dbus_connection_is_closed(bus)) {
        g_object_unref(bus);
        bus = nullptr;
    }
    if (!bus) bus = OpenBus(error);
    return bus;
}

}  // namespace

std::string WhyUnavailable() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!wayland || !*wayland) return "not a Wayland session (WAYLAND_DISPLAY is not set)";
    std::lock_guard<std::mutex> lock(g_queryMutex);
    std::string error;
    GDBusConnection* bus = QueryBus(&error);
    if (!bus) return error;
    for (const char* name : {kScreenCastName, kRemoteDesktopName, kDisplayConfigName})
        if (!HasOwner(bus, name)) return std::string("the compositor does not serve ") + name + " on the session bus";
    return "";
}

bool Available() { return WhyUnavailable().empty(); }

bool AvailableNow() {
    static std::mutex lock;
    static std::chrono::steady_clock::time_point checked;
    static bool available = false;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!wayland || !*wayland) return false;
    std::lock_guard<std::mutex> guard(lock);
    const auto now = std::chrono::steady_clock::now();
    if (checked.time_since_epoch().count() == 0 || now - checked > std::chrono::seconds(1)) {
        available = Available();
        checked = now;
    }
    return available;
}

namespace {

struct CurrentMode {
    std::string id;
    int32_t width = 0, height = 0;
};

// DisplayConfig's current state: its serial, each connector's current mode and display name, and the
// logical monitors (null when DisplayConfig does not answer; the caller unrefs it).
GVariant* CurrentState(GDBusConnection* bus, guint32* serial, std::map<std::string, CurrentMode>* modes,
                       std::map<std::string, std::string>* names) {
    GVariant* r = Call(bus, kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName, "GetCurrentState", nullptr,
                       "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})", nullptr);
    if (!r) return nullptr;
    g_variant_get_child(r, 0, "u", serial);
    GVariant* monitors = g_variant_get_child_value(r, 1);
    for (gsize i = 0; i < g_variant_n_children(monitors); ++i) {
        GVariant* m = g_variant_get_child_value(monitors, i);
        const gchar *connector = nullptr, *vendor = nullptr, *product = nullptr, *ser = nullptr;
        GVariant* ids = g_variant_get_child_value(m, 0);
        g_variant_get(ids, "(&s&s&s&s)", &connector, &vendor, &product, &ser);
        GVariant* list = g_variant_get_child_value(m, 1);
        for (gsize k = 0; k < g_variant_n_children(list); ++k) {
            GVariant* mode = g_variant_get_child_value(list, k);
            const gchar* id = nullptr;
            gint32 w = 0, h = 0;
            gdouble rate = 0, preferredScale = 1;
            GVariant* scales = nullptr;
            GVariant* props = nullptr;
            g_variant_get(mode, "(&siidd@ad@a{sv})", &id, &w, &h, &rate, &preferredScale, &scales, &props);
            gboolean current = FALSE;
            if (g_variant_lookup(props, "is-current", "b", &current) && current) (*modes)[connector] = {id, w, h};
            g_variant_unref(scales);
            g_variant_unref(props);
            g_variant_unref(mode);
        }
        GVariant* props = g_variant_get_child_value(m, 2);
        const gchar* display = nullptr;
        if (g_variant_lookup(props, "display-name", "&s", &display)) (*names)[connector] = display;
        g_variant_unref(props);
        g_variant_unref(list);
        g_variant_unref(ids);
        g_variant_unref(m);
    }
    g_variant_unref(monitors);
    GVariant* logical = g_variant_get_child_value(r, 2);
    g_variant_unref(r);
    return logical;
}

// One logical monitor of the state: its place, scale, transform, whether primary, and its connectors.
struct Logical {
    gint32 x = 0, y = 0;
    gdouble scale = 1;
    guint32 transform = 0;
    gboolean primary = FALSE;
    std::vector<std::string> connectors;
};
Logical LogicalAt(GVariant* logical, gsize i) {
    Logical l;
    GVariant* lm = g_variant_get_child_value(logical, i);
    GVariant* idList = nullptr;
    GVariant* props = nullptr;
    g_variant_get(lm, "(iidub@a(ssss)@a{sv})", &l.x, &l.y, &l.scale, &l.transform, &l.primary, &idList, &props);
    for (gsize k = 0; k < g_variant_n_children(idList); ++k) {
        const gchar *conn = nullptr, *vendor = nullptr, *product = nullptr, *ser = nullptr;
        g_variant_get_child(idList, k, "(&s&s&s&s)", &conn, &vendor, &product, &ser);
        l.connectors.emplace_back(conn);
    }
    g_variant_unref(idList);
    g_variant_unref(props);
    g_variant_unref(lm);
    return l;
}

}  // namespace

bool ListMonitors(std::vector<Monitor>* out) {
    if (!out) return false;
    out->clear();
    std::lock_guard<std::mutex> lock(g_queryMutex);
    GDBusConnection* bus = QueryBus(nullptr);
    if (!bus) return false;
    guint32 serial = 0;
    std::map<std::string, CurrentMode> modes;
    std::map<std::string, std::string> names;
    GVariant* logical = CurrentState(bus, &serial, &modes, &names);
    if (!logical) return false;
    for (gsize i = 0; i < g_variant_n_children(logical); ++i) {
        const Logical l = LogicalAt(logical, i);
        if (l.connectors.empty()) continue;
        Monitor mon;
        mon.connector = l.connectors[0];
        mon.displayName = names.count(mon.connector) ? names[mon.connector] : mon.connector;
        mon.x = l.x;
        mon.y = l.y;
        mon.scale = l.scale > 0 ? l.scale : 1.0;
        std::pair<int32_t, int32_t> size{modes[mon.connector].width, modes[mon.connector].height};
        // A turned monitor's width and height change places (transforms 1, 3, 5, 7).
        if (l.transform % 2 == 1) std::swap(size.first, size.second);
        mon.width = static_cast<int32_t>(size.first / mon.scale + 0.5);
        mon.height = static_cast<int32_t>(size.second / mon.scale + 0.5);
        mon.primary = l.primary;
        if (mon.width > 0 && mon.height > 0) out->push_back(mon);
    }
    g_variant_unref(logical);
    return true;
}

bool PlaceMonitor(const std::string& connector, int32_t x, int32_t y) {
    std::lock_guard<std::mutex> lock(g_queryMutex);
    GDBusConnection* bus = QueryBus(nullptr);
    if (!bus) return false;
    guint32 serial = 0;
    std::map<std::string, CurrentMode> modes;
    std::map<std::string, std::string> names;
    GVariant* logical = CurrentState(bus, &serial, &modes, &names);
    if (!logical) return false;
    bool found = false;
    GVariantBuilder config;
    g_variant_builder_init(&config, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
    for (gsize i = 0; i < g_variant_n_children(logical); ++i) {
        Logical l = LogicalAt(logical, i);
        GVariantBuilder outs;
        g_variant_builder_init(&outs, G_VARIANT_TYPE("a(ssa{sv})"));
        for (const std::string& conn : l.connectors) {
            if (conn == connector) {
                found = true;
                l.x = x;
                l.y = y;
            }
            g_variant_builder_add(&outs, "(ss@a{sv})", conn.c_str(), modes[conn].id.c_str(),
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        }
        g_variant_builder_add(&config, "(iidub@a(ssa{sv}))", l.x, l.y, l.scale, l.transform, l.primary,
                              g_variant_builder_end(&outs));
    }
    g_variant_unref(logical);
    if (!found) {
        g_variant_builder_clear(&config);
        return false;
    }
    // Method 1: a temporary configuration (nothing written to the user's monitor settings).
    GVariant* params = g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", serial, 1u, g_variant_builder_end(&config),
                                     g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    GVariant* done = Call(bus, kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName, "ApplyMonitorsConfig",
                          params, nullptr, nullptr);
    if (!done) return false;
    g_variant_unref(done);
    return true;
}

void KeyboardLayout(std::string* layout, std::string* variant) {
    std::string l = "us", v;
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.input-sources", TRUE) : nullptr;
    if (schema) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        GVariant* sources = g_settings_get_value(settings, "sources");
        GVariantIter it;
        g_variant_iter_init(&it, sources);
        const gchar *type = nullptr, *id = nullptr;
        while (g_variant_iter_next(&it, "(&s&s)", &type, &id)) {
            if (std::string(type) != "xkb" || !*id) continue;
            const std::string name = id;
            const size_t plus = name.find('+');
            l = name.substr(0, plus);
            v = plus == std::string::npos ? "" : name.substr(plus + 1);
            break;
        }
        g_variant_unref(sources);
        g_object_unref(settings);
        g_settings_schema_unref(schema);
    }
    if (layout) *layout = l;
    if (variant) *variant = v;
}

// A session ------------------------------------------------------------------------------------------------
struct Session::State {
    GDBusConnection* bus = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread loopThread;
    std::string screenCastPath;
    std::string remoteDesktopPath;  // empty without input
    std::vector<std::string> streams;
    std::vector<guint> subscriptions;
    std::string error;

    mutable std::mutex mutex;  // what the bus thread writes
    std::condition_variable changed;
    std::vector<uint32_t> nodes;
    bool closed = false;
    bool started = false;
    std::string clipboard;
    bool clipboardEnabled = false;
    uint64_t clipboardChanges = 0;
    std::vector<std::string> clipboardTypes;
    bool clipboardOwned = false;

    bool RemoteCall(const char* method, GVariant* params) {
        if (remoteDesktopPath.empty()) {
            g_variant_unref(g_variant_ref_sink(params));
            error = "no remote-desktop session";
            return false;
        }
        GVariant* r = Call(bus, kRemoteDesktopName, remoteDesktopPath.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                           method, params, nullptr, &error);
        if (!r) return false;
        g_variant_unref(r);
        return true;
    }
    // Calls whose answers the caller does not wait for keep the order of the events on the connection.
    bool RemoteNotify(const char* method, GVariant* params) {
        if (remoteDesktopPath.empty() || g_dbus_connection_is_closed(bus)) {
            g_variant_unref(g_variant_ref_sink(params));
            return false;
        }
        g_dbus_connection_call(bus, kRemoteDesktopName, remoteDesktopPath.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                               method, params, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr,
                               nullptr);
        return true;
    }
    const std::string* Stream(int index) const {
        return index >= 0 && static_cast<size_t>(index) < streams.size() ? &streams[static_cast<size_t>(index)] : nullptr;
    }
};

namespace {

void OnStreamAdded(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params,
                   gpointer data) {
    auto* s = static_cast<Session::State*>(data);
    guint32 node = 0;
    g_variant_get(params, "(u)", &node);
    std::lock_guard<std::mutex> lock(s->mutex);
    for (size_t i = 0; i < s->streams.size(); ++i)
        if (s->streams[i] == path) s->nodes[i] = node;
    s->changed.notify_all();
}

void OnClosed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*, gpointer data) {
    auto* s = static_cast<Session::State*>(data);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (path != s->screenCastPath && path != s->remoteDesktopPath) return;  // another session's
    s->closed = true;
    s->changed.notify_all();
}

// The compositor asks for the clipboard's text: it goes into the file it hands over.
void OnSelectionTransfer(GDBusConnection* c, const gchar*, const gchar* path, const gchar*, const gchar*,
                         GVariant* params, gpointer data) {
    auto* s = static_cast<Session::State*>(data);
    const gchar* mime = nullptr;
    guint32 serial = 0;
    g_variant_get(params, "(&su)", &mime, &serial);
    std::string text;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (path != s->remoteDesktopPath) return;  // another session's
        text = s->clipboard;
    }
    GUnixFDList* fds = nullptr;
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
        c, kRemoteDesktopName, path, "org.gnome.Mutter.RemoteDesktop.Session", "SelectionWrite",
        g_variant_new("(u)", serial), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds,
        nullptr, &e);
    bool ok = false;
    if (r && fds) {
        gint32 handle = 0;
        g_variant_get(r, "(h)", &handle);
        const int fd = g_unix_fd_list_get(fds, handle, nullptr);
        if (fd >= 0) {
            ok = true;
            size_t done = 0;
            while (done < text.size()) {
                const ssize_t n = write(fd, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ok = false;
                    break;
                }
                done += static_cast<size_t>(n);
            }
            close(fd);
        }
    }
    if (r) g_variant_unref(r);
    if (fds) g_object_unref(fds);
    if (e) g_error_free(e);
    GVariant* d = g_dbus_connection_call_sync(c, kRemoteDesktopName, path, "org.gnome.Mutter.RemoteDesktop.Session",
                                              "SelectionWriteDone", g_variant_new("(ub)", serial, ok), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (d) g_variant_unref(d);
}

// A new owner of the clipboard, with the types it offers.
void OnSelectionOwnerChanged(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                             GVariant* params, gpointer data) {
    auto* s = static_cast<Session::State*>(data);
    GVariant* options = g_variant_get_child_value(params, 0);
    std::vector<std::string> types;
    // The types come as a list, or (from some versions) as a list inside a tuple.
    if (GVariant* v = g_variant_lookup_value(options, "mime-types", nullptr)) {
        GVariant* list = g_variant_is_of_type(v, G_VARIANT_TYPE("(as)")) ? g_variant_get_child_value(v, 0) : g_variant_ref(v);
        if (g_variant_is_of_type(list, G_VARIANT_TYPE("as"))) {
            const gchar** strv = g_variant_get_strv(list, nullptr);
            for (const gchar** t = strv; t && *t; ++t) types.emplace_back(*t);
            g_free(strv);
        }
        g_variant_unref(list);
        g_variant_unref(v);
    }
    gboolean owned = FALSE;
    g_variant_lookup(options, "session-is-owner", "b", &owned);
    g_variant_unref(options);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (path != s->remoteDesktopPath) return;  // another session's
    s->clipboardTypes = std::move(types);
    s->clipboardOwned = owned;
    ++s->clipboardChanges;
    s->changed.notify_all();
}

std::string ObjectPathOf(GVariant* reply) {
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string p = path ? path : "";
    g_variant_unref(reply);
    return p;
}

}  // namespace

Session::Session() : m_state(std::make_unique<State>()) {}

Session::~Session() {
    State& s = *m_state;
    if (s.bus) {
        if (!g_dbus_connection_is_closed(s.bus)) {
            // Stopping the remote-desktop session stops the screen cast tied to it.
            GVariant* r = s.remoteDesktopPath.empty()
                              ? Call(s.bus, kScreenCastName, s.screenCastPath.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                                     "Stop", nullptr, nullptr, nullptr)
                              : Call(s.bus, kRemoteDesktopName, s.remoteDesktopPath.c_str(),
                                     "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr, nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
        for (guint id : s.subscriptions) g_dbus_connection_signal_unsubscribe(s.bus, id);
        g_dbus_connection_close_sync(s.bus, nullptr, nullptr);
    }
    if (s.loop) {
        g_main_loop_quit(s.loop);
        if (s.loopThread.joinable()) s.loopThread.join();
        g_main_loop_unref(s.loop);
    }
    if (s.bus) g_object_unref(s.bus);
    if (s.context) g_main_context_unref(s.context);
}

std::unique_ptr<Session> Session::Create(bool remoteDesktop, std::string* error) {
    std::unique_ptr<Session> session(new Session());
    State& s = *session->m_state;
    // Signals reach the session's own thread (its main context), never the caller's. The signals are
    // those of every session; each handler keeps to its own session's paths.
    s.context = g_main_context_new();
    g_main_context_push_thread_default(s.context);
    s.bus = OpenBus(error);
    if (s.bus) {
        s.subscriptions.push_back(g_dbus_connection_signal_subscribe(
            s.bus, kScreenCastName, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, OnStreamAdded, &s, nullptr));
        s.subscriptions.push_back(g_dbus_connection_signal_subscribe(s.bus, kScreenCastName,
                                                                     "org.gnome.Mutter.ScreenCast.Session", "Closed",
                                                                     nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnClosed,
                                                                     &s, nullptr));
        if (remoteDesktop) {
            s.subscriptions.push_back(g_dbus_connection_signal_subscribe(
                s.bus, kRemoteDesktopName, "org.gnome.Mutter.RemoteDesktop.Session", "Closed", nullptr, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, OnClosed, &s, nullptr));
            s.subscriptions.push_back(g_dbus_connection_signal_subscribe(
                s.bus, kRemoteDesktopName, "org.gnome.Mutter.RemoteDesktop.Session", "SelectionTransfer", nullptr,
                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSelectionTransfer, &s, nullptr));
            s.subscriptions.push_back(g_dbus_connection_signal_subscribe(
                s.bus, kRemoteDesktopName, "org.gnome.Mutter.RemoteDesktop.Session", "SelectionOwnerChanged", nullptr,
                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSelectionOwnerChanged, &s, nullptr));
        }
    }
    g_main_context_pop_thread_default(s.context);
    if (!s.bus) return nullptr;
    s.loop = g_main_loop_new(s.context, FALSE);
    GMainLoop* loop = s.loop;
    GMainContext* context = s.context;
    s.loopThread = std::thread([loop, context] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (remoteDesktop) {
        GVariant* r = Call(s.bus, kRemoteDesktopName, kRemoteDesktopPath, kRemoteDesktopName, "CreateSession", nullptr,
                           "(o)", error);
        if (!r) {
            g_variant_builder_clear(&props);
            return nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.remoteDesktopPath = ObjectPathOf(r);
        }
        GVariant* id = Call(s.bus, kRemoteDesktopName, s.remoteDesktopPath.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), "(v)", error);
        if (!id) {
            g_variant_builder_clear(&props);
            return nullptr;
        }
        GVariant* v = nullptr;
        g_variant_get(id, "(v)", &v);
        g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id", v);
        g_variant_unref(v);
        g_variant_unref(id);
    }
    GVariant* r = Call(s.bus, kScreenCastName, kScreenCastPath, kScreenCastName, "CreateSession",
                       g_variant_new("(@a{sv})", g_variant_builder_end(&props)), "(o)", error);
    if (!r) return nullptr;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.screenCastPath = ObjectPathOf(r);
    return session;
}

// Keeps the stream a Record* call answered with (its path; its node comes with Start) and gives its index,
// or -1 when the call failed.
static int AddStream(Session::State& s, GVariant* reply) {
    if (!reply) return -1;
    const std::string path = ObjectPathOf(reply);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.streams.push_back(path);
    s.nodes.push_back(0);
    return static_cast<int>(s.streams.size()) - 1;
}

int Session::RecordMonitor(const std::string& connector, uint32_t cursorMode) {
    State& s = *m_state;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "cursor-mode", g_variant_new_uint32(cursorMode));
    GVariant* r = Call(s.bus, kScreenCastName, s.screenCastPath.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                       "RecordMonitor", g_variant_new("(s@a{sv})", connector.c_str(), g_variant_builder_end(&props)), "(o)",
                       &s.error);
    return AddStream(s, r);
}

int Session::RecordVirtual(uint32_t cursorMode) {
    State& s = *m_state;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "cursor-mode", g_variant_new_uint32(cursorMode));
    g_variant_builder_add(&props, "{sv}", "is-platform", g_variant_new_boolean(TRUE));
    GVariant* r = Call(s.bus, kScreenCastName, s.screenCastPath.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                       "RecordVirtual", g_variant_new("(@a{sv})", g_variant_builder_end(&props)), "(o)", &s.error);
    return AddStream(s, r);
}

bool Session::Start(int timeoutMs) {
    State& s = *m_state;
    GVariant* r = s.remoteDesktopPath.empty()
                      ? Call(s.bus, kScreenCastName, s.screenCastPath.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Start",
                             nullptr, nullptr, &s.error)
                      : Call(s.bus, kRemoteDesktopName, s.remoteDesktopPath.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                             "Start", nullptr, nullptr, &s.error);
    if (!r) return false;
    g_variant_unref(r);
    std::unique_lock<std::mutex> lock(s.mutex);
    s.started = true;
    const bool all = s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        if (s.closed) return true;
        for (uint32_t n : s.nodes)
            if (n == 0) return false;
        return true;
    });
    if (s.closed) {
        s.error = "the compositor closed the session";
        return false;
    }
    if (!all) s.error = "the compositor gave no PipeWire stream in time";
    return all;
}

uint32_t Session::NodeId(int stream) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (stream < 0 || static_cast<size_t>(stream) >= m_state->nodes.size()) return 0;
    return m_state->nodes[static_cast<size_t>(stream)];
}

bool Session::StreamArea(int stream, int32_t* x, int32_t* y, int32_t* width, int32_t* height) const {
    const State& s = *m_state;
    const std::string* path = s.Stream(stream);
    if (!path) return false;
    GVariant* r = Call(s.bus, kScreenCastName, path->c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.gnome.Mutter.ScreenCast.Stream", "Parameters"), "(v)", nullptr);
    if (!r) return false;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    gint32 px = 0, py = 0, w = 0, h = 0;
    const bool havePosition = g_variant_lookup(v, "position", "(ii)", &px, &py);
    const bool haveSize = g_variant_lookup(v, "size", "(ii)", &w, &h);
    g_variant_unref(v);
    g_variant_unref(r);
    if (!havePosition || !haveSize || w <= 0 || h <= 0) return false;
    if (x) *x = px;
    if (y) *y = py;
    if (width) *width = w;
    if (height) *height = h;
    return true;
}

std::string Session::StreamConnector(int stream) const {
    int32_t x = 0, y = 0, w = 0, h = 0;
    if (!StreamArea(stream, &x, &y, &w, &h)) return "";
    std::vector<Monitor> monitors;
    if (!ListMonitors(&monitors)) return "";
    for (const Monitor& m : monitors)
        if (m.x == x && m.y == y && m.width == w && m.height == h) return m.connector;
    return "";
}

bool Session::Closed() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->closed || g_dbus_connection_is_closed(m_state->bus);
}

const std::string& Session::LastError() const { return m_state->error; }

bool Session::KeyboardKeycode(uint32_t evdevCode, bool pressed) {
    return m_state->RemoteNotify("NotifyKeyboardKeycode", g_variant_new("(ub)", evdevCode, pressed));
}

bool Session::KeyboardKeysym(uint32_t keysym, bool pressed) {
    return m_state->RemoteNotify("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed));
}

bool Session::PointerMotionAbsolute(int stream, double x, double y) {
    const std::string* path = m_state->Stream(stream);
    if (!path) return false;
    return m_state->RemoteNotify("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", path->c_str(), x, y));
}

bool Session::PointerMotionRelative(double dx, double dy) {
    return m_state->RemoteNotify("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
}

bool Session::PointerButton(int32_t evdevButton, bool pressed) {
    return m_state->RemoteNotify("NotifyPointerButton", g_variant_new("(ib)", evdevButton, pressed));
}

bool Session::PointerAxis(double dx, double dy) {
    constexpr guint32 kSourceWheel = 2;
    return m_state->RemoteNotify("NotifyPointerAxis", g_variant_new("(ddu)", dx, dy, kSourceWheel));
}

bool Session::TouchDown(int stream, uint32_t slot, double x, double y) {
    const std::string* path = m_state->Stream(stream);
    if (!path) return false;
    return m_state->RemoteNotify("NotifyTouchDown", g_variant_new("(sudd)", path->c_str(), slot, x, y));
}

bool Session::TouchMotion(int stream, uint32_t slot, double x, double y) {
    const std::string* path = m_state->Stream(stream);
    if (!path) return false;
    return m_state->RemoteNotify("NotifyTouchMotion", g_variant_new("(sudd)", path->c_str(), slot, x, y));
}

bool Session::TouchUp(uint32_t slot) { return m_state->RemoteNotify("NotifyTouchUp", g_variant_new("(u)", slot)); }

bool Session::EnableClipboard() {
    State& s = *m_state;
    if (s.clipboardEnabled) return true;
    GVariant* params = g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    s.clipboardEnabled = s.RemoteCall("EnableClipboard", params);
    return s.clipboardEnabled;
}

uint64_t Session::ClipboardChanges(std::vector<std::string>* mimeTypes, bool* ownedHere) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (mimeTypes) *mimeTypes = m_state->clipboardTypes;
    if (ownedHere) *ownedHere = m_state->clipboardOwned;
    return m_state->clipboardChanges;
}

Session::Read Session::ReadClipboard(const std::string& mimeType, std::string* out, size_t maxBytes, int timeoutMs) {
    State& s = *m_state;
    out->clear();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.clipboardOwned) {
            if (s.clipboard.size() > maxBytes) return Read::TooLarge;
            *out = s.clipboard;
            return Read::Ok;
        }
    }
    GUnixFDList* fds = nullptr;
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
        s.bus, kRemoteDesktopName, s.remoteDesktopPath.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "SelectionRead",
        g_variant_new("(s)", mimeType.c_str()), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &fds,
        nullptr, &e);
    if (e) g_error_free(e);
    if (!r || !fds) {
        if (r) g_variant_unref(r);
        if (fds) g_object_unref(fds);
        return Read::NoData;
    }
    gint32 handle = 0;
    g_variant_get(r, "(h)", &handle);
    g_variant_unref(r);
    const int fd = g_unix_fd_list_get(fds, handle, nullptr);
    g_object_unref(fds);
    if (fd < 0) return Read::NoData;
    // The owner writes and closes its end; a slow or silent owner is given up at the time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Read result = Read::Ok;
    char buffer[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result = Read::TimedOut;
            break;
        }
        struct pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = n == 0 ? Read::TimedOut : Read::NoData;
            break;
        }
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (out->size() + static_cast<size_t>(got) > maxBytes) {
            result = Read::TooLarge;
            break;
        }
        out->append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    if (result != Read::Ok) out->clear();
    return result;
}

bool Session::SetClipboardText(const std::string& utf8) {
    State& s = *m_state;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.clipboard = utf8;
    }
    const char* types[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "mime-types", g_variant_new_strv(types, G_N_ELEMENTS(types)));
    GVariant* params = g_variant_new("(@a{sv})", g_variant_builder_end(&opts));
    // The first call enables the clipboard and offers the types at once; later ones offer them anew.
    const bool ok = s.RemoteCall(s.clipboardEnabled ? "SetSelection" : "EnableClipboard", params);
    if (ok) s.clipboardEnabled = true;
    return ok;
}

// The desktop's session -----------------------------------------------------------------------------------
namespace {
bool SameLayout(const std::vector<Monitor>& a, const std::vector<Monitor>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].connector != b[i].connector || a[i].x != b[i].x || a[i].y != b[i].y || a[i].width != b[i].width ||
            a[i].height != b[i].height)
            return false;
    return true;
}
int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

DesktopSession& DesktopSession::Instance() {
    static DesktopSession* instance = new DesktopSession();  // lives until the process ends
    return *instance;
}

void DesktopSession::Reset() {
    m_session.reset();
    m_monitors.clear();
}

Session* DesktopSession::Get(bool* renewed) {
    if (renewed) *renewed = false;
    const int64_t now = SteadyNs();
    if (m_session && (m_session->Closed() || now - m_checkedNs > 1000000000LL)) {
        m_checkedNs = now;
        std::vector<Monitor> monitors;
        if (m_session->Closed() || !ListMonitors(&monitors) || !SameLayout(monitors, m_monitors)) Reset();
    }
    if (m_session) return m_session.get();
    if (!AvailableNow()) return nullptr;
    std::vector<Monitor> monitors;
    if (!ListMonitors(&monitors) || monitors.empty()) return nullptr;
    std::string error;
    std::unique_ptr<Session> s = Session::Create(true, &error);
    if (!s) {
        std::fprintf(stderr, "ivra: no remote-desktop session of the compositor: %s\n", error.c_str());
        return nullptr;
    }
    for (const Monitor& m : monitors) {
        if (s->RecordMonitor(m.connector, kCursorHidden) < 0) {
            std::fprintf(stderr, "ivra: the compositor does not record %s: %s\n", m.connector.c_str(), s->LastError().c_str());
            return nullptr;
        }
    }
    if (!s->Start()) {
        std::fprintf(stderr, "ivra: the compositor's remote-desktop session does not start: %s\n", s->LastError().c_str());
        return nullptr;
    }
    s->EnableClipboard();
    // The compositor makes a session's pointer, keyboard and touch screen on their first events, and its
    // clients learn of a new device only a moment later: events in that moment reach no client. So each
    // device is made now, before any client can bind it, with events that change nothing (motion by
    // nothing, a lone Shift, a touch outside every monitor), and the clients are given that moment before
    // the first real event.
    constexpr uint32_t kKeyLeftShift = 42;
    s->PointerMotionRelative(0, 0);
    s->KeyboardKeycode(kKeyLeftShift, true);
    s->KeyboardKeycode(kKeyLeftShift, false);
    s->TouchDown(0, 0, -100000, -100000);
    s->TouchUp(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_session = std::move(s);
    m_monitors = std::move(monitors);
    m_checkedNs = now;
    if (renewed) *renewed = true;
    return m_session.get();
}

}  // namespace Platform::mutter
