#include "Subsystems/utility/machine_identity/Ivra_MachineIdentity.h"

#include "Platform/random/random.h"
#include "Platform/random/tests/random_test_access.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Registry.h"
#include "Subsystems/utility/tests/test_support.h"
#include "Subsystems/utility/IvraPasswordHash.h"

#include <cstring>
#include <regex>

using namespace Ivra::Utility;

namespace {

const std::wstring kCrypto = L"SOFTWARE\\Microsoft\\Cryptography";

class MachineIdentityTest : public IvraTest::TempRootTest {
protected:
    void TearDown() override {
        Platform::random::RandomTestAccess::SetSource(nullptr);
        IvraTest::TempRootTest::TearDown();
    }
};

TEST_F(MachineIdentityTest, RegistryGuidGivesAStableHashedIdentity) {
    IvraSettingsStore store;
    // The hive was seeded from the test's machine-id file.
    const std::string id = GetRegistryMachineGuid();
    EXPECT_EQ(id, HashAccountPassword("00112233-4455-6677-8899-aabbccddeeff"));
    EXPECT_EQ(id.size(), 172u);
    EXPECT_EQ(GetRegistryMachineGuid(), id);  // the same GUID, the same identity
    EXPECT_EQ(id.find("00112233"), std::string::npos);
    EXPECT_NE(TakeLog().find("ivraguid]: Loaded machine crypt ID from registry '" + id + "'"), std::string::npos);

    ASSERT_EQ(SetStringRegValue(HKEY_LOCAL_MACHINE, kCrypto, L"MachineGuid", L"other-guid"), 0);
    EXPECT_EQ(GetRegistryMachineGuid(), HashAccountPassword("other-guid"));
}

TEST_F(MachineIdentityTest, NoMachineGuidGivesEmpty) {
    IvraSettingsStore store;
    for (bool remove : {false, true}) {
        if (remove) {
            ASSERT_EQ(DeleteRegValue(HKEY_LOCAL_MACHINE, kCrypto, L"MachineGuid"), 0);
        } else {
            ASSERT_EQ(SetStringRegValue(HKEY_LOCAL_MACHINE, kCrypto, L"MachineGuid", L""), 0);
        }
        TakeLog();
        EXPECT_EQ(GetRegistryMachineGuid(), "");
        EXPECT_NE(TakeLog().find("Local machine does not have a crypt ID in the registry."), std::string::npos);
    }
}

TEST_F(MachineIdentityTest, RandomSourceTextHasItsFixedForm) {
    struct Case {
        uint8_t uuid[16];
        const char* text;
    } cases[] = {
        {{0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x18},
         "12345678-9ABC-DEF0-1807060504030201"},
        // A tail with leading zero digits is padded with blanks, not zeros.
        {{0x01, 0, 0, 0, 0x02, 0, 0x03, 0, 0xAB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         "00000001-0002-0003-              AB"},
        {{0}, "00000000-0000-0000-               0"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatMachineIdSource(c.uuid), c.text);
}

TEST_F(MachineIdentityTest, RandomIdentityIsTheHashOfTheUuidText) {
    IvraSettingsStore store;
    Platform::random::RandomTestAccess::SetSource([](void* p, size_t n) {
        memset(p, 0x00, n);
        static_cast<uint8_t*>(p)[0] = 0x42;
        return true;
    });
    // Bytes become a version-4 UUID (bytes 6 and 8 carry version and variant).
    uint8_t expected[16] = {0x42, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0};
    const std::string id = GenerateRandomMachineID();
    EXPECT_EQ(id, HashAccountPassword(FormatMachineIdSource(expected)));
    EXPECT_NE(TakeLog().find("Generated random machine ID:  '" + id + "'"), std::string::npos);
    Platform::random::RandomTestAccess::SetSource(nullptr);
    EXPECT_NE(GenerateRandomMachineID(), GenerateRandomMachineID());
}

TEST_F(MachineIdentityTest, IdentitiesAreSavedInTheMainStore) {
    IvraSettingsStore store;
    EXPECT_EQ(LoadMachineID(store), "");
    EXPECT_EQ(LoadAnalyticsID(store), L"");
    std::string log = TakeLog();
    EXPECT_NE(log.find("Previously saved machine ID was not found."), std::string::npos);
    EXPECT_NE(log.find("Previously saved analytics ID was not found."), std::string::npos);

    const std::string id = GenerateRandomMachineID();
    SaveMachineID(store, id);
    const std::wstring analytics = CreateAnalyticsID();
    EXPECT_TRUE(std::regex_match(QString::fromStdWString(analytics).toStdString(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    SaveAnalyticsID(store, analytics);
    store.close();

    IvraSettingsStore reopened;
    EXPECT_EQ(LoadMachineID(reopened), id);
    EXPECT_EQ(LoadAnalyticsID(reopened), analytics);
    log = TakeLog();
    EXPECT_NE(log.find("Saving machine ID '" + id + "'"), std::string::npos);
    EXPECT_NE(log.find("Loaded previously saved machine ID '" + id + "'"), std::string::npos);
    EXPECT_NE(log.find("Loaded previously saved analytics ID '" + QString::fromStdWString(analytics).toStdString() + "'"),
              std::string::npos);
}

}  // namespace
