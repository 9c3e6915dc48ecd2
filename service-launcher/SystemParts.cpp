#include "service-launcher/SystemParts.h"

#include "Platform/services/services.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace IvraDisplaySL {

namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";

// This system's service manager: controls arrive through the service's agent.
class ManagerServiceHost final : public ServiceHost {
public:
    ManagerServiceHost() : m_agent(Platform::services::ServiceAgent::Attach()) {}
    bool RunDispatcher(const std::function<void()>& serviceMain, const std::function<void(uint32_t)>& handler,
                       int* error) override {
        if (!m_agent) {
            *error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
            return false;
        }
        std::atomic<bool> done{false};
        std::thread service([&] {
            serviceMain();
            done = true;
        });
        while (!done) {
            const uint32_t control = m_agent->WaitForControl(500);
            if (control && !done) handler(control);
        }
        service.join();
        return true;
    }
    bool SetServiceStatus(const SERVICE_STATUS& s) override {
        return m_agent && m_agent->SetStatus(s.dwCurrentState, s.dwControlsAccepted, s.dwWaitHint, s.dwWin32ExitCode,
                                             s.dwCheckPoint);
    }

private:
    std::unique_ptr<Platform::services::ServiceAgent> m_agent;
};

// systemd: the status goes to its notification socket, and its stop is SIGTERM (or SIGINT), handed on
// as the stop control once the service accepts it.
class SystemdServiceHost final : public ServiceHost {
public:
    bool RunDispatcher(const std::function<void()>& serviceMain, const std::function<void(uint32_t)>& handler,
                       int* error) override {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        // Blocked before the service's thread exists, so that only the descriptor below takes them.
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        const int fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
        if (fd < 0) {
            *error = errno;
            return false;
        }
        std::atomic<bool> done{false};
        std::thread service([&] {
            serviceMain();
            done = true;
        });
        bool stopPending = false;
        while (!done) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 500);
            if (stopPending || !(p.revents & POLLIN)) {
                if (stopPending && m_acceptsStop && !done) {
                    stopPending = false;
                    handler(SERVICE_CONTROL_STOP);
                }
                continue;
            }
            signalfd_siginfo info;
            while (read(fd, &info, sizeof info) == sizeof info) stopPending = true;
            if (m_acceptsStop && !done) {
                stopPending = false;
                handler(SERVICE_CONTROL_STOP);
            }
        }
        service.join();
        close(fd);
        return true;
    }
    bool SetServiceStatus(const SERVICE_STATUS& s) override {
        m_acceptsStop = (s.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0 && s.dwCurrentState != SERVICE_STOPPED;
        switch (s.dwCurrentState) {
            case SERVICE_START_PENDING: return sd_notify(0, "STATUS=Starting") >= 0;
            case SERVICE_RUNNING: return sd_notify(0, "READY=1\nSTATUS=Running") >= 0;
            case SERVICE_STOP_PENDING: return sd_notify(0, "STOPPING=1\nSTATUS=Stopping") >= 0;
            default: return sd_notify(0, "STATUS=Stopped") >= 0;
        }
    }

private:
    std::atomic<bool> m_acceptsStop{false};
};

}  // namespace

std::unique_ptr<ServiceHost> MakeServiceHost() {
    const char* simulated = getenv("IVRA_SERVICE_NAME");
    const char* notify = getenv("NOTIFY_SOCKET");
    if ((!simulated || !*simulated) && notify && *notify) return std::make_unique<SystemdServiceHost>();
    return std::make_unique<ManagerServiceHost>();
}

// The login manager -------------------------------------------------------------------------------

LogindConsoleSessions::~LogindConsoleSessions() { Disconnect(); }

bool LogindConsoleSessions::Connect() {
    if (m_bus) return true;
    if (sd_bus_open_system(&m_bus) < 0) {
        m_bus = nullptr;
        return false;
    }
    // A login manager that does not answer costs a second, not the default 25.
    sd_bus_set_method_call_timeout(m_bus, 1000000);
    return true;
}

void LogindConsoleSessions::Disconnect() {
    if (m_bus) m_bus = sd_bus_flush_close_unref(m_bus);
}

std::optional<ConsoleSession> LogindConsoleSessions::ActiveConsoleSession() {
    if (!Connect()) return std::nullopt;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    ConsoleSession session;
    const char* id = nullptr;
    const char* path = nullptr;
    int r = sd_bus_get_property(m_bus, kLogin1, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat",
                                "ActiveSession", &error, &reply, "(so)");
    if (r >= 0) r = sd_bus_message_read(reply, "(so)", &id, &path);
    std::string objectPath;
    if (r >= 0 && id && path) {
        session.id = id;
        objectPath = path;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (r < 0) {
        // The bus or the login manager went away: ask on a new connection next time.
        Disconnect();
        return std::nullopt;
    }
    if (session.id.empty()) return std::nullopt;  // nobody owns the console

    const char* iface = "org.freedesktop.login1.Session";
    reply = nullptr;
    r = sd_bus_get_property(m_bus, kLogin1, objectPath.c_str(), iface, "User", &error, &reply, "(uo)");
    uint32_t uid = 0;
    const char* userPath = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "(uo)", &uid, &userPath);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;  // the session ended meanwhile
    session.user = uid;
    char* text = nullptr;
    if (sd_bus_get_property_string(m_bus, kLogin1, objectPath.c_str(), iface, "Display", &error, &text) >= 0 && text)
        session.display = text;
    free(text);
    sd_bus_error_free(&error);
    text = nullptr;
    if (sd_bus_get_property_string(m_bus, kLogin1, objectPath.c_str(), iface, "Class", &error, &text) >= 0 && text)
        session.sessionClass = text;
    free(text);
    sd_bus_error_free(&error);
    uint32_t leader = 0;
    if (sd_bus_get_property_trivial(m_bus, kLogin1, objectPath.c_str(), iface, "Leader", &error, 'u', &leader) >= 0)
        session.leader = leader;
    sd_bus_error_free(&error);
    return session;
}

}  // namespace IvraDisplaySL
