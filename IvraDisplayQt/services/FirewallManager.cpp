#include "IvraDisplayQt/services/FirewallManager.h"

#include "IvraDisplayQt/services/IvraSystemInfo.h"
#include "Platform/paths/paths.h"
#include "Platform/process/process.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <wctype.h>

namespace {

std::atomic<int> g_detailed{-1};

// Rule files written by this process: a store sees its own process's writes at once, before the folder
// watch reports them.
std::atomic<uint64_t> g_storeWrites{0};

bool SameLettersNoCase(const wchar_t* a, const wchar_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i] && towlower(a[i]) != towlower(b[i])) return false;
    return true;
}

// The length test stays inline: most rules of a full collection are told apart by it alone.
inline __attribute__((always_inline)) bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && SameLettersNoCase(a.data(), b.data(), a.size());
}

std::wstring AfterLastSeparator(const std::wstring& path) {
    const size_t at = path.find_last_of(L"\\/");
    return at == std::wstring::npos ? path : path.substr(at + 1);
}

// A full path (it holds a separator) matches the same path; a bare file name matches every path ending in it.
bool RuleMatches(const FirewallRule& r, const std::wstring& text) {
    if (text.find_first_of(L"\\/") != std::wstring::npos) return EqualNoCase(r.applicationName, text);
    return EqualNoCase(AfterLastSeparator(r.applicationName), text);
}

const char* YN(bool b) { return b ? "Y" : "N"; }

std::string U8(const std::wstring& w) { return WideToUtf8(w); }

}  // namespace

std::string FirewallParametersForApp::Dump() const {
    auto tf = [](bool b) { return b ? "true" : "false"; };
    std::ostringstream o;
    o << "  FirewallParametersForApp:\n"
      << "    exeName:        '" << U8(exeName) << "'\n"
      << "    visibleName:    '" << U8(visibleName) << "'\n"
      << "    useTcp:         " << tf(useTcp) << "\n"
      << "    useUdp:         " << tf(useUdp) << "\n"
      << "    inPrivateNet:   " << tf(inPrivateNet) << "\n"
      << "    inPublicNet:    " << tf(inPublicNet) << "\n"
      << "    portRangeStart: " << portRangeStart << "\n"
      << "    portRangeEnd:   " << portRangeEnd << "\n";
    return o.str();
}

FirewallParametersForApp OwnFirewallRequest(const std::wstring& exePath) {
    FirewallParametersForApp p;
    p.exeName = exePath;
    p.visibleName = L"Ivra Display";
    p.useTcp = p.useUdp = p.inPrivateNet = p.inPublicNet = true;
    return p;
}

std::wstring FirewallProductText(const std::vector<FirewallProduct>& products) {
    std::wstring text;
    for (const FirewallProduct& p : products) text += (text.empty() ? L"" : L"|") + p.displayName;
    return text.empty() ? L"default_firewall" : text;
}

std::vector<FirewallProduct> DetectFirewallProducts(const std::string& root) {
    std::vector<FirewallProduct> out;
    if (root.empty() || root == "/") {
        if (IvraSystemInfo::IsProcessRunning(L"firewalld")) out.push_back({L"firewalld", L"running"});
    } else {
        std::ifstream marker(root + "/run/firewalld.running");
        if (marker) out.push_back({L"firewalld", L"running"});
    }
    std::ifstream conf((root.empty() || root == "/" ? std::string() : root) + "/etc/ufw/ufw.conf");
    for (std::string line; std::getline(conf, line);) {
        if (line.rfind("ENABLED=", 0) == 0 && line.find("yes") != std::string::npos) out.push_back({L"ufw", L"enabled"});
    }
    return out;
}

const std::vector<FirewallPort>& ProgramFirewallPorts() {
    static const std::vector<FirewallPort> ports = {
        {38383, FirewallRule::kTcp}, {3840, FirewallRule::kTcp}, {3839, FirewallRule::kUdp}};
    return ports;
}

// ---- simulated store ---------------------------------------------------------------------------------

