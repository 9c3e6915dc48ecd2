#include "Subsystems/telemetry/IvraSystemInventory.h"

#include "Platform/paths/paths.h"
#include "Platform/registry/registry.h"
#include "Platform/services/services.h"
#include "Platform/sysinfo/sysinfo.h"
#include "Platform/text/utf.h"
#include "Platform/windows/windows.h"
#include "Subsystems/telemetry/IvraDiagnosticText.h"
#include "Subsystems/telemetry/Ivra_MixPanelAnalytics.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace Ivra::Diagnostics {

namespace {

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Link(const std::string& path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

uint32_t StateOfUnit(const std::string& active, uint32_t* exitCode) {
    *exitCode = 0;
    if (active == "active") return Platform::services::kRunning;
    if (active == "activating") return Platform::services::kStartPending;
    if (active == "deactivating") return Platform::services::kStopPending;
    if (active == "reloading") return Platform::services::kContinuePending;
    if (active == "failed") *exitCode = 1066;  // a service-specific error
    return Platform::services::kStopped;
}

// systemd's service units over the system bus; false when no bus or no systemd answers in time.
bool SystemdServices(int timeoutMs, std::vector<ServiceRecord>& out) {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
    if (!c) {
        dbus_error_free(&err);
        return false;
    }
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    DBusMessage* m = dbus_message_new_method_call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                                  "org.freedesktop.systemd1.Manager", "ListUnits");
    DBusMessage* reply = m ? dbus_connection_send_with_reply_and_block(c, m, timeoutMs, &err) : nullptr;
    if (m) dbus_message_unref(m);
    bool ok = false;
    DBusMessageIter it, array;
    if (reply && dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
        ok = true;
        dbus_message_iter_recurse(&it, &array);
        while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
            DBusMessageIter unit;
            dbus_message_iter_recurse(&array, &unit);
            std::string fields[5];
            for (int i = 0; i < 5 && dbus_message_iter_get_arg_type(&unit) == DBUS_TYPE_STRING; ++i) {
                const char* s = nullptr;
                dbus_message_iter_get_basic(&unit, &s);
                fields[i] = s ? s : "";
                dbus_message_iter_next(&unit);
            }
            const std::string& name = fields[0];
            if (name.size() > 8 && name.compare(name.size() - 8, 8, ".service") == 0) {
                ServiceRecord r;
                r.name = name;
                r.displayName = fields[1];
                r.status.type = Platform::services::kServiceWin32OwnProcess;
                r.status.currentState = StateOfUnit(fields[3], &r.status.win32ExitCode);
                out.push_back(std::move(r));
            }
            dbus_message_iter_next(&array);
        }
    }
    if (reply) dbus_message_unref(reply);
    dbus_error_free(&err);
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return ok;
}

class LinuxInventory : public IvraSystemInventory {
public:
    explicit LinuxInventory(InventoryOptions options) : m_o(std::move(options)) {
        m_proc = (m_o.root == "/" ? std::string() : m_o.root) + "/proc";
    }

    bool LoadedDrivers(std::vector<KernelModuleRecord>& out) override {
        out.clear();
        const std::string modules = Platform::sysinfo::ReadTextFile(m_proc + "/modules", 4u << 20);
        if (modules.empty()) return false;
        // Module files by name, from the running kernel's module list.
        std::map<std::string, std::string> files;
        const std::string base = (m_o.root == "/" ? std::string() : m_o.root) + "/lib/modules/" +
                                 Platform::sysinfo::Kernel().release + "/";
        std::istringstream dep(Platform::sysinfo::ReadTextFile(base + "modules.dep", 16u << 20));
        std::string line;
        while (std::getline(dep, line)) {
            const std::string path = line.substr(0, line.find(':'));
            std::string name = BaseName(path);
            name = name.substr(0, name.find(".ko"));
            std::replace(name.begin(), name.end(), '-', '_');
            files.emplace(name, base + path);
        }
        std::istringstream in(modules);
        while (std::getline(in, line)) {
            const std::string name = line.substr(0, line.find(' '));
            if (name.empty()) continue;
            auto f = files.find(name);
            out.push_back({name, f == files.end() ? std::string() : f->second});
        }
        return true;
    }

