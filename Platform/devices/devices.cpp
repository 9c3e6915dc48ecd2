#include "Platform/devices/devices.h"

#include "Platform/paths/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <strings.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Platform::devices {

namespace {

void SetError(int* error, int value) {
    if (error) *error = value;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return s;
}

// Instance ids hold backslashes; file names of their records use '#' in their place.
std::string Escape(const std::string& id) {
    std::string out;
    for (char c : id) out += (c == '\\' || c == '/') ? '#' : c;
    return out;
}

bool ValidGuid(const std::string& g) {
    if (g.size() != 38 || g.front() != '{' || g.back() != '}') return false;
    for (size_t i = 1; i < 37; ++i) {
        const char c = g[i];
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (c != '-') return false;
        } else if (!isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::string NodesFolder() { return DevicesFolder() + "/nodes"; }
std::string InterfacesFolder(const std::string& guid) { return DevicesFolder() + "/interfaces/" + Lower(guid); }

bool WriteAtomically(const std::string& path, const std::string& text, int* error) {
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) {
            SetError(error, kErrorPathNotFound);
            return false;
        }
        f << text;
        if (!f.flush()) {
            SetError(error, kErrorGenFailure);
            return false;
        }
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        SetError(error, kErrorAccessDenied);
        return false;
    }
    SetError(error, kErrorSuccess);
    return true;
}

std::optional<DeviceNode> ReadNode(const std::string& path) {
    std::ifstream f(path);
    if (!f) return std::nullopt;
    DeviceNode node;
    std::string line;
    while (std::getline(f, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "InstanceId") node.instanceId = value;
        else if (key == "HardwareId") node.hardwareIds.push_back(value);
        else if (key == "CompatibleId") node.compatibleIds.push_back(value);
        else if (key == "Description") node.description = value;
        else if (key == "Parent") node.parent = value;
        else if (key == "Driver") node.driver = value;
        else if (key == "ClassGuid") node.classGuid = value;
        else if (key == "Present") node.present = value == "1";
        else if (key == "Restarts") node.restarts = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10));
    }
    if (node.instanceId.empty()) return std::nullopt;
    return node;
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

int ErrorFromStatus(uint32_t status) {
    switch (status) {
        case kStatusSuccess: return kErrorSuccess;
        case kStatusInvalidParameter: return kErrorInvalidParameter;
        case kStatusInvalidDeviceRequest: return kErrorInvalidFunction;
        case kStatusNotImplemented: return kErrorInvalidFunction;
        case kStatusAccessDenied: return kErrorAccessDenied;
        case kStatusBufferTooSmall: return kErrorInsufficientBuffer;
        case kStatusBufferOverflow: return kErrorMoreData;
        case kStatusNotSupported: return kErrorNotSupported;
        case kStatusInsufficientResources: return 1450;  // ERROR_NO_SYSTEM_RESOURCES
        case kStatusNoSuchDevice: return kErrorFileNotFound;
        case kStatusSharingViolation: return kErrorSharingViolation;
        case kStatusDeviceNotReady: return kErrorNotReady;
        default: return kErrorGenFailure;
    }
}

std::string DevicesFolder() {
    const std::string folder = Platform::paths::RuntimeDir() + "/devices";
    // The folder is open for searching so that callers of other users can reach the sockets in it; the
    // driver host checks each caller's user id itself. Its records can only be read by those who may
    // enter the runtime folder.
    if (Platform::paths::MakeFolders(folder, 0711)) {
        Platform::paths::MakeFolders(folder + "/nodes", 0700);
        Platform::paths::MakeFolders(folder + "/interfaces", 0755);
    }
    return folder;
}