// Counts the changes to one file from a thread that waits on an inotify watch of the file's folder, so a
// check costs two atomic reads. When the folder itself goes away the watch stops standing.
class FirewallRuleStore::Watch {
public:
    // Null when the folder cannot be watched; errno says why.
    static std::unique_ptr<Watch> Start(const std::string& path) {
        std::unique_ptr<Watch> w(new Watch);
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        w->m_name = slash == std::string::npos ? path : path.substr(slash + 1);
        int error = 0;
        w->m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (w->m_inotify < 0 ||
            inotify_add_watch(w->m_inotify, folder.c_str(),
                              IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_MODIFY |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0 ||
            (w->m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
            error = errno;
            w.reset();
            errno = error;
            return nullptr;
        }
        Watch* self = w.get();
        w->m_thread = std::thread([self] { self->Run(); });
        return w;
    }
    ~Watch() {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            while (write(m_wake, &one, sizeof one) < 0 && errno == EINTR) {
            }
            m_thread.join();
        }
        if (m_wake >= 0) close(m_wake);
        if (m_inotify >= 0) close(m_inotify);
    }
    bool Standing() const { return m_standing.load(std::memory_order_acquire); }
    uint64_t Changes() const { return m_changes.load(std::memory_order_acquire); }

private:
    Watch() = default;
    void Run() {
        alignas(inotify_event) char buf[4096];
        pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_wake, POLLIN, 0}};
        bool lost = false;
        while (!lost) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) break;
            bool changed = false;
            for (;;) {
                const ssize_t n = read(m_inotify, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                for (const char* at = buf; at < buf + n;) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(at);
                    at += sizeof(inotify_event) + ev->len;
                    if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) lost = true;
                    else if ((ev->mask & IN_Q_OVERFLOW) || (ev->len && m_name == ev->name)) changed = true;
                }
            }
            if (changed) m_changes.fetch_add(1, std::memory_order_release);
        }
        m_standing.store(false, std::memory_order_release);
    }
    int m_inotify = -1;
    int m_wake = -1;
    std::string m_name;
    std::atomic<bool> m_standing{true};
    std::atomic<uint64_t> m_changes{0};
    std::thread m_thread;
};

std::string FirewallRuleStore::DefaultPath() { return Platform::paths::ProgramData() + "/firewall/rules.json"; }

FirewallRuleStore::FirewallRuleStore(std::string path, std::string productRoot)
    : m_path(std::move(path)), m_productRoot(std::move(productRoot)) {}

FirewallRuleStore::~FirewallRuleStore() = default;

bool FirewallRuleStore::Watching() const { return m_watch && m_watch->Standing(); }

uint64_t FirewallRuleStore::Changes() const {
    return g_storeWrites.load(std::memory_order_acquire) + (m_watch ? m_watch->Changes() : 0);
}

bool FirewallRuleStore::Open() { return Reload(); }

std::vector<FirewallProduct> FirewallRuleStore::Products() { return DetectFirewallProducts(m_productRoot); }

bool FirewallRuleStore::ReadFile(const std::string& path, std::vector<FirewallRule>* rules) {
    QFile f(QString::fromStdString(path));
    rules->clear();
    if (!f.exists()) return true;  // no rules yet
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isArray()) return false;
    for (const QJsonValue& v : doc.array()) {
        const QJsonObject o = v.toObject();
        FirewallRule r;
        r.name = o.value("name").toString().toStdWString();
        r.description = o.value("description").toString().toStdWString();
        r.applicationName = o.value("application").toString().toStdWString();
        r.protocol = o.value("protocol").toInt(FirewallRule::kTcp);
        r.profiles = o.value("profiles").toInt(0);
        r.direction = o.value("direction").toInt(FirewallRule::kIn);
        r.action = o.value("action").toInt(FirewallRule::kAllow);
        r.enabled = o.value("enabled").toBool(true);
        r.localPorts = o.value("localPorts").toString("*").toStdWString();
        rules->push_back(std::move(r));
    }
    return true;
}

bool FirewallRuleStore::WriteFile(const std::string& path, const std::vector<FirewallRule>& rules) {
    QJsonArray a;
    for (const FirewallRule& r : rules) {
        QJsonObject o;
        o["name"] = QString::fromStdWString(r.name);
        o["description"] = QString::fromStdWString(r.description);
        o["application"] = QString::fromStdWString(r.applicationName);
        o["protocol"] = r.protocol;
        o["profiles"] = r.profiles;
        o["direction"] = r.direction;
        o["action"] = r.action;
        o["enabled"] = r.enabled;
        o["localPorts"] = QString::fromStdWString(r.localPorts);
        a.append(o);
    }
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) Platform::paths::MakeFolders(path.substr(0, slash), 0755);
    QSaveFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(QJsonDocument(a).toJson(QJsonDocument::Compact));
    if (!f.commit()) return false;
    g_storeWrites.fetch_add(1, std::memory_order_release);
    return true;
}

