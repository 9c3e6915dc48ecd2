// The root fixture with a session manager under test: the encryption settings start afresh for each test,
// and the manager goes before the root and the log do.
#pragma once

#include <memory>
#include "Subsystems/protocol/tests/encryption_settings_test_access.h"

#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/sessions/rdp/IvraRDP.h"
#include "Subsystems/sessions/tests/rdp_test_support.h"

namespace RdpTest {

class RdpManagerFixture : public RootFixture {
protected:
    void SetUp() override {
        RootFixture::SetUp();
        Ivra::Protocol::RDS::RDPEncryptionSettingsTestAccess::ResetProcessState();
    }
    void TearDown() override {
        m_rdp.reset();
        Ivra::Protocol::RDS::RDPEncryptionSettingsTestAccess::ResetProcessState();
        RootFixture::TearDown();
    }

    std::unique_ptr<IvraRDP> m_rdp;
};

}  // namespace RdpTest
