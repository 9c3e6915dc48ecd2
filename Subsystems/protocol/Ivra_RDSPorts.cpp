#include "Subsystems/protocol/Ivra_RDSPorts.h"

#include "Subsystems/utility/Ivra_Log.h"

#include <stdexcept>
#include <string>

namespace Ivra::Protocol::RDS {

namespace {
const Ivra::Logger::UnitLog s_log{L"Ivra_RDSPorts"};

void Refuse(const char* user, const std::string& missing) {
    s_log.Normal("%s: the %s port is missing", user, missing.c_str());
}
}  // namespace

const Ivra_RDSConnectionPorts& RequireConnectionPorts(const Ivra_RDSConnectionPorts& ports, const char* user) {
    std::string missing;
    if (!ports.display) {
        Refuse(user, "display");
        missing = "display";
    }
    if (!ports.platform) {
        Refuse(user, "platform");
        missing += missing.empty() ? "platform" : " and platform";
    }
    if (!missing.empty()) throw std::invalid_argument(std::string(user) + ": the " + missing + " port is missing");
    return ports;
}

Ivra_RDSPlatformPort& RequirePlatformPort(Ivra_RDSPlatformPort* platform, const char* user) {
    if (!platform) {
        Refuse(user, "platform");
        throw std::invalid_argument(std::string(user) + ": the platform port is missing");
    }
    return *platform;
}

bool UnprotectStoredText(Ivra_RDSPlatformPort& platform, const std::string& protectedBase64, std::string& plain) {
    plain.clear();
    if (!platform.UnprotectString(protectedBase64, plain)) {
        plain.clear();
        return false;
    }
    return true;
}

void ScreenSize(Ivra_RDSPlatformPort& platform, int& width, int& height) {
    width = 0;
    height = 0;
    platform.GetScreenSize(width, height);
}

}  // namespace Ivra::Protocol::RDS
