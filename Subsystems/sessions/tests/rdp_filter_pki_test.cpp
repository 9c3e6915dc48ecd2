// The client address allow list over the machine policy, and the PKI delegate over the account services.
#include "Subsystems/sessions/rdp/Ivra_IPAddressFilter.h"
#include "Subsystems/sessions/rdp/Ivra_MainAppPKIServiceDelegate.h"
#include "Subsystems/sessions/tests/rdp_test_support.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"

using namespace RdpTest;

class RdpAllowListTest : public RootFixture {};

TEST_F(RdpAllowListTest, VerdictsFollowThePolicyValue) {
    struct Case {
        const wchar_t* list;  // nullptr: value absent
        const wchar_t* client;
        bool allowed;
    };
    const Case cases[] = {
        {nullptr, L"203.0.113.9", true},
        {L"", L"127.0.0.1", false},
        {L"   ", L"127.0.0.1", false},
        {L"10.0.0.0/8, 192.168.1.0/24", L"10.1.2.3", true},
        {L"10.0.0.0/8, 192.168.1.0/24", L"192.168.1.7", true},
        {L"10.0.0.0/8, 192.168.1.0/24", L"192.168.2.7", false},
        {L"0.0.0.0/0", L"203.0.113.9", true},
        {L"0.0.0.0/0", L"fe80::1", true},  // the single-element shortcut admits everyone
        {L"0.0.0.0/0,10.0.0.1", L"203.0.113.9", true},
        {L"0.0.0.0/0,10.0.0.1", L"fe80::1", false},
        {L"0.0.0.0/*,10.0.0.1", L"203.0.113.9", false},
        {L"10.0.0.0/33", L"10.0.0.1", false},
        {L"fe80::/10", L"fe80::1234", true},
        {L"fe80::/10", L"10.0.0.1", false},
        {L"192.168.1.5", L"192.168.1.5", true},
        // A wildcard stands for one octet; the dot is a dot.
        {L"192.168.1.*", L"192.168.1.77", true},
        {L"192.168.1.*", L"192.168.10.5", false},
        {L"192.168.1.5", L"192x168y1z5", false},
        {L"10.0.0.0/8", L"not an address", false},
    };
    for (const Case& c : cases) {
        SetAllowList(c.list);
        Ivra_IPAddressFilter filter;
        EXPECT_EQ(filter.IsAllowed(c.client), c.allowed)
            << "list '" << (c.list ? QString::fromWCharArray(c.list).toStdString() : "<absent>") << "' client "
            << QString::fromWCharArray(c.client).toStdString();
    }
}

TEST_F(RdpAllowListTest, AChangeAppliesToTheNextClientAndTheEmptyLineIsLoggedOnChange) {
    Ivra_IPAddressFilter filter;
    SetAllowList(L"127.0.0.1");
    EXPECT_TRUE(filter.IsAllowed(L"127.0.0.1"));
    SetAllowList(L"10.0.0.0/8");
    EXPECT_FALSE(filter.IsAllowed(L"127.0.0.1"));
    SetAllowList(L"");
    EXPECT_FALSE(filter.IsAllowed(L"10.0.0.1"));
    SetAllowList(nullptr);
    EXPECT_TRUE(filter.IsAllowed(L"10.0.0.1"));
    const std::string log = ReadLog();
    EXPECT_NE(log.find("IP Address Filter List is empty; all connections will be blocked."), std::string::npos);
    EXPECT_NE(log.find("   Parsed IP Address Filter Element: 10.0.0.0/8"), std::string::npos);
}

class RdpPkiTest : public RootFixture {};

TEST_F(RdpPkiTest, DeleteTriesBothKindsAndIdsStartAtZero) {
    RecordingWeb web;
    Ivra_MainAppPKIServiceDelegate pki(&web, m_settings.get());
    EXPECT_EQ(pki.GetDeviceID(), 0u);
    EXPECT_EQ(pki.GetUserID(), 0u);
    web.results["DeleteCertificate:1:7"] = IWR_NOT_FOUND;
    EXPECT_FALSE(pki.DeleteCertificates(7));
    EXPECT_EQ(web.Count("DeleteCertificate:1:7"), 1);
    EXPECT_EQ(web.Count("DeleteCertificate:2:7"), 1);
    web.results.clear();
    EXPECT_TRUE(pki.DeleteCertificates(7));
    EXPECT_TRUE(pki.FetchDeviceID());
    EXPECT_EQ(pki.GetDeviceID(), 4242u);
    web.userId = 5;
    EXPECT_TRUE(pki.PublishDeviceCertificate(4242, "device-pem"));
    EXPECT_TRUE(pki.PublishSessionCertificate(4242, "session-pem"));
    EXPECT_EQ(web.Count("PublishCertificate:1"), 1);
    EXPECT_EQ(web.Count("PublishCertificate:2"), 1);
}

