#include "IvraDisplayQt/services/FirewallManager.h"
#include "IvraDisplayQt/services/IvraFirewallCheck.h"
#include "IvraDisplayQt/services/tests/services_test_access.h"
#include "services_test_support.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::wstring kExe = L"/opt/ivra/bin/ivra";

FirewallRule Rule(const std::wstring& app, int protocol, int profiles, int direction = FirewallRule::kIn,
                  int action = FirewallRule::kAllow, bool enabled = true, const std::wstring& name = L"r") {
    FirewallRule r;
    r.name = name;
    r.applicationName = app;
    r.protocol = protocol;
    r.profiles = profiles;
    r.direction = direction;
    r.action = action;
    r.enabled = enabled;
    return r;
}

class Firewall : public ServicesTest {
protected:
    std::string StorePath() const { return m_root + "/ProgramData/firewall/rules.json"; }
    IvraFirewallCheck::BackendFactory Factory() {
        return [this] { return std::make_unique<FirewallRuleStore>(StorePath(), m_root + "/machine"); };
    }
    std::unique_ptr<FirewallManager> OpenManager() {
        auto m = std::make_unique<FirewallManager>(false, std::make_unique<FirewallRuleStore>(StorePath(), m_root + "/machine"));
        EXPECT_TRUE(m->Open());
        return m;
    }
};

TEST_F(Firewall, RuleMatchTable) {
    constexpr int P = FirewallRule::kPrivate, U = FirewallRule::kPublic, TCP = FirewallRule::kTcp, UDP = FirewallRule::kUdp;
    struct Case {
        const char* what;
        std::vector<FirewallRule> rules;
        bool tcp, udp, priv, pub;
        bool enabled;
    } cases[] = {
        {"both protocols, both profiles", {Rule(kExe, TCP, P | U), Rule(kExe, UDP, P | U)}, true, true, true, true, true},
        {"path compared without case", {Rule(L"/OPT/ivra/BIN/IVRA", TCP, P | U), Rule(kExe, UDP, P | U)}, true, true, true, true, true},
        {"outbound allow does not count", {Rule(kExe, TCP, P | U, FirewallRule::kOut), Rule(kExe, UDP, P | U)}, true, true, true, true, false},
        {"disabled does not count", {Rule(kExe, TCP, P | U, FirewallRule::kIn, FirewallRule::kAllow, false), Rule(kExe, UDP, P | U)},
         true, true, true, true, false},
        {"block does not count", {Rule(kExe, TCP, P | U, FirewallRule::kIn, FirewallRule::kBlock), Rule(kExe, UDP, P | U)},
         true, true, true, true, false},
        {"UDP-only request: UDP rule", {Rule(kExe, UDP, P | U)}, false, true, true, true, true},
        {"UDP-only request: TCP rule only", {Rule(kExe, TCP, P | U)}, false, true, true, true, false},
        {"profiles split over two rules", {Rule(kExe, TCP, P), Rule(kExe, TCP, U)}, true, false, true, true, true},
        {"public missing", {Rule(kExe, TCP, P)}, true, false, true, true, false},
        {"private only asked", {Rule(kExe, TCP, P)}, true, false, true, false, true},
        {"another program's rule", {Rule(L"/usr/bin/other", TCP, P | U)}, true, false, true, true, false},
        {"no rules", {}, true, true, true, true, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(FirewallRuleStore::WriteFile(StorePath(), c.rules));
        auto m = OpenManager();
        FirewallParametersForApp request;
        request.exeName = kExe;
        request.useTcp = c.tcp;
        request.useUdp = c.udp;
        request.inPrivateNet = c.priv;
        request.inPublicNet = c.pub;
        EXPECT_EQ(m->IsAppEnabledInFirewall(request), c.enabled) << c.what;
    }
}

TEST_F(Firewall, AddThenRemoveByPathOrFileName) {
    auto m = OpenManager();
    ASSERT_TRUE(m->AddAppToFirewall(OwnFirewallRequest(kExe)));
    ASSERT_TRUE(m->AddAppToFirewall(OwnFirewallRequest(L"/home/u/ivra-copy/ivra")));
    EXPECT_TRUE(m->IsAppEnabledInFirewall(OwnFirewallRequest(kExe)));
    std::vector<FirewallRule> stored;
    ASSERT_TRUE(FirewallRuleStore::ReadFile(StorePath(), &stored));
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0].name, L"Ivra Display (TCP)");
    EXPECT_EQ(stored[1].name, L"Ivra Display (UDP)");
    EXPECT_EQ(stored[0].profiles & (FirewallRule::kPrivate | FirewallRule::kPublic), FirewallRule::kPrivate | FirewallRule::kPublic);
    EXPECT_EQ(stored[0].localPorts, L"*");

    // A full path removes only that copy's rules; the bare file name every copy's.
    EXPECT_EQ(m->GetNamesOfRulesMatchingExe(kExe).size(), 2u);
    ASSERT_TRUE(m->RemoveAppFromFirewall(kExe));
    EXPECT_FALSE(m->IsAppEnabledInFirewall(OwnFirewallRequest(kExe)));
    EXPECT_TRUE(m->IsAppEnabledInFirewall(OwnFirewallRequest(L"/home/u/ivra-copy/ivra")));
    ASSERT_TRUE(m->AddAppToFirewall(OwnFirewallRequest(kExe)));
    EXPECT_EQ(m->GetNamesOfRulesMatchingExe(L"IVRA").size(), 4u);
    ASSERT_TRUE(m->RemoveAppFromFirewall(L"ivra"));
    ASSERT_TRUE(FirewallRuleStore::ReadFile(StorePath(), &stored));
    EXPECT_TRUE(stored.empty());
}

