// ivra-fake-logind: a login manager for tests. It owns org.freedesktop.login1 on the system bus that
// DBUS_SYSTEM_BUS_ADDRESS names (a private bus of the test) and offers the manager, seat0 and one object
// per session, with the properties and signals the service reads and the session's Lock method (which
// sends the session's Lock signal). The test drives it with one command per line on standard input; it
// answers "ok <command>" (or "error <command>") on standard output, and prints "ready" once it owns the
// name.
//
//   add ID UID DISPLAY CLASS [LEADER]   a session on seat0 (class user or greeter; leader: a process id,
//                                       default this program's own)
//   activate ID | activate -            the session that owns the console, or none
//   lock ID | unlock ID                 the session's screen lock
//   remove ID                           the session ends
//   quit
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

struct Session {
    std::string id;
    uint32_t uid = 0;
    std::string display;
    std::string cls;
    uint32_t leader = 0;
    bool locked = false;
    std::string path;
    sd_bus_slot* slot = nullptr;
};

sd_bus* g_bus = nullptr;
std::map<std::string, Session*> g_sessions;
std::string g_active;

std::string SessionPath(const std::string& id) {
    char* path = nullptr;
    if (sd_bus_path_encode("/org/freedesktop/login1/session", id.c_str(), &path) < 0) return {};
    std::string out = path;
    free(path);
    return out;
}

int GetActiveSession(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    const auto it = g_sessions.find(g_active);
    if (it == g_sessions.end()) return sd_bus_message_append(reply, "(so)", "", "/");
    return sd_bus_message_append(reply, "(so)", it->second->id.c_str(), it->second->path.c_str());
}

int GetSeatSessions(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    int r = sd_bus_message_open_container(reply, 'a', "(so)");
    for (const auto& [id, s] : g_sessions)
        if (r >= 0) r = sd_bus_message_append(reply, "(so)", id.c_str(), s->path.c_str());
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

int GetSeatId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "seat0");
}

const sd_bus_vtable kSeatVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", GetSeatId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ActiveSession", "(so)", GetActiveSession, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Sessions", "a(so)", GetSeatSessions, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

int ListSessions(sd_bus_message* call, void*, sd_bus_error*) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(susso)");
    for (const auto& [id, s] : g_sessions)
        if (r >= 0) r = sd_bus_message_append(reply, "(susso)", id.c_str(), s->uid, "user", "seat0", s->path.c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int GetSession(sd_bus_message* call, void*, sd_bus_error* error) {
    const char* id = nullptr;
    int r = sd_bus_message_read(call, "s", &id);
    if (r < 0) return r;
    const auto it = g_sessions.find(id);
    if (it == g_sessions.end())
        return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchSession", "No session '%s' known", id);
    return sd_bus_reply_method_return(call, "o", it->second->path.c_str());
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ListSessions", "", "a(susso)", ListSessions, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSession", "s", "o", GetSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("SessionNew", "so", 0),
    SD_BUS_SIGNAL("SessionRemoved", "so", 0),
    SD_BUS_VTABLE_END};

Session* Of(void* userdata) { return static_cast<Session*>(userdata); }

int GetProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                sd_bus_error*) {
    const Session* s = Of(userdata);
    const std::string p = property;
    const bool active = s->id == g_active;
    if (p == "Id") return sd_bus_message_append(reply, "s", s->id.c_str());
    if (p == "User") {
        const std::string user = "/org/freedesktop/login1/user/_" + std::to_string(s->uid);
        return sd_bus_message_append(reply, "(uo)", s->uid, user.c_str());
    }
    if (p == "Name") return sd_bus_message_append(reply, "s", ("user" + std::to_string(s->uid)).c_str());
    if (p == "Display") return sd_bus_message_append(reply, "s", s->display.c_str());
    if (p == "Type") return sd_bus_message_append(reply, "s", "x11");
    if (p == "Class") return sd_bus_message_append(reply, "s", s->cls.c_str());
    if (p == "State") return sd_bus_message_append(reply, "s", active ? "active" : "online");
    if (p == "Active") return sd_bus_message_append(reply, "b", active);
    if (p == "LockedHint") return sd_bus_message_append(reply, "b", s->locked);
    if (p == "Remote") return sd_bus_message_append(reply, "b", false);
    if (p == "Leader") return sd_bus_message_append(reply, "u", s->leader);
    if (p == "Seat") return sd_bus_message_append(reply, "(so)", "seat0", kSeatPath);
    return -EINVAL;
}