bool AddDeviceNode(const DeviceNode& node, int* error) {
    if (node.instanceId.empty() || HasLineBreak(node.instanceId) || HasLineBreak(node.description) ||
        HasLineBreak(node.parent) || HasLineBreak(node.driver) || HasLineBreak(node.classGuid)) {
        SetError(error, kErrorInvalidParameter);
        return false;
    }
    std::ostringstream text;
    text << "InstanceId=" << node.instanceId << "\n";
    for (const std::string& id : node.hardwareIds) {
        if (HasLineBreak(id)) {
            SetError(error, kErrorInvalidParameter);
            return false;
        }
        text << "HardwareId=" << id << "\n";
    }
    for (const std::string& id : node.compatibleIds) {
        if (HasLineBreak(id)) {
            SetError(error, kErrorInvalidParameter);
            return false;
        }
        text << "CompatibleId=" << id << "\n";
    }
    text << "Description=" << node.description << "\nParent=" << node.parent << "\nDriver=" << node.driver
         << "\nPresent=" << (node.present ? 1 : 0) << "\n";
    if (!node.classGuid.empty()) text << "ClassGuid=" << node.classGuid << "\n";
    if (node.restarts) text << "Restarts=" << node.restarts << "\n";
    return WriteAtomically(NodesFolder() + "/" + Escape(node.instanceId) + ".node", text.str(), error);
}

bool RemoveDeviceNode(const std::string& instanceId) {
    const bool had = unlink((NodesFolder() + "/" + Escape(instanceId) + ".node").c_str()) == 0;
    // Its interfaces go with it.
    const std::string root = DevicesFolder() + "/interfaces";
    if (DIR* dir = opendir(root.c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            unlink((root + "/" + e->d_name + "/" + Escape(instanceId)).c_str());
        }
        closedir(dir);
    }
    return had;
}

std::optional<DeviceNode> FindDeviceNode(const std::string& instanceId) {
    return ReadNode(NodesFolder() + "/" + Escape(instanceId) + ".node");
}

std::vector<DeviceNode> ListDeviceNodes(const std::string& enumerator) {
    std::vector<DeviceNode> out;
    const std::string folder = NodesFolder();
    DIR* dir = opendir(folder.c_str());
    if (!dir) return out;
    const std::string prefix = Lower(enumerator) + "\\";
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".node") != 0) continue;
        auto node = ReadNode(folder + "/" + name);
        if (!node) continue;
        if (!enumerator.empty() && Lower(node->instanceId).rfind(prefix, 0) != 0) continue;
        out.push_back(std::move(*node));
    }
    closedir(dir);
    std::sort(out.begin(), out.end(), [](const DeviceNode& a, const DeviceNode& b) { return a.instanceId < b.instanceId; });
    return out;
}

std::vector<DeviceNode> ListClassDevices(const std::string& classGuid) {
    std::vector<DeviceNode> out;
    for (DeviceNode& node : ListDeviceNodes())
        if (node.present && !node.classGuid.empty() && Lower(node.classGuid) == Lower(classGuid))
            out.push_back(std::move(node));
    return out;
}

bool RestartDeviceNode(const std::string& instanceId, int* error) {
    std::optional<DeviceNode> node = FindDeviceNode(instanceId);
    if (!node) {
        SetError(error, kErrorFileNotFound);
        return false;
    }
    ++node->restarts;
    return AddDeviceNode(*node, error);
}

namespace {

std::string DosFolder() { return DevicesFolder() + "/dos"; }

// "\\.\Name", "\DosDevices\Name", "\??\Name" or "Name" -> "Name"; empty when it is not a name.
std::string DosName(const std::string& name) {
    std::string n = name;
    for (const char* prefix : {"\\\\.\\", "\\DosDevices\\", "\\?\?\\"}) {
        const std::string p(prefix);
        if (n.size() > p.size() && strncasecmp(n.c_str(), p.c_str(), p.size()) == 0) {
            n = n.substr(p.size());
            break;
        }
    }
    if (n.empty() || n.size() > 100 || n[0] == '.') return {};
    for (unsigned char c : n)
        if (!isalnum(c) && c != '.' && c != '_' && c != '-') return {};
    return n;
}

// True when a driver host accepts connections on the socket.
bool SocketServed(const std::string& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool served = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return served;
}

}  // namespace

std::string DosDevicePath(const std::string& name) {
    // Device names have no case.
    const std::string n = Lower(DosName(name));
    return n.empty() ? std::string() : DosFolder() + "/" + n;
}

