// ivra-devhost: the user-space driver host. It loads one driver library for one device node, publishes
// the device interfaces that the driver registers as UNIX sockets, and answers the control requests
// that callers send on them. Each caller is checked by its user id before its handle is granted.
//
//   ivra-devhost --driver LIB --instance ID [--hardware-id ID]... [--allow-uid UID]...
//                [--param NAME=VALUE]... [--child-driver HARDWAREID=LIB]... [--ready-fd FD] [--parent-fd FD]
//
// The host's own user and root may always connect; --allow-uid admits further users. A child that the
// driver adds with a hardware id named by --child-driver gets a driver host of its own for that library
// (with the same users, parameters and child drivers), which ends when the child is removed or when this
// host ends in any way. A host started with --parent-fd ends when that descriptor reports end of file.
// A driver may also create and delete named control devices at any time (opened as "\\.\Name").
// On SIGTERM or SIGINT the host unloads the driver and removes its device node, its children and its
// interfaces.
#include "Platform/devices/devhost/driver_abi.h"
#include "Platform/devices/devices.h"
#include "Platform/paths/paths.h"
#include "Platform/process/process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dev = Platform::devices;

namespace {
constexpr uint32_t kStatusObjectNameCollision = 0xC0000035u;
}

struct IvraDevHost {
    std::string instanceId;
    std::string driverPath;
    std::vector<std::string> hardwareIds;
    std::set<uid_t> allowedUids;
    std::map<std::string, std::string> params;
    std::vector<std::pair<std::string, std::string>> childDrivers;  // hardware id -> driver library
    std::vector<std::string> passOnArgs;  // what a child's host is started with besides its own node
    std::string selfPath;

    struct ChildHost {
        pid_t pid;
        int parentFd;  // the write end of the child host's --parent-fd pipe
    };
    std::map<std::string, ChildHost> childHosts;  // by child instance id

    struct Interface {
        uint32_t id;
        std::string guid;
        std::string socketPath;
        std::string devicePath;
        int listenFd;
        bool exclusive = false;
        int openHandles = 0;  // under connMutex
        int callers = 0;      // every open handle, exclusive or not; under callersMutex
    };
    std::vector<Interface> interfaces;
    bool entryReturned = false;  // interfaces are registered only during the driver's entry
    std::set<std::string> children;
    std::mutex childMutex;  // children and their hosts

    IvraDriverOps ops{};
    std::mutex driverMutex;  // one request at a time reaches the driver

    std::mutex connMutex;
    // The interfaces' caller counts, held across the driver's "all callers gone" call: a caller that
    // opens meanwhile is counted once that call has returned, so it never loses what it sets up.
    std::mutex callersMutex;
    std::condition_variable connDone;
    std::set<int> connFds;  // open caller connections, each served by its own thread

    // Named control devices, which a driver creates and deletes at any time.
    struct ControlDevice {
        std::string name;
        std::string socketPath;
        int listenFd = -1;  // -1 once it no longer takes callers
    };
    std::mutex controlMutex;
    std::map<uint32_t, ControlDevice> controls;
    std::vector<int> retiredFds;  // listening sockets of deleted control devices, closed by the main loop
    uint32_t nextControlId = kFirstControlId;
    bool loopRunning = false;
    int wakeFds[2] = {-1, -1};  // wakes the main loop when the set of control devices changes

    static constexpr uint32_t kFirstControlId = 0x10000;
};

namespace {

void Trace(const std::string& text) { fprintf(stderr, "ivra-devhost[%d]: %s\n", getpid(), text.c_str()); }

const char* ApiInstanceId(IvraDevHost* host) { return host->instanceId.c_str(); }

const char* ApiParameter(IvraDevHost* host, const char* name) {
    if (!name) return nullptr;
    auto it = host->params.find(name);
    return it == host->params.end() ? nullptr : it->second.c_str();
}

void WakeMainLoop(IvraDevHost* host) {
    const char c = 1;
    ssize_t ignored = write(host->wakeFds[1], &c, 1);
    (void)ignored;
}

// A listening socket at the path, open to every caller (each one is checked by its user id).
int ListenOn(const std::string& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) {
        Trace("socket path too long: " + socketPath);
        return -1;
    }
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    unlink(socketPath.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        Trace(std::string("bind failed: ") + strerror(errno));
        close(fd);
        return -1;
    }
    // Anyone who can reach the socket may connect; the caller's user id is checked on each connection.
    chmod(socketPath.c_str(), 0666);
    return fd;
}

