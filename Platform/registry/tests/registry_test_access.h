// Tests seed "MachineGuid" from a machine id of their own.
#pragma once

#include "Platform/registry/registry.h"

#include <string>

namespace Platform::registry {

struct RegistryTestAccess {
    // The file the machine id is read from (empty: /etc/machine-id).
    static void SetMachineIdFile(const std::string& path) { MachineIdFile::Set(path); }
};

}  // namespace Platform::registry