bool FirewallRuleStore::Reload() {
    if (m_watch && !m_watch->Standing()) m_watch.reset();  // the folder went away: look at the file until it is back
    if (m_loaded && m_watch && Changes() == m_loadedChanges) return true;
    if (!m_watch && !m_watchFailed) {
        m_watch = Watch::Start(m_path);
        if (!m_watch && errno != ENOENT && errno != ENOTDIR) m_watchFailed = true;
    }
    const uint64_t changes = Changes();  // taken before the file is read: a change during the read shows next time
    struct stat st;
    if (stat(m_path.c_str(), &st) != 0) {
        const bool absent = errno == ENOENT || errno == ENOTDIR;
        m_rules.clear();
        m_loadedStamp = m_loadedSize = m_loadedInode = 0;
        m_loaded = absent;
        m_loadedChanges = changes;
        return absent;
    }
    const int64_t stamp = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (m_loaded && stamp == m_loadedStamp && int64_t(st.st_size) == m_loadedSize && int64_t(st.st_ino) == m_loadedInode) {
        m_loadedChanges = changes;
        return true;
    }
    std::vector<FirewallRule> rules;
    if (!ReadFile(m_path, &rules)) return false;
    m_rules = std::move(rules);
    m_loadedStamp = stamp;
    m_loadedSize = int64_t(st.st_size);
    m_loadedInode = int64_t(st.st_ino);
    m_loaded = true;
    m_loadedChanges = changes;
    return true;
}

const std::vector<FirewallRule>& FirewallRuleStore::Rules() {
    Reload();
    return m_rules;
}

bool FirewallRuleStore::Save() {
    if (!WriteFile(m_path, m_rules)) return false;
    m_loaded = false;  // read the file back
    return Reload();
}

bool FirewallRuleStore::AddRule(const FirewallRule& rule) {
    Reload();
    m_rules.push_back(rule);
    if (Save()) return true;
    m_rules.pop_back();
    return false;
}

int FirewallRuleStore::RemoveRule(const std::wstring& name) {
    Reload();
    for (auto it = m_rules.begin(); it != m_rules.end(); ++it) {
        if (it->name != name) continue;
        const FirewallRule removed = *it;
        m_rules.erase(it);
        if (Save()) return 0;
        m_rules.insert(m_rules.begin(), removed);
        m_loaded = false;
        return EACCES;
    }
    return EINVAL;
}

std::unique_ptr<FirewallBackend> MakeDefaultFirewallBackend(const std::wstring& exePath, const std::wstring& visibleName) {
    std::unique_ptr<FirewallBackend> firewalld = MakeFirewalldBackend(exePath, visibleName);
    if (firewalld && firewalld->Open()) return firewalld;
    return std::make_unique<FirewallRuleStore>();
}

// ---- manager -------------------------------------------------------------------------------------------

FirewallManager::FirewallManager(bool doComInit, std::unique_ptr<FirewallBackend> backend)
    : m_doComInit(doComInit), m_backend(std::move(backend)), m_backendGiven(m_backend != nullptr) {
    m_clock = [] {
        return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
    };
}

FirewallManager::~FirewallManager() {
    Log("FirewallManager destruct %p", static_cast<void*>(this));
    Close();
}

bool FirewallManager::DetailedLogging() {
    int v = g_detailed.load();
    if (v < 0) {
        const char* e = getenv("IVRA_DETAILED_FIREWALL_LOGGING");
        v = e && atoi(e) > 0 ? 1 : 0;
        g_detailed = v;
    }
    return v > 0;
}

void FirewallManager::SetDetailedLogging(bool on) { g_detailed = on ? 1 : 0; }

void FirewallManager::Log(const char* format, ...) {
    if (!m_log) return;
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    m_log(std::string("FirewallUtil: ") + buf);
}

