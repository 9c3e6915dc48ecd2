#include "Platform/identity/identity.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace Platform::identity {

bool IsServiceIdentity() {
    const char* marker = getenv(kServiceIdentityVariable);
    return marker && strcmp(marker, kServiceIdentityValue) == 0 && geteuid() == 0;
}

std::string SidForUser(uid_t uid) { return "S-1-5-21-0-0-0-" + std::to_string(uid); }

std::string CurrentSid() { return IsServiceIdentity() ? std::string(kLocalSystemSid) : SidForUser(geteuid()); }

}  // namespace Platform::identity