uint32_t ApiRegisterInterface(IvraDevHost* host, const char* classGuid, uint32_t* interfaceId) {
    if (!classGuid || !interfaceId) return dev::kStatusInvalidParameter;
    if (host->entryReturned) return dev::kStatusInvalidDeviceRequest;
    const std::string folder = dev::DevicesFolder() + "/s";
    if (!Platform::paths::MakeFolders(folder, 0711)) return dev::kStatusUnsuccessful;
    chmod(folder.c_str(), 0711);
    const uint32_t id = static_cast<uint32_t>(host->interfaces.size());
    const std::string socketPath = folder + "/" + std::to_string(getpid()) + "-" + std::to_string(id) + ".sock";
    const int fd = ListenOn(socketPath);
    if (fd < 0) return dev::kStatusUnsuccessful;
    int error = 0;
    const std::string devicePath = dev::RegisterInterface(classGuid, host->instanceId, socketPath, &error);
    if (devicePath.empty()) {
        close(fd);
        unlink(socketPath.c_str());
        return dev::kStatusInvalidParameter;
    }
    host->interfaces.push_back({id, classGuid, socketPath, devicePath, fd, false, 0});
    *interfaceId = id;
    return dev::kStatusSuccess;
}

std::vector<std::string> Strings(const char* const* items, size_t count) {
    std::vector<std::string> out;
    for (size_t i = 0; items && i < count; ++i)
        if (items[i]) out.emplace_back(items[i]);
    return out;
}

std::string ChildId(IvraDevHost* host, const char* enumerator, const char* suffix, const std::string& deviceId) {
    (void)host;
    return std::string(enumerator) + "\\" + deviceId + "\\" + suffix;
}

const std::string* ChildDriverFor(IvraDevHost* host, const std::vector<std::string>& hardwareIds) {
    for (const std::string& id : hardwareIds)
        for (const auto& [hwid, lib] : host->childDrivers)
            if (strcasecmp(hwid.c_str(), id.c_str()) == 0) return &lib;
    return nullptr;
}

void StopChildHost(IvraDevHost* host, const std::string& instanceId) {
    auto it = host->childHosts.find(instanceId);
    if (it == host->childHosts.end()) return;
    close(it->second.parentFd);  // the child host ends on end of file, also when we are gone
    kill(it->second.pid, SIGTERM);
    if (!Platform::process::WaitForExit(it->second.pid, 10000)) {
        Trace("the driver host of " + instanceId + " did not end; killing it");
        kill(it->second.pid, SIGKILL);
        Platform::process::WaitForExit(it->second.pid, 10000);
    }
    host->childHosts.erase(it);
}

// Starts a driver host for a new child and waits (at most 10 s) until its driver is ready.
uint32_t StartChildHost(IvraDevHost* host, const dev::DeviceNode& node, const std::string& driver) {
    int parent[2], ready[2];
    if (pipe2(parent, O_CLOEXEC) != 0) return dev::kStatusInsufficientResources;
    if (pipe2(ready, O_CLOEXEC) != 0) {
        close(parent[0]);
        close(parent[1]);
        return dev::kStatusInsufficientResources;
    }
    // Only the child's ends are inherited.
    fcntl(parent[0], F_SETFD, 0);
    fcntl(ready[1], F_SETFD, 0);
    std::vector<std::string> args = {"ivra-devhost", "--driver", driver, "--instance", node.instanceId,
                                     "--parent-fd", std::to_string(parent[0]), "--ready-fd", std::to_string(ready[1])};
    for (const std::string& id : node.hardwareIds) {
        args.push_back("--hardware-id");
        args.push_back(id);
    }
    args.insert(args.end(), host->passOnArgs.begin(), host->passOnArgs.end());
    const pid_t pid = Platform::process::Spawn(host->selfPath, args);
    close(parent[0]);
    close(ready[1]);
    bool isReady = false;
    if (pid > 0) {
        pollfd p{ready[0], POLLIN, 0};
        char buf[16] = {};
        isReady = poll(&p, 1, 10000) == 1 && read(ready[0], buf, sizeof buf) > 0;
    }
    close(ready[0]);
    if (pid <= 0) {
        close(parent[1]);
        Trace("cannot start the driver host of " + node.instanceId);
        return dev::kStatusUnsuccessful;
    }
    host->childHosts[node.instanceId] = {pid, parent[1]};
    if (!isReady) {
        Trace("the driver of " + node.instanceId + " did not start");
        StopChildHost(host, node.instanceId);
        return dev::kStatusUnsuccessful;
    }
    return dev::kStatusSuccess;
}