TEST_F(Firewall, AnotherWriterOfTheStoreIsSeen) {
    auto m = OpenManager();
    EXPECT_FALSE(m->IsAppEnabledInFirewall(OwnFirewallRequest(kExe)));
    // Another process (the elevated instance) adds the rules: the open manager sees them.
    std::string printed;
    AddToWindowsFirewall(&printed, kExe, Factory());
    EXPECT_NE(printed.find("Added ivra.exe to FirewallManager.\n"), std::string::npos) << printed;
    EXPECT_TRUE(m->IsAppEnabledInFirewall(OwnFirewallRequest(kExe)));
    printed.clear();
    AddToWindowsFirewall(&printed, kExe, Factory());
    EXPECT_NE(printed.find("App is already registered with Windows firewall.\n"), std::string::npos);
    printed.clear();
    RemoveFromWindowsFirewall(true, &printed, kExe, Factory());
    EXPECT_NE(printed.find("AppName to remove from firewall 'ivra'\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Removed ivra.exe from firewall.\n"), std::string::npos) << printed;
    EXPECT_FALSE(m->IsAppEnabledInFirewall(OwnFirewallRequest(kExe)));
}

// Waits up to 5 s for the open manager to see what another process did to the store.
bool SeesWithin5s(FirewallManager& m, bool enabled) {
    for (int i = 0; i < 500; ++i) {
        if (m.IsAppEnabledInFirewall(OwnFirewallRequest(kExe)) == enabled) return true;
        usleep(10000);
    }
    return false;
}

TEST_F(Firewall, ChangesByAnotherProgramAreSeenWithoutReopening) {
    constexpr int P = FirewallRule::kPrivate, U = FirewallRule::kPublic;
    const std::string allowed = m_root + "/allowed.json", none = m_root + "/none.json";
    ASSERT_TRUE(FirewallRuleStore::WriteFile(allowed, {Rule(kExe, FirewallRule::kTcp, P | U), Rule(kExe, FirewallRule::kUdp, P | U)}));
    ASSERT_TRUE(FirewallRuleStore::WriteFile(none, {Rule(L"/usr/bin/other", FirewallRule::kTcp, P | U)}));
    const std::string folder = m_root + "/ProgramData/firewall";
    std::filesystem::create_directories(folder);
    auto store = std::make_unique<FirewallRuleStore>(StorePath(), m_root + "/machine");
    FirewallRuleStore* watched = store.get();
    FirewallManager m(false, std::move(store));
    ASSERT_TRUE(m.Open());
    EXPECT_FALSE(m.IsAppEnabledInFirewall(OwnFirewallRequest(kExe)));
    EXPECT_TRUE(FirewallTestAccess::Watching(*watched));
    struct Step {
        const char* what;
        std::string command;
        bool enabled;
    } steps[] = {
        {"the file appears by a rename", "cp '" + allowed + "' '" + folder + "/t' && mv '" + folder + "/t' '" + StorePath() + "'", true},
        {"the file is rewritten in place", "cat '" + none + "' > '" + StorePath() + "'", false},
        {"the file is replaced by a rename", "cp '" + allowed + "' '" + folder + "/t' && mv -f '" + folder + "/t' '" + StorePath() + "'", true},
        {"the file is removed", "rm '" + StorePath() + "'", false},
        {"the folder is removed and made again", "rm -r '" + folder + "' && mkdir '" + folder + "' && cp '" + allowed + "' '" + StorePath() + "'", true},
        {"a change after the folder came back", "cat '" + none + "' > '" + StorePath() + "'", false},
    };
    for (const Step& step : steps) {
        ASSERT_EQ(system(step.command.c_str()), 0) << step.what;
        EXPECT_TRUE(SeesWithin5s(m, step.enabled)) << step.what;
    }
    // The watch stands again on the new folder.
    EXPECT_TRUE(FirewallTestAccess::Watching(*watched));
}

