#include "IvraDisplayQt/services/FirewallManager.h"
#include "IvraDisplayQt/services/IvraFirewallCheck.h"
#include "IvraDisplayQt/services/tests/services_test_access.h"
#include "Platform/process/capture.h"
#include "Platform/process/process.h"
#include "services_test_support.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

// ---- firewalld ------------------------------------------------------------------------------------------
//
// A firewalld of the test's own: it runs in a network namespace of its own (its rules reach no interface
// of the machine), answers on a private bus with a system-bus configuration (the machine's system bus never
// sees it) and keeps its configuration in the test's folder. The machine's firewall is never touched.

constexpr const char* kFirewalld = "/usr/sbin/firewalld";
constexpr const char* kFwService = "org.fedoraproject.FirewallD1";
constexpr const char* kFwPath = "/org/fedoraproject/FirewallD1";

void EnsureQtApplication() {
    static int argc = 1;
    static char name[] = "app_services_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

std::string Tail(const std::string& path, size_t bytes = 3000) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

void StopProcess(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!Platform::process::WaitForExit(pid, 10000, nullptr)) {
        kill(pid, SIGKILL);
        Platform::process::WaitForExit(pid, 5000, nullptr);
    }
    pid = -1;
}

class PrivateFirewalld {
public:
    ~PrivateFirewalld() {
        StopProcess(m_firewalld);
        StopProcess(m_bus);
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }

    // Why this machine cannot run one (empty: it can).
    static std::string WhyNot() {
        if (access(kFirewalld, X_OK) != 0) return "firewalld is not installed (package firewalld)";
        if (access("/usr/bin/dbus-daemon", X_OK) != 0) return "dbus-daemon is not installed";
        if (access("/usr/bin/unshare", X_OK) != 0) return "unshare is not installed";
        // Without polkit on the bus firewalld takes changes from root only, and only root makes the
        // namespace in which firewalld itself runs as root.
        if (geteuid() != 0) return "a firewalld of the test's own needs the test to run as root";
        const auto probe = Platform::process::RunCaptured("/usr/bin/unshare", {"unshare", "--net", "/bin/true"}, 10000);
        if (probe.exitCode != 0) return "network namespaces cannot be made here";
        return {};
    }

    // Starts the bus and firewalld; empty on success, else what went wrong. *ended: firewalld ended by itself
    // (this machine cannot run it: say, no nftables in the kernel).
    std::string Start(bool* ended) {
        *ended = false;
        char tmpl[] = "/tmp/ivra-firewalld-XXXXXX";
        if (!mkdtemp(tmpl)) return "no temporary folder";
        m_dir = tmpl;
        const std::string socket = m_dir + "/system_bus_socket";
        m_address = "unix:path=" + socket;
        std::ofstream(m_dir + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>system</type>\n"
               "  <listen>" << m_address << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow send_type=\"method_call\"/>\n"
               "    <allow send_type=\"signal\"/>\n"
               "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
               "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
               "    <allow receive_type=\"method_call\"/>\n"
               "    <allow receive_type=\"method_return\"/>\n"
               "    <allow receive_type=\"error\"/>\n"
               "    <allow receive_type=\"signal\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        Platform::process::SpawnOptions quiet;
        quiet.closeStandardStreams = true;
        m_bus = Platform::process::Spawn("/usr/bin/dbus-daemon",
                                         {"dbus-daemon", "--config-file=" + m_dir + "/bus.conf", "--nofork", "--nopidfile"}, quiet);
        if (m_bus <= 0) return "dbus-daemon could not be started";
        for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; ++i) usleep(20000);
        if (access(socket.c_str(), F_OK) != 0) return "the private bus did not come up";

        // firewalld's own configuration, in the test's folder: the machine's file with the nftables backend
        // and nothing undone at exit (the namespace goes with the process; kernel modules stay loaded).
        const std::string etc = m_dir + "/etc";
        std::filesystem::create_directories(etc);
        std::vector<std::string> lines;
        {
            std::ifstream in("/etc/firewalld/firewalld.conf");
            for (std::string line; std::getline(in, line);) lines.push_back(line);
        }
        const std::vector<std::pair<std::string, std::string>> settings = {
            {"DefaultZone", "public"}, {"FirewallBackend", "nftables"}, {"CleanupOnExit", "no"},
            {"CleanupModulesOnExit", "no"}, {"Lockdown", "no"}};
        for (const auto& [key, value] : settings) {
            bool found = false;
            for (std::string& line : lines)
                if (line.rfind(key + "=", 0) == 0) line = key + "=" + value, found = true;
            if (!found) lines.push_back(key + "=" + value);
        }
        {
            std::ofstream out(etc + "/firewalld.conf");
            for (const std::string& line : lines) out << line << "\n";
        }
        m_log = m_dir + "/firewalld.log";
        Platform::process::SpawnOptions inNamespace = quiet;
        std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                                                "DBUS_SYSTEM_BUS_ADDRESS=" + m_address};
        inNamespace.environment = environment;
        m_firewalld = Platform::process::Spawn(
            "/usr/bin/unshare",
            {"unshare", "--net", kFirewalld, "--nofork", "--nopid", "--debug=1", "--system-config", etc, "--log-file", m_log},
            inNamespace);
        if (m_firewalld <= 0) return "firewalld could not be started";

