#include "Subsystems/protocol/Ivra_RDSPlatformHooks.h"

#include "Subsystems/utility/Ivra_ProcessIdentity.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"

#include <mutex>

namespace Ivra::Protocol::RDS {

namespace {
std::mutex& HooksMutex() {
    static std::mutex m;
    return m;
}
Ivra_RDSPlatformHooks& Hooks() {
    static Ivra_RDSPlatformHooks h;
    return h;
}
}  // namespace

void SetRDSPlatformHooks(Ivra_RDSPlatformHooks hooks) {
    std::lock_guard<std::mutex> lock(HooksMutex());
    Hooks() = std::move(hooks);
}

Ivra_RDSPlatformHooks GetRDSPlatformHooks() {
    std::lock_guard<std::mutex> lock(HooksMutex());
    return Hooks();
}

bool RdsIsUserSystem() {
    const auto h = GetRDSPlatformHooks();
    return h.isUserSystem ? h.isUserSystem() : Ivra::Utility::Ivra_Process::IsUserSystem();
}

bool RdsUnprotectString(const std::string& protectedBase64, std::string& plain) {
    plain.clear();
    const auto h = GetRDSPlatformHooks();
    const bool ok = h.unprotectString ? h.unprotectString(protectedBase64, plain) : UnprotectString(protectedBase64, plain);
    if (!ok) {
        plain.clear();
        return false;
    }
    return true;
}

void RdsGetScreenSize(int& width, int& height) {
    width = 0;
    height = 0;
    const auto h = GetRDSPlatformHooks();
    if (h.getScreenSize) h.getScreenSize(width, height);
}

bool RdsGetMaximumResolution(int& width, int& height) {
    const auto h = GetRDSPlatformHooks();
    return h.getMaximumResolution ? h.getMaximumResolution(width, height) : false;
}

}  // namespace Ivra::Protocol::RDS