bool FirewallManager::Open() {
    if (m_open) Close();
    Log("FirewallManager open %p", static_cast<void*>(this));
    Log("  Detailed firewall logging %s.", DetailedLogging() ? "on" : "off");
    (void)m_doComInit;
    if (!m_backend) m_backend = MakeDefaultFirewallBackend(IvraSystemInfo::GetOwnExePath(), L"Ivra Display");
    if (!m_backend->Open()) {
        Log("InitializeFirewallPolicy failed.");
        return false;
    }
    m_open = true;
    if (!m_backend->HasRules()) Log("GetFirewallRules returned no rules.");
    Log("FirewallManager opened.");
    return true;
}

void FirewallManager::Close() {
    if (!m_open) return;
    Log("FirewallManager close %p", static_cast<void*>(this));
    m_open = false;
    if (!m_backendGiven) m_backend.reset();
}

std::vector<FirewallProduct> FirewallManager::GetFirewallProducts() {
    const bool detailed = DetailedLogging();
    if (!m_open) {
        if (detailed) Log("GetFirewallProducts:  Not open.");
        return {};
    }
    const uint64_t now = m_clock();
    if (m_haveProducts && now - m_productsTime < 3000) {
        Log("GetFirewallProducts:  Retrieving recent list of %zu products.", m_products.size());
        return m_products;
    }
    m_productsTime = now;
    std::vector<FirewallProduct> list;
    for (const FirewallProduct& p : m_backend->Products()) {
        Log("  Firewall displayName = '%s'\n", U8(p.displayName).c_str());
        Log("  Firewall productState = %s\n", U8(p.productState).c_str());
        list.push_back(p);
    }
    Log("GetFirewallProducts:  Done enumerating firewall products.  uReturned=%u  hr=%d", unsigned(list.size()), 0);
    m_products = list;
    m_haveProducts = true;
    Log("GetFirewallProducts:  Found %zu items.", list.size());
    return list;
}

bool FirewallManager::IsThirdPartyFirewallPresent() {
    for (const FirewallProduct& p : GetFirewallProducts()) {
        if (p.displayName.find(L"Windows Defender") == std::wstring::npos ||
            p.displayName.find(L"Microsoft") == std::wstring::npos) {
            Log("A non-Microsoft firewall appears to be present.");
            return true;
        }
    }
    Log("A non-Microsoft firewall does not appear to be present.");
    return false;
}

bool FirewallManager::IsMcAfeePresent() {
    const bool present = IvraSystemInfo::IsProcessRunning(L"mcshield.exe") || IvraSystemInfo::IsProcessRunning(L"mfeavsvc.exe");
    Log(present ? "FirewallManager:  McAfee security suite is present." : "FirewallManager:  McAfee security suite not present.");
    return present;
}

bool FirewallManager::IsAppEnabledInFirewall(const FirewallParametersForApp& request) {
    const bool detailed = DetailedLogging();
    if (detailed) Log("IsAppEnabledInFirewall\n---\n%s---", request.Dump().c_str());
    if (!m_open || !m_backend->HasRules()) return false;
    const std::vector<FirewallRule>& rules = m_backend->Rules();
    Log("  numRules %d", int(rules.size()));
    bool tcpPrivate = false, tcpPublic = false, udpPrivate = false, udpPublic = false;
    int matching = 0;
    for (const FirewallRule& r : rules) {
        if (!EqualNoCase(r.applicationName, request.exeName)) continue;
        ++matching;
        if (detailed) {
            Log("  Matching rule for '%s'", U8(request.exeName).c_str());
            Log("    Name '%s'", U8(r.name).c_str());
            Log("    Description '%s'", U8(r.description).c_str());
            Log("    ServiceName '%s'", "");
            Log("    LocalAddresses '%s'", "*");
            Log("    RemoteAddresses '%s'", "*");
            Log("    InterfaceTypes '%s'", "All");
            Log("    Grouping '%s'", "");
            Log("    EdgeTraversal %s", "N");
            Log(r.protocol == FirewallRule::kTcp ? "      Protocol TCP"
                : r.protocol == FirewallRule::kUdp ? "      Protocol UDP" : "      Protocol UNKNOWN");
            Log("    flag AppliesToDomain  %s", YN(r.profiles & FirewallRule::kDomain));
            Log("    flag AppliesToPrivate %s", YN(r.profiles & FirewallRule::kPrivate));
            Log("    flag AppliesToPublic  %s", YN(r.profiles & FirewallRule::kPublic));
            Log("    Enabled %s", YN(r.enabled));
            Log(r.direction == FirewallRule::kIn ? "    Direction IN"
                : r.direction == FirewallRule::kOut ? "    Direction OUT" : "    Direction UNKNOWN");
            Log(r.action == FirewallRule::kAllow ? "    Action ALLOW" : "    Action BLOCK");
        }
        if (!r.enabled || r.direction != FirewallRule::kIn || r.action != FirewallRule::kAllow) continue;
        const bool priv = r.profiles & FirewallRule::kPrivate, pub = r.profiles & FirewallRule::kPublic;
        if (r.protocol == FirewallRule::kTcp) {
            tcpPrivate |= priv;
            tcpPublic |= pub;
        } else if (r.protocol == FirewallRule::kUdp) {
            udpPrivate |= priv;
            udpPublic |= pub;
        }
    }
    auto satisfied = [&](bool priv, bool pub) {
        return (!request.inPrivateNet || priv) && (!request.inPublicNet || pub);
    };
    const bool ok = (!request.useTcp || satisfied(tcpPrivate, tcpPublic)) && (!request.useUdp || satisfied(udpPrivate, udpPublic));
    if (detailed) {
        Log("  Processed %d rules matching the application (out of %d total rules).", matching, int(rules.size()));
        if (ok) Log("  App is in firewall with desired parameters.");
    }
    return ok;
}