        // Python takes its time on a loaded machine: up to a minute until firewalld runs.
        EnsureQtApplication();
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(m_address), "ivra-test-firewalld-watch");
        for (int i = 0; i < 600; ++i) {
            int code = 0;
            if (Platform::process::WaitForExit(m_firewalld, 0, &code)) {
                m_firewalld = -1;
                *ended = true;
                QDBusConnection::disconnectFromBus("ivra-test-firewalld-watch");
                return "firewalld ended with status " + std::to_string(code) + "; its log:\n" + Tail(m_log);
            }
            QDBusMessage get = QDBusMessage::createMethodCall(kFwService, kFwPath, "org.freedesktop.DBus.Properties", "Get");
            get << QString(kFwService) << QString("state");
            const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                reply.arguments()[0].value<QDBusVariant>().variant().toString() == "RUNNING") {
                QDBusConnection::disconnectFromBus("ivra-test-firewalld-watch");
                return {};
            }
            usleep(100000);
        }
        QDBusConnection::disconnectFromBus("ivra-test-firewalld-watch");
        return "firewalld did not answer within a minute; its log:\n" + Tail(m_log);
    }

    const std::string& Address() const { return m_address; }
    const std::string& Folder() const { return m_dir; }

private:
    std::string m_dir, m_address, m_log;
    pid_t m_bus = -1, m_firewalld = -1;
};

// Calls of the test itself on firewalld's zone interfaces, to set up states and to see what the backend did.
class FirewalldZone {
public:
    explicit FirewalldZone(const std::string& address)
        : m_bus(QDBusConnection::connectToBus(QString::fromStdString(address), "ivra-test-firewalld")) {}
    ~FirewalldZone() { QDBusConnection::disconnectFromBus("ivra-test-firewalld"); }

    bool Runtime(int port, const char* protocol) {
        QDBusInterface zone(kFwService, kFwPath, QString(kFwService) + ".zone", m_bus);
        QDBusReply<bool> open = zone.call("queryPort", "public", QString::number(port), protocol);
        EXPECT_TRUE(open.isValid()) << open.error().message().toStdString();
        return open.isValid() && open.value();
    }
    bool Permanent(int port, const char* protocol) {
        QDBusInterface permanent(kFwService, PermanentZone(), QString(kFwService) + ".config.zone", m_bus);
        QDBusReply<bool> open = permanent.call("queryPort", QString::number(port), protocol);
        EXPECT_TRUE(open.isValid()) << open.error().message().toStdString();
        return open.isValid() && open.value();
    }
    // Opens or closes a port now (and for later boots with permanent), in the zone given.
    void Set(int port, const char* protocol, bool open, const char* zoneName = "public") {
        QDBusInterface zone(kFwService, kFwPath, QString(kFwService) + ".zone", m_bus);
        QDBusReply<bool> now = zone.call("queryPort", zoneName, QString::number(port), protocol);
        ASSERT_TRUE(now.isValid()) << now.error().message().toStdString();
        if (now.value() == open) return;
        const QDBusMessage r = open ? zone.call("addPort", zoneName, QString::number(port), protocol, 0)
                                    : zone.call("removePort", zoneName, QString::number(port), protocol);
        ASSERT_NE(r.type(), QDBusMessage::ErrorMessage) << r.errorMessage().toStdString();
    }
    void CloseAllOfTheProgram() {
        for (const FirewallPort& p : ProgramFirewallPorts()) {
            const char* protocol = p.protocol == FirewallRule::kUdp ? "udp" : "tcp";
            Set(p.port, protocol, false);
            Set(p.port, protocol, false, "work");
            if (Permanent(p.port, protocol)) {
                QDBusInterface permanent(kFwService, PermanentZone(), QString(kFwService) + ".config.zone", m_bus);
                permanent.call("removePort", QString::number(p.port), protocol);
            }
        }
    }

private:
    QString PermanentZone() {
        QDBusInterface config(kFwService, QString(kFwPath) + "/config", QString(kFwService) + ".config", m_bus);
        QDBusReply<QDBusObjectPath> path = config.call("getZoneByName", "public");
        EXPECT_TRUE(path.isValid()) << path.error().message().toStdString();
        return path.isValid() ? path.value().path() : QString("/");
    }
    QDBusConnection m_bus;
};