uint32_t ApiAddChild(IvraDevHost* host, const char* enumerator, const char* suffix, const char* const* hardwareIds,
                     size_t hardwareIdCount, const char* const* compatibleIds, size_t compatibleIdCount,
                     const char* description) {
    if (!enumerator || !suffix || !*suffix || hardwareIdCount == 0) return dev::kStatusInvalidParameter;
    dev::DeviceNode node;
    node.hardwareIds = Strings(hardwareIds, hardwareIdCount);
    if (node.hardwareIds.empty()) return dev::kStatusInvalidParameter;
    node.compatibleIds = Strings(compatibleIds, compatibleIdCount);
    node.instanceId = ChildId(host, enumerator, suffix, node.hardwareIds[0]);
    node.description = description ? description : "";
    node.parent = host->instanceId;
    int error = 0;
    std::lock_guard<std::mutex> lock(host->childMutex);
    if (host->children.count(node.instanceId)) return dev::kStatusInvalidParameter;
    const std::string* driver = ChildDriverFor(host, node.hardwareIds);
    if (driver) node.driver = *driver;
    if (!dev::AddDeviceNode(node, &error)) return dev::kStatusInvalidParameter;
    host->children.insert(node.instanceId);
    if (driver) {
        const uint32_t status = StartChildHost(host, node, *driver);
        if (status != dev::kStatusSuccess) {
            dev::RemoveDeviceNode(node.instanceId);
            host->children.erase(node.instanceId);
            return status;
        }
    }
    return dev::kStatusSuccess;
}

uint32_t ApiRemoveChild(IvraDevHost* host, const char* enumerator, const char* suffix) {
    if (!enumerator || !suffix) return dev::kStatusInvalidParameter;
    const std::string prefix = std::string(enumerator) + "\\";
    const std::string tail = std::string("\\") + suffix;
    std::lock_guard<std::mutex> lock(host->childMutex);
    for (auto it = host->children.begin(); it != host->children.end(); ++it) {
        if (it->rfind(prefix, 0) == 0 && it->size() > tail.size() &&
            it->compare(it->size() - tail.size(), tail.size(), tail) == 0) {
            StopChildHost(host, *it);
            dev::RemoveDeviceNode(*it);
            host->children.erase(it);
            return dev::kStatusSuccess;
        }
    }
    return dev::kStatusNoSuchDevice;
}

void ApiTrace(IvraDevHost*, const char* text) { Trace(text ? text : ""); }

uint32_t ApiSetExclusive(IvraDevHost* host, uint32_t interfaceId) {
    for (auto& itf : host->interfaces)
        if (itf.id == interfaceId) {
            itf.exclusive = true;
            return dev::kStatusSuccess;
        }
    return dev::kStatusInvalidParameter;
}

uint32_t ApiCreateControlDevice(IvraDevHost* host, const char* name, uint32_t* controlId) {
    if (!name || !controlId || dev::DosDevicePath(name).empty()) return dev::kStatusInvalidParameter;
    const std::string folder = dev::DevicesFolder() + "/s";
    if (!Platform::paths::MakeFolders(folder, 0711)) return dev::kStatusUnsuccessful;
    std::lock_guard<std::mutex> lock(host->controlMutex);
    const uint32_t id = host->nextControlId++;
    const std::string socketPath = folder + "/" + std::to_string(getpid()) + "-c" + std::to_string(id) + ".sock";
    const int fd = ListenOn(socketPath);
    if (fd < 0) return dev::kStatusInsufficientResources;
    int error = 0;
    if (dev::RegisterDosDevice(name, socketPath, &error).empty()) {
        close(fd);
        unlink(socketPath.c_str());
        return error == dev::kErrorSharingViolation ? kStatusObjectNameCollision : dev::kStatusUnsuccessful;
    }
    host->controls[id] = {name, socketPath, fd};
    *controlId = id;
    if (host->loopRunning) WakeMainLoop(host);
    return dev::kStatusSuccess;
}

// Stops a control device taking callers (under controlMutex).
void RetireControl(IvraDevHost* host, IvraDevHost::ControlDevice& control) {
    if (control.listenFd < 0) return;
    dev::UnregisterDosDevice(control.name);
    unlink(control.socketPath.c_str());
    if (host->loopRunning) host->retiredFds.push_back(control.listenFd);
    else close(control.listenFd);
    control.listenFd = -1;
}

