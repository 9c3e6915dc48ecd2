#include "Subsystems/utility/Ivra_ProcessIdentity.h"

#include "Platform/identity/identity.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <mutex>

namespace Ivra::Utility::Ivra_Process {

namespace {
const Ivra::Logger::UnitLog s_log{L"Ivra_Process"};
std::mutex g_mutex;
bool g_known = false;
bool g_isSystem = false;
}  // namespace

bool IsUserSystem() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_known) return g_isSystem;
    g_isSystem = Platform::identity::IsServiceIdentity();
    s_log.Normal(L"User is SYSTEM = %d", g_isSystem ? 1 : 0);
    g_known = true;
    return g_isSystem;
}

void UserSystemAnswer::Forget() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_known = false;
    g_isSystem = false;
}

}  // namespace Ivra::Utility::Ivra_Process
