// Tests forget the key exchange's process-wide state between cases and give one record the keys of a
// second PC.
#pragma once

#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"

namespace Ivra::Protocol::RDS {

struct RDPEncryptionSettingsTestAccess {
    // Forgets the PKI delegate and the process-wide flags.
    static void ResetProcessState() { Ivra_RDPEncryptionSettings::ForgetProcessState(); }
    // The key object the record uses from now on (the process's one when null).
    static void UsePublicKeyCrypto(Ivra_RDPEncryptionSettings& settings, Ivra_RDPPublicKeyCrypto* keys) {
        settings.m_keys = keys;
    }
};

}  // namespace Ivra::Protocol::RDS