uint32_t ApiDeleteControlDevice(IvraDevHost* host, uint32_t controlId) {
    std::lock_guard<std::mutex> lock(host->controlMutex);
    auto it = host->controls.find(controlId);
    if (it == host->controls.end()) return dev::kStatusInvalidParameter;
    RetireControl(host, it->second);
    host->controls.erase(it);
    if (host->loopRunning) WakeMainLoop(host);
    return dev::kStatusSuccess;
}

bool IsControlId(uint32_t id) { return id >= IvraDevHost::kFirstControlId; }

bool ControlExists(IvraDevHost* host, uint32_t id) {
    std::lock_guard<std::mutex> lock(host->controlMutex);
    return host->controls.count(id) != 0;
}

uint32_t RequiredAccessStatus(uint32_t code, uint32_t granted) {
    const uint32_t access = (code >> 14) & 3;
    if ((access & dev::kFileReadData) && !(granted & dev::kGenericRead)) return dev::kStatusAccessDenied;
    if ((access & dev::kFileWriteData) && !(granted & dev::kGenericWrite)) return dev::kStatusAccessDenied;
    return dev::kStatusSuccess;
}

void Serve(IvraDevHost* host, int fd, uint32_t interfaceId) {
    ucred cred{};
    socklen_t len = sizeof cred;
    dev::wire::OpenRequest open{};
    const bool credOk = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    if (!dev::wire::ReadAll(fd, &open, sizeof open, 5000) || open.magic != dev::wire::kOpenMagic) return;
    const bool allowed =
        credOk && (cred.uid == geteuid() || cred.uid == 0 || host->allowedUids.count(cred.uid) != 0);
    if (!allowed) Trace("refused a caller with user id " + std::to_string(cred.uid));
    const bool gone = IsControlId(interfaceId) && !ControlExists(host, interfaceId);
    IvraDevHost::Interface* itf = nullptr;
    for (auto& i : host->interfaces)
        if (i.id == interfaceId) itf = &i;
    bool shared = true;
    if (allowed && itf && itf->exclusive) {
        // A caller that just closed its handle may not have been seen off yet: give it a moment.
        std::unique_lock<std::mutex> lock(host->connMutex);
        shared = host->connDone.wait_for(lock, std::chrono::milliseconds(1000), [&] { return itf->openHandles == 0; });
        if (shared) ++itf->openHandles;
    }
    const dev::wire::OpenReply openReply{!allowed  ? dev::kStatusAccessDenied
                                         : gone    ? dev::kStatusNoSuchDevice
                                         : !shared ? dev::kStatusSharingViolation
                                                   : dev::kStatusSuccess};
    struct Release {
        IvraDevHost* host;
        IvraDevHost::Interface* itf;
        ~Release() {
            if (!itf) return;
            std::lock_guard<std::mutex> lock(host->connMutex);
            --itf->openHandles;
            host->connDone.notify_all();
        }
    } release{host, allowed && shared && itf && itf->exclusive ? itf : nullptr};
    if (!dev::wire::WriteAll(fd, &openReply, sizeof openReply) || openReply.status != dev::kStatusSuccess) return;
    // The driver hears when the last caller of an interface has gone, however it went (a killed caller's
    // socket closes too): what only a caller could take back is then the driver's to take back.
    struct Caller {
        IvraDevHost* host;
        IvraDevHost::Interface* itf;
        explicit Caller(IvraDevHost* h, IvraDevHost::Interface* i) : host(h), itf(i) {
            if (!itf) return;
            std::lock_guard<std::mutex> lock(host->callersMutex);
            ++itf->callers;
        }
        ~Caller() {
            if (!itf) return;
            std::lock_guard<std::mutex> lock(host->callersMutex);
            if (--itf->callers > 0 || !host->ops.AllCallersGone) return;
            std::unique_lock<std::mutex> driver(host->driverMutex, std::defer_lock);
            if (!(host->ops.flags & IVRA_DRIVER_CONCURRENT)) driver.lock();
            host->ops.AllCallersGone(host->ops.context, itf->id);
        }
    } caller{host, itf};

    std::vector<uint8_t> in, out;
    for (;;) {
        dev::wire::ControlRequest request{};
        if (!dev::wire::ReadAll(fd, &request, sizeof request, 0xFFFFFFFFu)) return;
        if (request.magic != dev::wire::kControlMagic || request.inSize > dev::wire::kMaxBuffer ||
            request.outSize > dev::wire::kMaxBuffer)
            return;  // not our protocol: drop the caller
        in.assign(request.inSize, 0);
        if (request.inSize && !dev::wire::ReadAll(fd, in.data(), in.size(), 30000)) return;
        out.assign(request.outSize, 0);
        uint32_t bytes = 0;
        uint32_t status = RequiredAccessStatus(request.code, open.desiredAccess);
        // A deleted control device answers the handles still open on it, but its driver no longer does.
        if (status == dev::kStatusSuccess && IsControlId(interfaceId) && !ControlExists(host, interfaceId))
            status = dev::kStatusNoSuchDevice;
        if (status == dev::kStatusSuccess) {
            std::unique_lock<std::mutex> lock(host->driverMutex, std::defer_lock);
            if (!(host->ops.flags & IVRA_DRIVER_CONCURRENT)) lock.lock();
            status = host->ops.DeviceControl
                         ? host->ops.DeviceControl(host->ops.context, interfaceId, request.code,
                                                   in.empty() ? nullptr : in.data(), request.inSize,
                                                   out.empty() ? nullptr : out.data(), request.outSize, &bytes)
                         : dev::kStatusInvalidDeviceRequest;
        }
        bytes = std::min(bytes, request.outSize);
        const dev::wire::ControlReply reply{status, bytes};
        if (!dev::wire::WriteAll(fd, &reply, sizeof reply)) return;
        if (bytes && !dev::wire::WriteAll(fd, out.data(), bytes)) return;
    }
}