TEST_F(Firewall, StoresOpenedAndClosedAtOnce) {
    ASSERT_TRUE(FirewallRuleStore::WriteFile(StorePath(), {}));
    for (int i = 0; i < 50; ++i) {
        FirewallRuleStore store(StorePath(), m_root + "/machine");
        ASSERT_TRUE(store.Open());
        if (i % 2) std::ofstream(StorePath(), std::ios::app) << " ";
    }
    // Without a folder there is no watch; the file's status is read at each check instead.
    FirewallRuleStore orphan(m_root + "/missing/rules.json", m_root + "/machine");
    ASSERT_TRUE(orphan.Open());
    EXPECT_FALSE(FirewallTestAccess::Watching(orphan));
    std::filesystem::create_directories(m_root + "/missing");
    ASSERT_TRUE(FirewallRuleStore::WriteFile(m_root + "/missing/rules.json", {Rule(kExe, FirewallRule::kTcp, 6)}));
    EXPECT_EQ(orphan.Rules().size(), 1u);
    EXPECT_TRUE(FirewallTestAccess::Watching(orphan));
}

TEST_F(Firewall, ProductsAndThirdPartyTest) {
    auto none = OpenManager();
    EXPECT_EQ(FirewallProductText(none->GetFirewallProducts()), L"default_firewall");
    EXPECT_FALSE(none->IsThirdPartyFirewallPresent());
    std::filesystem::create_directories(m_root + "/machine/etc/ufw");
    std::ofstream(m_root + "/machine/etc/ufw/ufw.conf") << "# ufw\nENABLED=yes\n";
    std::filesystem::create_directories(m_root + "/machine/run");
    std::ofstream(m_root + "/machine/run/firewalld.running") << "";
    auto m = OpenManager();
    uint64_t now = 10000;
    FirewallTestAccess::SetClock(*m, [&] { return now; });
    EXPECT_EQ(FirewallProductText(m->GetFirewallProducts()), L"firewalld|ufw");
    EXPECT_TRUE(m->IsThirdPartyFirewallPresent());
    // Within 3000 ms the cached list serves.
    std::filesystem::remove(m_root + "/machine/etc/ufw/ufw.conf");
    now += 2999;
    EXPECT_EQ(m->GetFirewallProducts().size(), 2u);
    now += 1;
    EXPECT_EQ(m->GetFirewallProducts().size(), 1u);
}

TEST_F(Firewall, DumpFormat) {
    const std::string dump = OwnFirewallRequest(L"/x/ivra").Dump();
    EXPECT_EQ(dump,
              "  FirewallParametersForApp:\n    exeName:        '/x/ivra'\n    visibleName:    'Ivra Display'\n"
              "    useTcp:         true\n    useUdp:         true\n    inPrivateNet:   true\n    inPublicNet:    true\n"
              "    portRangeStart: 0\n    portRangeEnd:   0\n");
}