bool FirewallManager::AddAppToFirewall(const FirewallParametersForApp& request) {
    Log("AddAppToFirewall\n---\n%s---", request.Dump().c_str());
    if (!m_open || !m_backend->HasRules()) return false;
    const int mask = m_backend->CurrentProfileTypes() | FirewallRule::kPrivate | FirewallRule::kPublic;
    Log("  Profile mask 0x%04X", unsigned(mask));
    const std::wstring base = request.visibleName.empty() ? request.exeName : request.visibleName;
    for (int i = 0; i < 2; ++i) {
        if ((i == 0 && !request.useTcp) || (i == 1 && !request.useUdp)) continue;
        Log("  Adding app for iProtocol:%d", i);
        FirewallRule r;
        r.name = r.description = base + (i == 0 ? L" (TCP)" : L" (UDP)");
        Log("  Name/description '%s'", U8(r.name).c_str());
        r.applicationName = request.exeName;
        r.protocol = i == 0 ? FirewallRule::kTcp : FirewallRule::kUdp;
        r.localPorts = L"*";
        r.profiles = mask;
        r.action = FirewallRule::kAllow;
        r.enabled = true;
        r.direction = FirewallRule::kIn;
        if (!m_backend->AddRule(r)) {
            Log("AddAppToFirewall:  Failed adding rule to firewall (iProtocol:%d)", i);
            return false;
        }
        Log("AddAppToFirewall:  Added app to firewall (iProtocol:%d)", i);
    }
    Log("AddAppToFirewall:  Success.");
    return true;
}

std::vector<std::wstring> FirewallManager::GetNamesOfRulesMatchingExe(const std::wstring& text) {
    const bool detailed = DetailedLogging();
    std::vector<std::wstring> names;
    if (detailed) Log("GetNamesOfRulesMatchingExe '%s'", U8(text).c_str());
    if (!m_open || !m_backend->HasRules()) return names;
    const std::vector<FirewallRule>& rules = m_backend->Rules();
    if (detailed) Log("  numRules %d", int(rules.size()));
    for (const FirewallRule& r : rules) {
        if (!RuleMatches(r, text)) continue;
        Log("  Found rule '%s'", U8(r.name).c_str());
        names.push_back(r.name);
    }
    return names;
}

bool FirewallManager::RemoveAppFromFirewall(const std::wstring& text) {
    Log("RemoveAppFromFirewall '%s'", U8(text).c_str());
    if (!m_open || !m_backend->HasRules()) return false;
    const std::vector<std::wstring> names = GetNamesOfRulesMatchingExe(text);
    Log("  %zu old rules need to be removed.", names.size());
    for (const std::wstring& name : names) {
        Log("    Removing old rule '%s'.", U8(name).c_str());
        const int result = m_backend->RemoveRule(name);
        if (result != 0) {
            Log("Failed removing old rule '%s' from firewall!", U8(name).c_str());
            if (result == EACCES) Log("  E_ACCESSDENIED");
            if (result == EINVAL) Log("  E_INVALIDARG");
            Log("  Remove() return code %d", result);
            return false;
        }
    }
    Log("  Removed old rule from firewall.");
    return true;
}