int Usage() {
    fprintf(stderr,
            "usage: ivra-devhost --driver LIB --instance ID [--hardware-id ID]... [--allow-uid UID]...\n"
            "                    [--param NAME=VALUE]... [--child-driver HARDWAREID=LIB]... [--ready-fd FD]\n"
            "                    [--parent-fd FD]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    IvraDevHost host;
    int readyFd = -1;
    int parentFd = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string v = argv[++i];
        if (a == "--driver") host.driverPath = v;
        else if (a == "--instance") host.instanceId = v;
        else if (a == "--hardware-id") host.hardwareIds.push_back(v);
        else if (a == "--allow-uid") {
            host.allowedUids.insert(static_cast<uid_t>(strtoul(v.c_str(), nullptr, 10)));
            host.passOnArgs.insert(host.passOnArgs.end(), {a, v});
        } else if (a == "--ready-fd") readyFd = atoi(v.c_str());
        else if (a == "--parent-fd") parentFd = atoi(v.c_str());
        else if (a == "--param") {
            const size_t eq = v.find('=');
            if (eq == std::string::npos) return Usage();
            host.params[v.substr(0, eq)] = v.substr(eq + 1);
            host.passOnArgs.insert(host.passOnArgs.end(), {a, v});
        } else if (a == "--child-driver") {
            const size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0 || v.size() <= eq + 1 || v[eq + 1] != '/') return Usage();
            host.childDrivers.emplace_back(v.substr(0, eq), v.substr(eq + 1));
            host.passOnArgs.insert(host.passOnArgs.end(), {a, v});
        } else return Usage();
    }
    {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) host.selfPath.assign(self, static_cast<size_t>(n));
    }
    if (host.driverPath.empty() || host.instanceId.empty() || host.driverPath[0] != '/') return Usage();

    // Termination signals are read from a descriptor by the main loop; no thread takes them itself.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (sigFd < 0) return 1;

    dev::DeviceNode node;
    node.instanceId = host.instanceId;
    node.hardwareIds = host.hardwareIds;
    node.driver = host.driverPath;
    int error = 0;
    if (!dev::AddDeviceNode(node, &error)) {
        Trace("cannot record the device node, error " + std::to_string(error));
        return 1;
    }

    void* lib = dlopen(host.driverPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto entry = lib ? reinterpret_cast<IvraDriverEntryFn>(dlsym(lib, IVRA_DRIVER_ENTRY_NAME)) : nullptr;
    if (!entry) {
        Trace(std::string("cannot load the driver: ") + (lib ? "no entry point" : dlerror()));
        dev::RemoveDeviceNode(host.instanceId);
        return 1;
    }
    if (pipe2(host.wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    const IvraDevHostApi api{IVRA_DRIVER_ABI_VERSION, &host,          ApiInstanceId,          ApiParameter,
                             ApiRegisterInterface,    ApiAddChild,   ApiRemoveChild,         ApiTrace,
                             ApiSetExclusive,         ApiCreateControlDevice, ApiDeleteControlDevice};
    host.ops.version = IVRA_DRIVER_ABI_VERSION;
    const uint32_t status = entry(&api, &host.ops);
    host.entryReturned = true;
    if (status != 0) {
        Trace("the driver failed to start: status " + std::to_string(status));
        for (auto& itf : host.interfaces) {
            dev::UnregisterInterface(itf.devicePath);
            close(itf.listenFd);
            unlink(itf.socketPath.c_str());
        }
        {
            std::lock_guard<std::mutex> lock(host.controlMutex);
            for (auto& [id, control] : host.controls) RetireControl(&host, control);
        }
        dev::RemoveDeviceNode(host.instanceId);
        return 1;
    }
    if (readyFd >= 0) {
        const char ready[] = "ready\n";
        ssize_t ignored = write(readyFd, ready, sizeof ready - 1);
        (void)ignored;
        close(readyFd);
    }

    {
        std::lock_guard<std::mutex> lock(host.controlMutex);
        host.loopRunning = true;
    }
    std::vector<pollfd> fds;
    std::vector<uint32_t> ids;  // the interface or control device of each listening socket in fds
    for (bool running = true; running;) {
        fds.assign({{sigFd, POLLIN, 0}, {parentFd, POLLIN, 0}, {host.wakeFds[0], POLLIN, 0}});  // a negative fd is left out
        ids.assign(3, 0);
        for (auto& itf : host.interfaces) {
            fds.push_back({itf.listenFd, POLLIN, 0});
            ids.push_back(itf.id);
        }
        {
            std::lock_guard<std::mutex> lock(host.controlMutex);
            for (int fd : host.retiredFds) close(fd);
            host.retiredFds.clear();
            for (const auto& [id, control] : host.controls) {
                if (control.listenFd < 0) continue;
                fds.push_back({control.listenFd, POLLIN, 0});
                ids.push_back(id);
            }
        }
        const int pr = poll(fds.data(), fds.size(), -1);
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) break;
        if (fds[0].revents) break;
        if (fds[1].revents) break;  // the parent host ended or removed our device
        if (fds[2].revents) {
            char drain[64];
            while (read(host.wakeFds[0], drain, sizeof drain) > 0) {
            }
            continue;  // the control devices changed: listen anew
        }
        for (size_t i = 3; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            const int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard<std::mutex> lock(host.connMutex);
            host.connFds.insert(c);
            const uint32_t id = ids[i];
            std::thread([&host, c, id] {
                Serve(&host, c, id);
                std::lock_guard<std::mutex> done(host.connMutex);
                host.connFds.erase(c);
                close(c);
                host.connDone.notify_all();
            }).detach();
        }
    }

    // Shut down: no new callers, end the open handles, then unload the driver.
    for (auto& itf : host.interfaces) {
        dev::UnregisterInterface(itf.devicePath);
        close(itf.listenFd);
        unlink(itf.socketPath.c_str());
    }
    {
        std::lock_guard<std::mutex> lock(host.controlMutex);
        host.loopRunning = false;
        for (int fd : host.retiredFds) close(fd);
        host.retiredFds.clear();
        for (auto& [id, control] : host.controls) RetireControl(&host, control);
    }
    {
        std::unique_lock<std::mutex> lock(host.connMutex);
        for (int c : host.connFds) shutdown(c, SHUT_RDWR);
        // A request inside the driver finishes first; a driver that never returns is not waited for long.
        host.connDone.wait_for(lock, std::chrono::seconds(10), [&] { return host.connFds.empty(); });
        if (!host.connFds.empty()) {
            Trace("callers still being served at shutdown; leaving without unloading the driver");
            dev::RemoveDeviceNode(host.instanceId);
            _exit(1);
        }
    }
    if (host.ops.Unload) host.ops.Unload(host.ops.context);
    {
        std::lock_guard<std::mutex> lock(host.childMutex);
        while (!host.childHosts.empty()) StopChildHost(&host, host.childHosts.begin()->first);
    }
    for (const std::string& child : host.children) dev::RemoveDeviceNode(child);
    dev::RemoveDeviceNode(host.instanceId);
    dlclose(lib);
    return 0;
}
