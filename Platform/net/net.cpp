#include "Platform/net/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <limits.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform::net {

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string Describe(const std::string& name) {
    std::string driver;
    char buf[PATH_MAX];
    const std::string link = "/sys/class/net/" + name + "/device/driver";
    const ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
    if (n > 0) {
        buf[n] = 0;
        const char* slash = strrchr(buf, '/');
        driver = slash ? slash + 1 : buf;
    }
    if (driver.find("thunderbolt") != std::string::npos || name.rfind("thunderbolt", 0) == 0) {
        return "Thunderbolt Networking";
    }
    return driver.empty() ? name : driver;
}

}  // namespace

bool ListIPv4Adapters(std::vector<Adapter>* adapters) {
    if (!adapters) return false;
    adapters->clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    std::map<std::string, size_t> index;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name || !a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) continue;
        auto it = index.find(a->ifa_name);
        if (it == index.end()) {
            Adapter adapter;
            adapter.name = a->ifa_name;
            adapter.description = Describe(adapter.name);
            adapter.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
            adapter.up = (a->ifa_flags & IFF_UP) != 0;
            it = index.emplace(adapter.name, adapters->size()).first;
            adapters->push_back(adapter);
        }
        (*adapters)[it->second].ipv4.push_back(text);
    }
    freeifaddrs(list);
    return true;
}

bool LocalAddressTowards(const std::string& destination, uint16_t port, std::string* local, int* family) {
    sockaddr_storage remote{};
    socklen_t remoteLen = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&remote);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&remote);
    if (inet_pton(AF_INET, destination.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        remoteLen = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, destination.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        remoteLen = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    const int fd = socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage mine{};
    socklen_t mineLen = sizeof(mine);
    char text[INET6_ADDRSTRLEN] = {};
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&remote), remoteLen) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLen) == 0 &&
                    inet_ntop(mine.ss_family,
                              mine.ss_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&mine)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&mine)->sin6_addr),
                              text, sizeof(text)) != nullptr;
    close(fd);
    if (!ok) return false;
    if (local) *local = text;
    if (family) *family = mine.ss_family;
    return true;
}

bool HasInternetRouteIn(const std::string& ipv4Routes, const std::string& ipv6Routes,
                        const std::vector<std::string>& upInterfaces) {
    auto usable = [&upInterfaces](const std::string& dev) {
        if (dev == "lo") return false;
        for (const std::string& up : upInterfaces) {
            if (up == dev) return true;
        }
        return false;
    };
    // /proc/net/route: Iface Destination Gateway Flags ... Mask ...; a default route has destination and
    // mask 0 and the RTF_UP flag.
    std::istringstream v4(ipv4Routes);
    std::string line;
    std::getline(v4, line);  // header
    while (std::getline(v4, line)) {
        std::istringstream f(line);
        std::string dev, dest, gateway, flags, refcnt, use, metric, mask;
        if (!(f >> dev >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
        const unsigned long fl = strtoul(flags.c_str(), nullptr, 16);
        if (dest == "00000000" && mask == "00000000" && (fl & 0x1) && usable(dev)) return true;
    }
    // /proc/net/ipv6_route: dest destlen src srclen next metric refcnt use flags dev.
    std::istringstream v6(ipv6Routes);
    while (std::getline(v6, line)) {
        std::istringstream f(line);
        std::string dest, destLen, src, srcLen, next, metric, refcnt, use, flags, dev;
        if (!(f >> dest >> destLen >> src >> srcLen >> next >> metric >> refcnt >> use >> flags >> dev)) continue;
        const unsigned long fl = strtoul(flags.c_str(), nullptr, 16);
        const bool reject = (fl & 0x0200) != 0;  // RTF_REJECT: "unreachable" default entries
        if (dest == std::string(32, '0') && destLen == "00" && (fl & 0x1) && !reject && usable(dev)) return true;
    }
    return false;
}

bool HasInternetRoute() {
    std::vector<std::string> up;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            if (a->ifa_name && (a->ifa_flags & IFF_UP) && !(a->ifa_flags & IFF_LOOPBACK)) up.push_back(a->ifa_name);
        }
        freeifaddrs(list);
    }
    return HasInternetRouteIn(ReadFile("/proc/net/route"), ReadFile("/proc/net/ipv6_route"), up);
}

ssize_t Send(int fd, const void* data, size_t size, int flags) {
    for (;;) {
        const ssize_t n = send(fd, data, size, flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool SendAll(int fd, const void* data, size_t size, int flags) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = Send(fd, p, size, flags);
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace Platform::net
