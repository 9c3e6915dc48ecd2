// firewalld over the system bus. firewalld opens ports of zones, not programs: the program's rules are
// its service ports in the default zone, each opened at once (runtime) and for later boots (permanent).
#include "IvraDisplayQt/services/FirewallManager.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>

#include <QAtomicInt>

#include <cerrno>

namespace {

constexpr const char* kService = "org.fedoraproject.FirewallD1";
constexpr const char* kPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kConfigPath = "/org/fedoraproject/FirewallD1/config";
constexpr int kCallTimeoutMs = 3000;

QString ProtocolName(int protocol) { return protocol == FirewallRule::kUdp ? "udp" : "tcp"; }

// The bus firewalld answers on: the system bus, or one named by its address.
QDBusConnection ConnectTo(const std::string& address, QString* privateName) {
    if (address.empty()) return QDBusConnection::systemBus();
    static QAtomicInt serial;
    *privateName = QStringLiteral("ivra-firewalld-%1").arg(serial.fetchAndAddRelaxed(1));
    return QDBusConnection::connectToBus(QString::fromStdString(address), *privateName);
}

class FirewalldBackend : public FirewallBackend {
public:
    FirewalldBackend(std::wstring exePath, std::wstring visibleName, const std::string& busAddress)
        : m_exePath(std::move(exePath)), m_visibleName(std::move(visibleName)),
          m_bus(ConnectTo(busAddress, &m_privateName)) {}
    ~FirewalldBackend() override {
        if (!m_privateName.isEmpty()) QDBusConnection::disconnectFromBus(m_privateName);
    }

    bool Open() override {
        QDBusConnection& bus = m_bus;
        if (!bus.isConnected()) return false;
        QDBusInterface main(kService, kPath, kService, bus);
        main.setTimeout(kCallTimeoutMs);
        QDBusReply<QString> zone = main.call("getDefaultZone");
        if (!zone.isValid() || zone.value().isEmpty()) return false;
        m_zone = zone.value();
        return true;
    }
    bool HasRules() override { return !m_zone.isEmpty(); }
    std::vector<FirewallProduct> Products() override { return DetectFirewallProducts(); }
    int CurrentProfileTypes() override { return FirewallRule::kPrivate; }

    const std::vector<FirewallRule>& Rules() override {
        m_rules.clear();
        QDBusInterface zone(kService, kPath, QString(kService) + ".zone", m_bus);
        zone.setTimeout(kCallTimeoutMs);
        for (const FirewallPort& p : ProgramFirewallPorts()) {
            QDBusReply<bool> open = zone.call("queryPort", m_zone, QString::number(p.port), ProtocolName(p.protocol));
            if (open.isValid() && open.value()) m_rules.push_back(RuleOf(p));
        }
        return m_rules;
    }

    bool AddRule(const FirewallRule& rule) override {
        for (const FirewallPort& p : ProgramFirewallPorts()) {
            if (p.protocol != rule.protocol) continue;
            if (!Change(true, p)) return false;
        }
        return true;
    }

    int RemoveRule(const std::wstring& name) override {
        for (const FirewallPort& p : ProgramFirewallPorts())
            if (RuleOf(p).name == name) return Change(false, p) ? 0 : EACCES;
        return EINVAL;
    }

private:
    FirewallRule RuleOf(const FirewallPort& p) const {
        FirewallRule r;
        r.name = r.description = m_visibleName + (p.protocol == FirewallRule::kUdp ? L" (UDP " : L" (TCP ") +
                                 std::to_wstring(p.port) + L")";
        r.applicationName = m_exePath;
        r.protocol = p.protocol;
        r.profiles = FirewallRule::kPrivate | FirewallRule::kPublic;
        r.localPorts = std::to_wstring(p.port);
        return r;
    }

    // Opens or closes one port now and for later boots; a port already in the wanted state counts as done.
    bool Change(bool open, const FirewallPort& p) {
        QDBusConnection& bus = m_bus;
        const QString port = QString::number(p.port), protocol = ProtocolName(p.protocol);
        QDBusInterface zone(kService, kPath, QString(kService) + ".zone", bus);
        zone.setTimeout(kCallTimeoutMs);
        QDBusReply<bool> now = zone.call("queryPort", m_zone, port, protocol);
        if (!now.isValid()) return false;
        if (now.value() != open) {
            QDBusReply<QString> r = open ? zone.call("addPort", m_zone, port, protocol, 0)
                                         : zone.call("removePort", m_zone, port, protocol);
            if (!r.isValid()) return false;
        }
        QDBusInterface config(kService, kConfigPath, QString(kService) + ".config", bus);
        config.setTimeout(kCallTimeoutMs);
        QDBusReply<QDBusObjectPath> path = config.call("getZoneByName", m_zone);
        if (!path.isValid()) return false;
        QDBusInterface permanent(kService, path.value().path(), QString(kService) + ".config.zone", bus);
        permanent.setTimeout(kCallTimeoutMs);
        QDBusReply<bool> saved = permanent.call("queryPort", port, protocol);
        if (saved.isValid() && saved.value() == open) return true;
        QDBusMessage m = permanent.call(open ? "addPort" : "removePort", port, protocol);
        return m.type() != QDBusMessage::ErrorMessage;
    }

    std::wstring m_exePath;
    std::wstring m_visibleName;
    QString m_privateName;  // set before m_bus is made
    QDBusConnection m_bus;
    QString m_zone;
    std::vector<FirewallRule> m_rules;
};

}  // namespace

std::unique_ptr<FirewallBackend> MakeFirewalldBackend(const std::wstring& exePath, const std::wstring& visibleName,
                                                      const std::string& busAddress) {
    return std::make_unique<FirewalldBackend>(exePath, visibleName, busAddress);
}