TEST_F(RdpPkiTest, PeerKeysAreTrustedOnlyFromTheExpectedOwner) {
    RecordingWeb web;
    Ivra_MainAppPKIServiceDelegate pki(&web, m_settings.get());
    web.certificates[{1, 10}] = {"dev-10", 5};
    web.certificates[{2, 10}] = {"ses-10", 5};
    web.certificates[{1, 11}] = {"dev-11", 0};   // owner not named
    web.certificates[{1, 12}] = {"dev-12", 99};  // another account
    web.certificates[{2, 12}] = {"ses-12", 98};  // session key of yet another
    std::string key;
    uint64_t owner = 0;
    EXPECT_TRUE(pki.FetchDeviceCertificate(10, key, owner));
    EXPECT_EQ(key, "dev-10");
    EXPECT_EQ(owner, 5u);
    EXPECT_TRUE(pki.FetchSessionCertificate(10, key, owner));
    EXPECT_EQ(key, "ses-10");
    key.clear();
    EXPECT_FALSE(pki.FetchDeviceCertificate(11, key, owner));
    EXPECT_TRUE(key.empty());
    EXPECT_FALSE(pki.FetchDeviceCertificate(13, key, owner));  // none published
    // Without an expectation a cross-account key is passed on (the protocol treats it as another account) ...
    owner = 0;
    EXPECT_TRUE(pki.FetchDeviceCertificate(12, key, owner));
    EXPECT_EQ(owner, 99u);
    // ... but its session key must have the same owner.
    EXPECT_FALSE(pki.FetchSessionCertificate(12, key, owner));
    // With an expectation only that account's key is taken.
    pki.SetExpectedPeerOwner(10, 6);
    EXPECT_FALSE(pki.FetchDeviceCertificate(10, key, owner));
    pki.SetExpectedPeerOwner(10, 5);
    EXPECT_TRUE(pki.FetchDeviceCertificate(10, key, owner));
}

TEST_F(RdpPkiTest, ExpectationsLastAsLongAsTheirClaims) {
    RecordingWeb web;
    Ivra_MainAppPKIServiceDelegate pki(&web, m_settings.get());
    web.certificates[{1, 10}] = {"dev-10", 5};
    std::string key;
    uint64_t owner = 0;
    // Many targets come and go: nothing stays behind.
    for (uint64_t device = 1000; device < 1500; ++device) {
        auto claim = pki.ExpectPeerOwner(device, 7);
        ASSERT_NE(claim, nullptr);
        EXPECT_EQ(pki.ExpectedOwnerCount(), 1u);
    }
    EXPECT_EQ(pki.ExpectedOwnerCount(), 0u);
    // Two claims on one device: the newer holds, the older's end leaves it in force.
    auto wrong = pki.ExpectPeerOwner(10, 6);
    EXPECT_FALSE(pki.FetchDeviceCertificate(10, key, owner));
    auto right = pki.ExpectPeerOwner(10, 5);
    EXPECT_TRUE(pki.FetchDeviceCertificate(10, key, owner));
    right.reset();
    EXPECT_FALSE(pki.FetchDeviceCertificate(10, key, owner));
    auto again = pki.ExpectPeerOwner(10, 5);
    wrong.reset();
    EXPECT_TRUE(pki.FetchDeviceCertificate(10, key, owner));
    EXPECT_EQ(pki.ExpectedOwnerCount(), 1u);
    again.reset();
    EXPECT_EQ(pki.ExpectedOwnerCount(), 0u);
    // A claim may end after the delegate.
    std::shared_ptr<void> late;
    {
        Ivra_MainAppPKIServiceDelegate gone(&web);
        late = gone.ExpectPeerOwner(3, 4);
    }
    late.reset();
}

TEST_F(RdpPkiTest, StoredPasswordAndHash) {
    Ivra_MainAppPKIServiceDelegate pki(nullptr, m_settings.get());
    std::string password = "unchanged";
    std::vector<uint8_t> hash{1};
    EXPECT_TRUE(pki.GetRDPPassword(password, hash));
    EXPECT_TRUE(password.empty());
    EXPECT_TRUE(hash.empty());
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraPasswordForRDP", "stored-form");
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraPasswordHashHexString",
                         QString::fromStdString(ProtectString("0A0b ff")));
    EXPECT_TRUE(pki.GetRDPPassword(password, hash));
    EXPECT_EQ(password, "stored-form");
    EXPECT_EQ(hash, (std::vector<uint8_t>{0x0A, 0x0B, 0xFF}));
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraPasswordHashHexString", "not protected");
    EXPECT_TRUE(pki.GetRDPPassword(password, hash));
    EXPECT_TRUE(hash.empty());
    EXPECT_EQ(Ivra_MainAppPKIServiceDelegate::DecodeHex("0A zz 0B"), (std::vector<uint8_t>{0x0A, 0x0B}));
}