// Session.Lock: the session's screen locker is asked to lock (the Lock signal); the locker sets the hint.
int LockSession(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const Session* s = Of(userdata);
    sd_bus_emit_signal(g_bus, s->path.c_str(), kSessionInterface, "Lock", "");
    return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("User", "(uo)", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Name", "s", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Display", "s", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Type", "s", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Class", "s", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Leader", "u", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Remote", "b", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Seat", "(so)", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("State", "s", GetProperty, 0, 0),
    SD_BUS_PROPERTY("Active", "b", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("LockedHint", "b", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("Lock", "", "", LockSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Lock", "", 0),
    SD_BUS_SIGNAL("Unlock", "", 0),
    SD_BUS_VTABLE_END};

bool Command(const std::string& line) {
    std::istringstream in(line);
    std::string verb, id;
    in >> verb >> id;
    if (verb == "add") {
        auto* s = new Session;
        s->id = id;
        in >> s->uid >> s->display >> s->cls;
        if (!(in >> s->leader)) s->leader = static_cast<uint32_t>(getpid());
        s->path = SessionPath(id);
        if (id.empty() || g_sessions.count(id) ||
            sd_bus_add_object_vtable(g_bus, &s->slot, s->path.c_str(), kSessionInterface, kSessionVtable, s) < 0) {
            delete s;
            return false;
        }
        g_sessions[id] = s;
        sd_bus_emit_signal(g_bus, kManagerPath, "org.freedesktop.login1.Manager", "SessionNew", "so", id.c_str(),
                           s->path.c_str());
        return true;
    }
    if (verb == "activate") {
        if (id != "-" && !g_sessions.count(id)) return false;
        const std::string before = g_active;
        g_active = id == "-" ? std::string() : id;
        sd_bus_emit_properties_changed(g_bus, kSeatPath, "org.freedesktop.login1.Seat", "ActiveSession", nullptr);
        for (const std::string& changed : {before, g_active})
            if (g_sessions.count(changed))
                sd_bus_emit_properties_changed(g_bus, g_sessions[changed]->path.c_str(), kSessionInterface, "Active",
                                               nullptr);
        return true;
    }
    if (verb == "lock" || verb == "unlock") {
        auto it = g_sessions.find(id);
        if (it == g_sessions.end()) return false;
        it->second->locked = verb == "lock";
        sd_bus_emit_signal(g_bus, it->second->path.c_str(), kSessionInterface, verb == "lock" ? "Lock" : "Unlock", "");
        sd_bus_emit_properties_changed(g_bus, it->second->path.c_str(), kSessionInterface, "LockedHint", nullptr);
        return true;
    }
    if (verb == "remove") {
        auto it = g_sessions.find(id);
        if (it == g_sessions.end()) return false;
        Session* s = it->second;
        g_sessions.erase(it);
        if (g_active == id) {
            g_active.clear();
            sd_bus_emit_properties_changed(g_bus, kSeatPath, "org.freedesktop.login1.Seat", "ActiveSession", nullptr);
        }
        sd_bus_emit_signal(g_bus, kManagerPath, "org.freedesktop.login1.Manager", "SessionRemoved", "so", id.c_str(),
                           s->path.c_str());
        sd_bus_slot_unref(s->slot);
        delete s;
        return true;
    }
    return false;
}

}  // namespace

int main() {
    if (sd_bus_open_system(&g_bus) < 0) {
        fprintf(stderr, "ivra-fake-logind: no system bus\n");
        return 1;
    }
    if (sd_bus_add_object_vtable(g_bus, nullptr, kSeatPath, "org.freedesktop.login1.Seat", kSeatVtable, nullptr) < 0 ||
        sd_bus_add_object_vtable(g_bus, nullptr, kManagerPath, "org.freedesktop.login1.Manager", kManagerVtable,
                                 nullptr) < 0 ||
        sd_bus_request_name(g_bus, "org.freedesktop.login1", 0) < 0) {
        fprintf(stderr, "ivra-fake-logind: cannot take org.freedesktop.login1\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    std::string pending;
    for (;;) {
        while (sd_bus_process(g_bus, nullptr) > 0) {
        }
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sd_bus_get_fd(g_bus), static_cast<short>(sd_bus_get_events(g_bus)), 0}};
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) return 1;
        if (fds[1].revents & (POLLHUP | POLLERR)) return 1;  // the bus went away
        if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
        char buf[512];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) return 0;  // the test is gone
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line == "quit") return 0;
            const bool ok = Command(line);
            sd_bus_flush(g_bus);
            printf("%s %s\n", ok ? "ok" : "error", line.c_str());
            fflush(stdout);
        }
    }
}
