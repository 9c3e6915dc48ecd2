// The program's entry in the machine's firewall: a rule request for one program, a manager that checks,
// adds and removes the program's rules and lists the firewall products of the machine, and the backends
// beneath it: a simulated rule store in the machine's configuration folder (the default), and firewalld
// over the system bus where firewalld runs (there the rules are the ports of the program's services).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct FirewallParametersForApp {
    std::wstring exeName;
    std::wstring visibleName;
    bool useTcp = false;
    bool useUdp = false;
    bool inPrivateNet = false;
    bool inPublicNet = false;
    int portRangeStart = 0;
    int portRangeEnd = 0;
    std::string Dump() const;
};

// One rule of the simulated store, numbered as the Windows firewall numbers them.
struct FirewallRule {
    static constexpr int kTcp = 6, kUdp = 17;
    static constexpr int kDomain = 1, kPrivate = 2, kPublic = 4;
    static constexpr int kIn = 1, kOut = 2;
    static constexpr int kBlock = 0, kAllow = 1;
    std::wstring name;
    std::wstring description;
    std::wstring applicationName;
    int protocol = kTcp;
    int profiles = 0;
    int direction = kIn;
    int action = kAllow;
    bool enabled = true;
    std::wstring localPorts = L"*";
};

struct FirewallProduct {
    std::wstring displayName;
    std::wstring productState;
};

// The firewall products of the machine: firewalld while it runs, ufw while it is enabled. root: "" for "/".
std::vector<FirewallProduct> DetectFirewallProducts(const std::string& root = "");

// Where the rules live. Each operation returns false or an empty list when it cannot be done.
class FirewallBackend {
public:
    virtual ~FirewallBackend() = default;
    virtual bool Open() = 0;
    virtual bool HasRules() = 0;  // false: open, but without a rule collection
    virtual std::vector<FirewallProduct> Products() = 0;
    virtual int CurrentProfileTypes() = 0;
    // The rules, in collection order (a backend of ports describes each open port of the program).
    virtual const std::vector<FirewallRule>& Rules() = 0;
    virtual bool AddRule(const FirewallRule& rule) = 0;
    // 0 on success, else an error number (EACCES, EINVAL, ...).
    virtual int RemoveRule(const std::wstring& name) = 0;
};

// The simulated store: a JSON file (an array of rule objects) kept in memory and read again only when the
// file changed. Changes replace the file atomically. A watch on the store's folder tells of changes by other
// processes (a moment after they land) without a system call per check; writes from this process are seen at
// once. Without a watch (no folder yet, no inotify left) every check looks at the file's status instead.
class FirewallRuleStore : public FirewallBackend {
public:
    // The store under the machine's configuration folder: <program data>/firewall/rules.json.
    static std::string DefaultPath();
    explicit FirewallRuleStore(std::string path = DefaultPath(), std::string productRoot = "");
    ~FirewallRuleStore() override;
    bool Open() override;
    bool HasRules() override { return true; }
    std::vector<FirewallProduct> Products() override;
    int CurrentProfileTypes() override { return FirewallRule::kPrivate; }
    const std::vector<FirewallRule>& Rules() override;
    bool AddRule(const FirewallRule& rule) override;
    int RemoveRule(const std::wstring& name) override;
    // Writes the rules as the store's file (tests, benchmarks).
    static bool WriteFile(const std::string& path, const std::vector<FirewallRule>& rules);
    static bool ReadFile(const std::string& path, std::vector<FirewallRule>* rules);

private:
    // Tests (tests/services_test_access.h) ask whether the folder watch stands.
    friend struct FirewallTestAccess;
    bool Watching() const;

    class Watch;
    bool Reload();
    bool Save();
    uint64_t Changes() const;
    std::string m_path;
    std::string m_productRoot;
    std::vector<FirewallRule> m_rules;
    int64_t m_loadedStamp = -1;
    int64_t m_loadedSize = -1;
    int64_t m_loadedInode = -1;
    std::unique_ptr<Watch> m_watch;
    bool m_watchFailed = false;   // inotify refused for another reason than a missing folder
    bool m_loaded = false;
    uint64_t m_loadedChanges = 0;
};

// firewalld over the system bus: the program's rules are its service ports in the default zone (runtime
// and permanent). Opening fails when firewalld does not answer. busAddress: the D-Bus address of the bus
// firewalld answers on; empty for the system bus (the program's case).
std::unique_ptr<FirewallBackend> MakeFirewalldBackend(const std::wstring& exePath, const std::wstring& visibleName,
                                                      const std::string& busAddress = {});
// The program's service ports: TCP 38383 and 3840, UDP 3839.
struct FirewallPort {
    int port;
    int protocol;
};
const std::vector<FirewallPort>& ProgramFirewallPorts();

// The backend of this machine: firewalld when it answers on the system bus, else the simulated store.
std::unique_ptr<FirewallBackend> MakeDefaultFirewallBackend(const std::wstring& exePath, const std::wstring& visibleName);

class FirewallManager {
public:
    using LogCallback = std::function<void(const std::string& line)>;
    // doComInit has no meaning here and is kept for callers; the backend is the machine's unless given.
    explicit FirewallManager(bool doComInit, std::unique_ptr<FirewallBackend> backend = nullptr);
    ~FirewallManager();

    void SetLogCallback(LogCallback callback) { m_log = std::move(callback); }
    // The switch IVRA_DETAILED_FIREWALL_LOGGING, read once per process.
    static bool DetailedLogging();

    bool Open();
    void Close();
    bool IsOpen() const { return m_open; }
    std::vector<FirewallProduct> GetFirewallProducts();
    bool IsThirdPartyFirewallPresent();
    bool IsMcAfeePresent();
    bool IsAppEnabledInFirewall(const FirewallParametersForApp& request);
    bool AddAppToFirewall(const FirewallParametersForApp& request);
    bool RemoveAppFromFirewall(const std::wstring& pathOrFileName);
    std::vector<std::wstring> GetNamesOfRulesMatchingExe(const std::wstring& pathOrFileName);

private:
    // Tests (tests/services_test_access.h) set the logging switch and the product cache's time source.
    friend struct FirewallTestAccess;
    static void SetDetailedLogging(bool on);

    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool m_doComInit;
    bool m_open = false;
    std::unique_ptr<FirewallBackend> m_backend;
    bool m_backendGiven;
    LogCallback m_log;
    std::vector<FirewallProduct> m_products;
    uint64_t m_productsTime = 0;
    bool m_haveProducts = false;
    std::function<uint64_t()> m_clock;  // the time source of the product cache (milliseconds)
};

// The program's own request: this program's path, "Ivra Display", TCP, UDP, private and public networks.
FirewallParametersForApp OwnFirewallRequest(const std::wstring& exePath);
// Products' display names joined by "|", or "default_firewall" when there are none.
std::wstring FirewallProductText(const std::vector<FirewallProduct>& products);