std::string RegisterDosDevice(const std::string& name, const std::string& socketPath, int* error) {
    const std::string path = DosDevicePath(name);
    if (path.empty() || socketPath.empty() || socketPath[0] != '/' || HasLineBreak(socketPath)) {
        SetError(error, kErrorInvalidParameter);
        return {};
    }
    if (!Platform::paths::MakeFolders(DosFolder(), 0755)) {
        SetError(error, kErrorPathNotFound);
        return {};
    }
    // A record whose host still answers belongs to that host; one left by a host that ended is replaced.
    std::ifstream old(path);
    for (std::string line; std::getline(old, line);) {
        if (line.rfind("Socket=", 0) == 0 && line.substr(7) != socketPath && SocketServed(line.substr(7))) {
            SetError(error, kErrorSharingViolation);
            return {};
        }
    }
    if (!WriteAtomically(path, "Name=" + DosName(name) + "\nSocket=" + socketPath + "\n", error)) return {};
    return path;
}

void UnregisterDosDevice(const std::string& name) {
    const std::string path = DosDevicePath(name);
    if (!path.empty()) unlink(path.c_str());
}

std::string RegisterInterface(const std::string& classGuid, const std::string& instanceId,
                              const std::string& socketPath, int* error) {
    if (!ValidGuid(classGuid) || instanceId.empty() || HasLineBreak(instanceId) || HasLineBreak(socketPath)) {
        SetError(error, kErrorInvalidParameter);
        return {};
    }
    const std::string folder = InterfacesFolder(classGuid);
    if (!Platform::paths::MakeFolders(folder, 0755)) {
        SetError(error, kErrorPathNotFound);
        return {};
    }
    const std::string path = folder + "/" + Escape(instanceId);
    // A socket inside the devices folder is recorded relative to it, so that the record still leads to
    // it when the caller reaches the folder by another path.
    const std::string base = DevicesFolder() + "/";
    const std::string recorded = socketPath.rfind(base, 0) == 0 ? socketPath.substr(base.size()) : socketPath;
    if (!WriteAtomically(path, "InstanceId=" + instanceId + "\nSocket=" + recorded + "\n", error)) return {};
    return path;
}

void UnregisterInterface(const std::string& devicePath) { unlink(devicePath.c_str()); }

bool ListInterfaces(const std::string& classGuid, bool presentOnly, std::vector<DeviceInterface>* out, int* error) {
    out->clear();
    if (!ValidGuid(classGuid)) {
        SetError(error, kErrorInvalidParameter);
        return false;
    }
    const std::string folder = InterfacesFolder(classGuid);
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        // No interface of this class was ever registered: an empty list.
        SetError(error, kErrorSuccess);
        return true;
    }
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name[0] == '.' || name.find(".tmp") != std::string::npos) continue;
        std::ifstream f(folder + "/" + name);
        std::string line, instance;
        while (std::getline(f, line))
            if (line.rfind("InstanceId=", 0) == 0) instance = line.substr(11);
        if (instance.empty()) continue;
        if (presentOnly) {
            auto node = FindDeviceNode(instance);
            if (!node || !node->present) continue;
        }
        out->push_back({Lower(classGuid), instance, folder + "/" + name});
    }
    closedir(dir);
    std::sort(out->begin(), out->end(),
              [](const DeviceInterface& a, const DeviceInterface& b) { return a.instanceId < b.instanceId; });
    SetError(error, kErrorSuccess);
    return true;
}

namespace wire {

bool ReadAll(int fd, void* buffer, size_t size, uint32_t timeoutMs) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        pollfd pf{fd, POLLIN, 0};
        const int pr = poll(&pf, 1, timeoutMs == 0xFFFFFFFFu ? -1 : static_cast<int>(timeoutMs));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return false;
        const ssize_t n = recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* buffer, size_t size, uint32_t timeoutMs) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer reads no more for now: wait for room, as long as the caller allows.
            pollfd pf{fd, POLLOUT, 0};
            const int pr = poll(&pf, 1, timeoutMs == 0xFFFFFFFFu ? -1 : static_cast<int>(timeoutMs));
            if (pr < 0 && errno == EINTR) continue;
            if (pr == 0) errno = ETIMEDOUT;
            if (pr <= 0) return false;
            continue;
        }
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace wire