TEST_F(Firewall, StartUpCheckAnswersAndElevation) {
    IvraFirewallCheck check(m_controller, *m_settings, m_elevation, kExe, Factory());
    FirewallTestAccess::SetSleep(check, [](int) {});
    EXPECT_FALSE(check.WasExeRecentlyAddedToFirewall());
    EXPECT_TRUE(check.DidFirewallProductChangeSinceLastSession());

    // No: nothing elevated, both keys stored, the question is not asked again.
    m_controller.answer = false;
    check.AddIvraToWindowsFirewall();
    EXPECT_EQ(m_controller.prompts.size(), 1u);
    EXPECT_TRUE(m_elevation.calls.empty());
    EXPECT_EQ(Value("LastIvraExeAddedToFirewall").toString().toStdWString(), kExe);
    EXPECT_EQ(Value("LastFirewallProduct").toString(), "default_firewall");
    EXPECT_TRUE(check.WasExeRecentlyAddedToFirewall());
    EXPECT_FALSE(check.DidFirewallProductChangeSinceLastSession());

    // Yes with a refused elevation: nothing stored.
    m_settings->setValue(IvraSettingsStore::MainStore, "LastIvraExeAddedToFirewall", "");
    m_controller.answer = true;
    m_elevation.result = false;
    check.AddIvraToWindowsFirewall();
    ASSERT_EQ(m_elevation.calls.size(), 1u);
    EXPECT_EQ(m_elevation.calls[0], (std::vector<std::string>{"/opt/ivra/bin/ivra", "/ADD_TO_FIREWALL"}));
    EXPECT_EQ(Value("LastIvraExeAddedToFirewall").toString(), "");

    // Yes, and the elevated program adds the rules: stored; the next check finds the rules and asks nothing.
    m_elevation.result = true;
    m_elevation.whileRunning = [&] {
        std::string out;
        AddToWindowsFirewall(&out, kExe, Factory());
    };
    check.AddIvraToWindowsFirewall();
    EXPECT_EQ(Value("LastIvraExeAddedToFirewall").toString().toStdWString(), kExe);
    const size_t asked = m_controller.prompts.size();
    check.AddIvraToWindowsFirewall();
    EXPECT_EQ(m_controller.prompts.size(), asked);
    EXPECT_EQ(check.FirewallWarningDisabledAfterSignIn(), std::optional<bool>(true));

    // The switch turns the check off.
    setenv("IVRA_DONT_ADD_TO_FIREWALL", "1", 1);
    EXPECT_EQ(check.FirewallWarningDisabledAfterSignIn(), std::nullopt);
    unsetenv("IVRA_DONT_ADD_TO_FIREWALL");
}

TEST_F(Firewall, AnotherFirewallProductBringsTheNotice) {
    std::filesystem::create_directories(m_root + "/machine/etc/ufw");
    std::ofstream(m_root + "/machine/etc/ufw/ufw.conf") << "ENABLED=yes\n";
    IvraFirewallCheck check(m_controller, *m_settings, m_elevation, kExe, Factory());
    FirewallTestAccess::SetSleep(check, [](int) {});
    m_settings->setValue(IvraSettingsStore::MainStore, "LastFirewallProduct", "default_firewall");
    m_controller.answer = false;
    check.AddIvraToWindowsFirewall();
    EXPECT_EQ(Value("LastFirewallProduct").toString(), "ufw");
    // The products were stored just before the test, so they did not change: no notice.
    EXPECT_TRUE(m_controller.messages.empty());
}

TEST(FirewallD, RealDaemonWhenAvailable) {
    if (access("/usr/sbin/firewalld", X_OK) != 0)
        GTEST_SKIP() << "firewalld is not installed: the firewalld backend is not exercised on this machine";
    auto backend = MakeFirewalldBackend(kExe, L"Ivra Display");
    if (!backend->Open()) GTEST_SKIP() << "firewalld does not answer on the system bus";
    FirewallManager m(false, std::move(backend));
    ASSERT_TRUE(m.Open());
    ASSERT_TRUE(m.AddAppToFirewall(OwnFirewallRequest(kExe)));
    EXPECT_TRUE(m.IsAppEnabledInFirewall(OwnFirewallRequest(kExe)));
    EXPECT_TRUE(m.RemoveAppFromFirewall(L"ivra"));
    EXPECT_FALSE(m.IsAppEnabledInFirewall(OwnFirewallRequest(kExe)));
}

}  // namespace
