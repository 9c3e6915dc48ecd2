// A headless GNOME compositor of the test's own: a private session bus, PipeWire and its session
// manager, and mutter with one virtual monitor, in a runtime folder of their own; all stopped again when
// the object goes (and ended by the kernel with the test process when that one dies).
// Where the machine refuses any of them, Ready() is false and Why() says what failed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace gnome_test {

namespace fs = std::filesystem;

class HeadlessGnome {
public:
    HeadlessGnome(int width, int height) {
        for (const char* p : {"dbus-daemon", "pipewire", "wireplumber", "mutter", "gdbus"}) {
            if (!Have(p)) {
                m_why = std::string(p) + " is not installed";
                return;
            }
        }
        m_dir = fs::temp_directory_path() / ("ivra-gnome-" + std::to_string(getpid()) + "-" + std::to_string(++Counter()));
        fs::create_directories(m_dir / "run");
        fs::create_directories(m_dir / "config");
        fs::permissions(m_dir / "run", fs::perms::owner_all);
        m_env["XDG_RUNTIME_DIR"] = (m_dir / "run").string();
        m_env["XDG_CONFIG_HOME"] = (m_dir / "config").string();
        m_env["GSETTINGS_BACKEND"] = "memory";
        m_env["WAYLAND_DISPLAY"] = "wayland-ivra";
        m_env["PIPEWIRE_RUNTIME_DIR"] = (m_dir / "run").string();

        // The bus first: it prints its address once it listens.
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        m_pids.push_back(Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=" + fd}, "dbus.log",
                               fds[1]));
        close(fds[1]);
        std::string address;
        struct pollfd p{fds[0], POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until && poll(&p, 1, 200) >= 0) {
            char c;
            if (!(p.revents & POLLIN)) continue;
            if (read(fds[0], &c, 1) <= 0 || c == '\n') break;
            address.push_back(c);
        }
        close(fds[0]);
        if (address.empty()) {
            m_why = "the session bus did not start: " + Log("dbus.log");
            return;
        }
        m_env["DBUS_SESSION_BUS_ADDRESS"] = address;
        m_pids.push_back(Spawn({"pipewire"}, "pipewire.log"));
        if (!WaitFor([&] { return fs::exists(m_dir / "run" / "pipewire-0"); }, 10)) {
            m_why = "pipewire did not start: " + Log("pipewire.log");
            return;
        }
        m_pids.push_back(Spawn({"wireplumber"}, "wireplumber.log"));
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        m_pids.push_back(Spawn({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", size,
                                "--wayland-display", "wayland-ivra"},
                               "mutter.log"));
        const bool up = WaitFor(
            [&] {
                if (Exited(m_pids.back())) return true;
                return Query("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast") &&
                       Query("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop") &&
                       fs::exists(m_dir / "run" / "wayland-ivra");
            },
            20);
        if (!up || Exited(m_pids.back())) {
            m_why = "the compositor did not start: " + Log("mutter.log");
            return;
        }
        m_ready = true;
    }

    ~HeadlessGnome() {
        // The compositor first, then its services, each asked to end and then made to.
        for (auto it = m_pids.rbegin(); it != m_pids.rend(); ++it) Stop(*it);
        std::error_code ec;
        if (!m_dir.empty()) fs::remove_all(m_dir, ec);
    }

    bool Ready() const { return m_ready; }
    const std::string& Why() const { return m_why; }
    const fs::path& Dir() const { return m_dir; }
    // The variables a client of this session needs.
    const std::map<std::string, std::string>& Env() const { return m_env; }
    // Puts them into this process's environment (for the layer's calls made by the test itself), with no
    // X display beside them.
    void Apply() const {
        for (const auto& [k, v] : m_env) setenv(k.c_str(), v.c_str(), 1);
        unsetenv("DISPLAY");
    }
    // Whether mutter is still running.
    bool CompositorAlive() { return !m_pids.empty() && !Exited(m_pids.back()); }
    std::string CompositorLog() const { return Log("mutter.log"); }

    // Starts a client of the session (its output into log under the session's folder).
    pid_t StartClient(const std::vector<std::string>& args, const std::string& log,
                      const std::map<std::string, std::string>& extra = {}) {
        return Spawn(args, log, -1, extra);
    }
    std::string Log(const std::string& name) const {
        std::ifstream f(m_dir / name);
        std::string s((std::istreambuf_iterator<char>(f)), {});
        return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
    }
    static void Stop(pid_t pid) {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    template <typename F>
    static bool WaitFor(F f, double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (std::chrono::steady_clock::now() < until) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return f();
    }

private:
    static int& Counter() {
        static int n = 0;
        return n;
    }
    static bool Have(const char* name) {
        for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
            if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
        return false;
    }
    static bool Exited(pid_t pid) {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) == pid;
    }
    bool Query(const std::string& name, const std::string& path) {
        pid_t pid = Spawn({"gdbus", "introspect", "--session", "--dest", name, "--object-path", path}, "gdbus.log");
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    pid_t Spawn(const std::vector<std::string>& args, const std::string& log, int keepFd = -1,
                const std::map<std::string, std::string>& extra = {}) {
        const pid_t parent = getpid();
        const std::string logPath = (m_dir / log).string();
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            setpgid(0, 0);
            for (const auto& [k, v] : m_env) setenv(k.c_str(), v.c_str(), 1);
            for (const auto& [k, v] : extra) setenv(k.c_str(), v.c_str(), 1);
            unsetenv("DISPLAY");
            const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            (void)keepFd;
            std::vector<std::string> a = args;
            std::vector<char*> argv;
            for (auto& s : a) argv.push_back(s.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    fs::path m_dir;
    std::map<std::string, std::string> m_env;
    std::vector<pid_t> m_pids;
    std::string m_why = "not started";
    bool m_ready = false;
};

}  // namespace gnome_test