DeviceHandle::~DeviceHandle() {
    if (m_fd >= 0) close(m_fd);
}

std::unique_ptr<DeviceHandle> DeviceHandle::Open(const std::string& devicePath, uint32_t desiredAccess, int* error,
                                                 uint32_t timeoutMs) {
    std::ifstream f(devicePath);
    if (!f) {
        SetError(error, kErrorFileNotFound);
        return nullptr;
    }
    std::string line, socketPath;
    while (std::getline(f, line))
        if (line.rfind("Socket=", 0) == 0) socketPath = line.substr(7);
    if (!socketPath.empty() && socketPath[0] != '/') {
        // Relative to the devices folder, which holds the record three levels down:
        // <devices>/interfaces/<class>/<instance>.
        std::string base = devicePath;
        for (int level = 0; level < 3; ++level) {
            const size_t slash = base.rfind('/');
            base = slash == std::string::npos ? std::string() : base.substr(0, slash);
        }
        socketPath = base.empty() ? socketPath : base + "/" + socketPath;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) {
        SetError(error, kErrorFileNotFound);
        return nullptr;
    }
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetError(error, kErrorNotEnoughMemory);
        return nullptr;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        close(fd);
        SetError(error, e == EACCES || e == EPERM ? kErrorAccessDenied : kErrorDeviceNotConnected);
        return nullptr;
    }
    const wire::OpenRequest request{wire::kOpenMagic, desiredAccess};
    wire::OpenReply reply{};
    if (!wire::WriteAll(fd, &request, sizeof request, timeoutMs) ||
        !wire::ReadAll(fd, &reply, sizeof reply, timeoutMs)) {
        close(fd);
        SetError(error, kErrorDeviceNotConnected);
        return nullptr;
    }
    if (reply.status != kStatusSuccess) {
        close(fd);
        SetError(error, ErrorFromStatus(reply.status));
        return nullptr;
    }
    SetError(error, kErrorSuccess);
    return std::unique_ptr<DeviceHandle>(new DeviceHandle(fd));
}

void DeviceHandle::Poison() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

bool DeviceHandle::IoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                             uint32_t* bytesReturned, int* error, uint32_t timeoutMs) {
    if (bytesReturned) *bytesReturned = 0;
    if ((inSize && !in) || (outSize && !out) || inSize > wire::kMaxBuffer || outSize > wire::kMaxBuffer) {
        SetError(error, kErrorInvalidParameter);
        return false;
    }
    // A handle whose exchange broke off (a time-out, a reply that does not fit) no longer knows where the
    // next reply starts: it is given up, so that no request ever reads the reply of another.
    if (m_fd < 0) {
        SetError(error, kErrorDeviceNotConnected);
        return false;
    }
    const wire::ControlRequest request{wire::kControlMagic, code, inSize, outSize};
    if (!wire::WriteAll(m_fd, &request, sizeof request, timeoutMs) ||
        (inSize && !wire::WriteAll(m_fd, in, inSize, timeoutMs))) {
        const bool timedOut = errno == ETIMEDOUT;
        Poison();
        SetError(error, timedOut ? kErrorTimeout : kErrorDeviceNotConnected);
        return false;
    }
    wire::ControlReply reply{};
    if (!wire::ReadAll(m_fd, &reply, sizeof reply, timeoutMs)) {
        Poison();
        SetError(error, kErrorTimeout);
        return false;
    }
    if (reply.bytesReturned > outSize) {
        Poison();
        SetError(error, kErrorGenFailure);
        return false;
    }
    if (reply.bytesReturned && !wire::ReadAll(m_fd, out, reply.bytesReturned, timeoutMs)) {
        Poison();
        SetError(error, kErrorTimeout);
        return false;
    }
    m_lastStatus = reply.status;
    if (bytesReturned) *bytesReturned = reply.bytesReturned;
    // Warning and error statuses (top bit set) fail the request; warnings may still carry data.
    if ((reply.status & 0x80000000u) != 0) {
        SetError(error, ErrorFromStatus(reply.status));
        return false;
    }
    SetError(error, kErrorSuccess);
    return true;
}

}  // namespace Platform::devices
