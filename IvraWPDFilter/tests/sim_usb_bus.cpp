#include "IvraWPDFilter/tests/sim_usb_bus.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace wpdfilter_test {

namespace {

using Fields = std::map<std::string, std::string>;

Fields Read(const std::string& path) {
    Fields f;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return f;
}

void Write(const std::string& path, const Fields& f) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& [k, v] : f) out << k << "=" << v << "\n";
    }
    rename(tmp.c_str(), path.c_str());
}

Platform::usb::DeviceInfo Describe(const Fields& f) {
    Platform::usb::DeviceInfo d;
    auto hex = [&](const char* key) {
        auto it = f.find(key);
        return it == f.end() ? 0u : static_cast<unsigned>(strtoul(it->second.c_str(), nullptr, 16));
    };
    d.vendorId = static_cast<uint16_t>(hex("vid"));
    d.productId = static_cast<uint16_t>(hex("pid"));
    d.bus = 1;
    d.address = static_cast<uint8_t>(f.count("address") ? atoi(f.at("address").c_str()) : 0);
    d.portPath = "1-" + std::to_string(d.address);
    if (f.count("serial")) d.serial = f.at("serial");
    if (f.count("product")) d.product = f.at("product");
    if (f.count("interfaces")) {
        std::istringstream list(f.at("interfaces"));
        for (std::string item; std::getline(list, item, ',');) {
            unsigned c = 0, s = 0, p = 0;
            if (sscanf(item.c_str(), "%x/%x/%x", &c, &s, &p) == 3)
                d.interfaces.push_back({uint8_t(c), uint8_t(s), uint8_t(p)});
        }
    }
    return d;
}

std::vector<std::string> DeviceFiles(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dev") == 0) out.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    return out;
}

class FileDevice final : public Platform::usb::DeviceHandle {
public:
    explicit FileDevice(std::string path) : m_path(std::move(path)) {}
    int setAutoDetachKernelDriver(bool) override { return 0; }
    int claimInterface(int) override { return 0; }
    std::vector<Platform::usb::Endpoint> endpoints() override { return {}; }
    int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                        uint16_t length, unsigned) override {
        Fields f = Read(m_path);
        if (f.empty()) return Platform::usb::kErrorNotFound;  // it has left the bus
        char line[64];
        snprintf(line, sizeof line, "%02x %02x %04x %04x %04x", requestType, request, value, index, length);
        std::string entry = line;
        if (!(requestType & 0x80) && length && data) entry += " " + std::string(reinterpret_cast<char*>(data), length - 1);
        const std::string log = m_path.substr(0, m_path.size() - 4) + ".log";
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            entry += "\n";
            ssize_t ignored = ::write(fd, entry.data(), entry.size());
            (void)ignored;
            ::close(fd);
        }
        if (request == 0x33) {
            const std::string answer = f.count("protocol") ? f["protocol"] : "2";
            if (answer == "fail") return -9;  // a stalled pipe: no accessory protocol here
            if (answer == "timeout") return Platform::usb::kErrorTimeout;
            const int v = atoi(answer.c_str());
            if (length >= 2 && data) {
                data[0] = static_cast<uint8_t>(v);
                data[1] = static_cast<uint8_t>(v >> 8);
            }
            return 2;
        }
        if (request == 0x34) {
            std::istringstream refused(f.count("refuse") ? f["refuse"] : "");
            for (std::string item; std::getline(refused, item, ',');)
                if (!item.empty() && atoi(item.c_str()) == index) return -9;
            return length;
        }
        if (request == 0x35) {
            // The phone restarts its USB function as an accessory.
            f["pid"] = "2d01";
            f["product"] = "Accessory";
            f["interfaces"] = "ff/ff/00";
            Write(m_path, f);
        }
        return length;
    }
    int bulkTransfer(uint8_t, uint8_t*, int, int*, unsigned) override { return Platform::usb::kErrorNotSupported; }

private:
    std::string m_path;
};

}  // namespace

bool FolderBus::list(std::vector<Platform::usb::DeviceInfo>& devices) {
    devices.clear();
    for (const std::string& path : DeviceFiles(m_folder)) {
        const Fields f = Read(path);
        if (!f.empty()) devices.push_back(Describe(f));
    }
    return true;
}

std::unique_ptr<Platform::usb::DeviceHandle> FolderBus::open(const Platform::usb::DeviceInfo& device, int* error) {
    for (const std::string& path : DeviceFiles(m_folder)) {
        const Fields f = Read(path);
        if (f.empty() || Describe(f).address != device.address) continue;
        if (f.count("open") && f.at("open") == "fail") break;
        if (error) *error = 0;
        return std::make_unique<FileDevice>(path);
    }
    if (error) *error = Platform::usb::kErrorNotFound;
    return nullptr;
}

}  // namespace wpdfilter_test
