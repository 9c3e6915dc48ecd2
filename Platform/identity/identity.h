// Who this process runs as: the service identity and the security identifiers of users.
//
// The process counts as the service identity (LocalSystem) only when the session-launcher service
// started it with that identity, which it marks in the environment (IVRA_SERVICE_IDENTITY=LocalSystem),
// and it runs as root. Being root alone never makes a process the service identity.
#pragma once

#include <string>
#include <sys/types.h>

namespace Platform::identity {

// The environment marker and its one accepted value.
inline constexpr const char* kServiceIdentityVariable = "IVRA_SERVICE_IDENTITY";
inline constexpr const char* kServiceIdentityValue = "LocalSystem";

// The security identifier of the service identity.
inline constexpr const char* kLocalSystemSid = "S-1-5-18";

// True when the process carries the service identity (marker set and effective user id 0).
bool IsServiceIdentity();

// The identifier of an ordinary user account: "S-1-5-21-0-0-0-<uid>".
std::string SidForUser(uid_t uid);

// The identifier this process runs under: the service identity's, else that of its effective user.
std::string CurrentSid();

}  // namespace Platform::identity