    std::vector<ProcessRecord> Processes() override {
        std::vector<uint32_t> pids;
        if (DIR* d = opendir(m_proc.c_str())) {
            while (dirent* e = readdir(d)) {
                char* end = nullptr;
                const unsigned long pid = strtoul(e->d_name, &end, 10);
                if (end && !*end && pid > 0) pids.push_back(static_cast<uint32_t>(pid));
            }
            closedir(d);
        }
        std::sort(pids.begin(), pids.end());
        std::vector<ProcessRecord> out;
        for (uint32_t pid : pids) {
            ProcessRecord r;
            r.pid = pid;
            out.push_back(r);
        }
        return out;
    }

    bool ProcessDetails(uint32_t pid, ProcessRecord& out) override {
        out.pid = pid;
        const std::string dir = m_proc + "/" + std::to_string(pid);
        out.imagePath = Link(dir + "/exe");
        out.opened = !out.imagePath.empty();
        if (!out.opened) return false;
        // Command lines of other programs may carry their secrets: only the program's own are kept.
        if (IsOwnProgram(out.imagePath)) {
            std::string cmd = Platform::sysinfo::ReadTextFile(dir + "/cmdline", 32768);
            std::replace(cmd.begin(), cmd.end(), '\0', ' ');
            while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
            out.commandLine = Platform::text::ToUtf8Lenient(Ivra::Analytics::MaskSecrets(Platform::text::FromUtf8Lenient(cmd)));
        }
        return true;
    }

    bool Services(std::vector<ServiceRecord>& out) override {
        out.clear();
        bool any = false;
        if (auto manager = Platform::services::Manager::Open(Platform::services::kManagerEnumerateService)) {
            std::vector<Platform::services::ServiceEntry> entries;
            if (manager->EnumerateServices(0xFFFFFFFFu, Platform::services::kStateAll, &entries)) {
                any = true;
                for (const auto& e : entries) {
                    ServiceRecord r{e.name, e.displayName, e.status};
                    out.push_back(std::move(r));
                }
            }
        }
        if (m_o.querySystemBus && SystemdServices(m_o.busTimeoutMs, out)) any = true;
        return any;
    }

    bool RegisteredDrivers(std::vector<RegisteredDriverRecord>& out) override {
        out.clear();
        Platform::registry::Key key;
        if (key.Open(Platform::registry::Root::LocalMachine, L"DRIVERS\\DriverDatabase\\DriverPackages",
                     Platform::registry::Access::Read) != Platform::registry::kSuccess)
            return false;
        std::vector<std::wstring> names;
        if (key.Subkeys(&names) != Platform::registry::kSuccess) return true;
        for (const std::wstring& n : names) out.push_back({Platform::text::ToUtf8Lenient(n), std::string()});
        return true;
    }

    bool LoadedModules(uint32_t pid, std::vector<ModuleRecord>& out) override {
        out.clear();
        const std::string maps =
            Platform::sysinfo::ReadTextFile(m_proc + "/" + (pid ? std::to_string(pid) : std::string("self")) + "/maps", 16u << 20);
        if (maps.empty()) return false;
        std::set<std::string> seen;
        std::istringstream in(maps);
        std::string line;
        while (std::getline(in, line)) {
            const size_t slash = line.find('/');
            if (slash == std::string::npos) continue;
            std::string path = line.substr(slash);
            if (!seen.insert(path).second) continue;
            ModuleRecord r;
            const size_t deleted = path.rfind(" (deleted)");
            r.readable = deleted == std::string::npos;
            r.path = r.readable ? path : std::string();
            out.push_back(std::move(r));
        }
        return !out.empty();
    }

    uint32_t MainProgramProcessId() override {
        if (!m_o.queryDisplay) return 0;
        const char* display = getenv("DISPLAY");
        if (!display || !*display) return 0;
        return Platform::windows::ProcessOfWindowTitled({"IvraDisplayQt", "Ivra Display"});
    }

    uint32_t CurrentProcessId() override { return static_cast<uint32_t>(getpid()); }

private:
    InventoryOptions m_o;
    std::string m_proc;
};

}  // namespace

bool IsOwnProgram(const std::string& imagePath) {
    const std::string name = BaseName(imagePath);
    if (name.rfind("ivra", 0) == 0 || name.rfind("Ivra", 0) == 0) return true;
    const std::string folder = Platform::paths::ExecutableFolder();
    return !folder.empty() && folder != "/usr/bin" && folder != "/bin" && imagePath.rfind(folder + "/", 0) == 0;
}

std::unique_ptr<IvraSystemInventory> MakeLinuxInventory(const InventoryOptions& options) {
    return std::make_unique<LinuxInventory>(options);
}

}  // namespace Ivra::Diagnostics