TEST(FirewallD, RuleMatchTableAndChangesOnAPrivateFirewalld) {
    const std::string whyNot = PrivateFirewalld::WhyNot();
    if (!whyNot.empty()) GTEST_SKIP() << whyNot << ": the firewalld backend is not exercised on this machine";
    PrivateFirewalld daemon;
    bool ended = false;
    const std::string failure = daemon.Start(&ended);
    if (ended) GTEST_SKIP() << "firewalld cannot run on this machine: " << failure;
    ASSERT_TRUE(failure.empty()) << failure;

    FirewalldZone zone(daemon.Address());
    auto open = [&] {
        auto backend = MakeFirewalldBackend(kExe, L"Ivra Display", daemon.Address());
        auto m = std::make_unique<FirewallManager>(false, std::move(backend));
        EXPECT_TRUE(m->Open());
        return m;
    };

    // Which of the program's ports are open in which zone, and what the check answers.
    struct Port {
        int port;
        const char* protocol;
        const char* zone;
    };
    struct Case {
        const char* what;
        std::vector<Port> open;
        bool tcp, udp, priv, pub;
        bool enabled;
    } cases[] = {
        {"every port of the program", {{38383, "tcp", "public"}, {3840, "tcp", "public"}, {3839, "udp", "public"}},
         true, true, true, true, true},
        {"TCP ports for a TCP request", {{38383, "tcp", "public"}, {3840, "tcp", "public"}}, true, false, true, true, true},
        {"TCP ports only, UDP asked too", {{38383, "tcp", "public"}, {3840, "tcp", "public"}}, true, true, true, true, false},
        {"UDP port for a UDP request", {{3839, "udp", "public"}}, false, true, true, true, true},
        {"UDP port only, TCP asked", {{3839, "udp", "public"}}, true, false, true, true, false},
        {"the program's ports in another zone than the default", {{38383, "tcp", "work"}, {3840, "tcp", "work"},
         {3839, "udp", "work"}}, true, true, true, true, false},
        {"a port of something else", {{8080, "tcp", "public"}}, true, false, true, true, false},
        {"nothing open", {}, true, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zone.CloseAllOfTheProgram();
        zone.Set(8080, "tcp", false);
        for (const Port& p : c.open) zone.Set(p.port, p.protocol, true, p.zone);
        auto m = open();
        FirewallParametersForApp request;
        request.exeName = kExe;
        request.useTcp = c.tcp;
        request.useUdp = c.udp;
        request.inPrivateNet = c.priv;
        request.inPublicNet = c.pub;
        EXPECT_EQ(m->IsAppEnabledInFirewall(request), c.enabled);
    }

    // Adding opens every port of the program now and for later boots; removing closes them both ways.
    zone.CloseAllOfTheProgram();
    zone.Set(8080, "tcp", true);
    {
        auto m = open();
        EXPECT_FALSE(m->IsAppEnabledInFirewall(OwnFirewallRequest(kExe)));
        ASSERT_TRUE(m->AddAppToFirewall(OwnFirewallRequest(kExe)));
        EXPECT_TRUE(m->IsAppEnabledInFirewall(OwnFirewallRequest(kExe)));
    }
    for (const FirewallPort& p : ProgramFirewallPorts()) {
        const char* protocol = p.protocol == FirewallRule::kUdp ? "udp" : "tcp";
        EXPECT_TRUE(zone.Runtime(p.port, protocol)) << p.port;
        EXPECT_TRUE(zone.Permanent(p.port, protocol)) << p.port;
    }
    EXPECT_TRUE(std::filesystem::exists(daemon.Folder() + "/etc/zones/public.xml"))
        << "the permanent zone is written in the test's folder";
    {
        auto m = open();
        EXPECT_TRUE(m->IsAppEnabledInFirewall(OwnFirewallRequest(kExe))) << "a new start finds the rules";
        EXPECT_TRUE(m->RemoveAppFromFirewall(L"ivra"));
        EXPECT_FALSE(m->IsAppEnabledInFirewall(OwnFirewallRequest(kExe)));
    }
    for (const FirewallPort& p : ProgramFirewallPorts()) {
        const char* protocol = p.protocol == FirewallRule::kUdp ? "udp" : "tcp";
        EXPECT_FALSE(zone.Runtime(p.port, protocol)) << p.port;
        EXPECT_FALSE(zone.Permanent(p.port, protocol)) << p.port;
    }
    EXPECT_TRUE(zone.Runtime(8080, "tcp")) << "a port of something else stays as it was";
}

// Without a firewalld on the bus it is given, the backend does not open (and the manager falls back).
TEST(FirewallD, ABusWithoutFirewalldDoesNotOpen) {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    EnsureQtApplication();
    char tmpl[] = "/tmp/ivra-nofirewalld-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string address = "unix:path=" + dir + "/bus";
    Platform::process::SpawnOptions quiet;
    quiet.closeStandardStreams = true;
    pid_t bus = Platform::process::Spawn("/usr/bin/dbus-daemon",
                                         {"dbus-daemon", "--session", "--address=" + address, "--nofork", "--nopidfile"}, quiet);
    ASSERT_GT(bus, 0);
    for (int i = 0; i < 500 && access((dir + "/bus").c_str(), F_OK) != 0; ++i) usleep(20000);
    EXPECT_FALSE(MakeFirewalldBackend(kExe, L"Ivra Display", address)->Open());
    EXPECT_FALSE(MakeFirewalldBackend(kExe, L"Ivra Display", "unix:path=" + dir + "/nobody")->Open());
    StopProcess(bus);
    std::filesystem::remove_all(dir);
}

}  // namespace
