#include "Subsystems/utility/Ivra_Network.h"

#include "Platform/net/net.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <QRegularExpression>
#include <QStringList>

#include <arpa/inet.h>
#include <cstring>

bool IsInternetConnected() { return Platform::net::HasInternetRoute(); }

std::set<std::string>& GetLocalIPv4AddressSetsFrom(const std::vector<Platform::net::Adapter>& adapters,
                                                   std::set<std::string>& addresses,
                                                   std::set<std::string>& thunderbolt) {
    addresses.clear();
    for (const Platform::net::Adapter& a : adapters) {
        if (a.loopback) continue;
        const bool isThunderbolt = a.description.find("Thunderbolt") != std::string::npos;
        for (const std::string& ip : a.ipv4) {
            addresses.insert(ip);
            if (isThunderbolt) thunderbolt.insert(ip);
        }
    }
    return addresses;
}

std::set<std::string>& GetLocalIPv4AddressSets(std::set<std::string>& addresses, std::set<std::string>& thunderbolt) {
    std::vector<Platform::net::Adapter> adapters;
    if (!Platform::net::ListIPv4Adapters(&adapters)) {
        addresses.clear();
        return addresses;
    }
    return GetLocalIPv4AddressSetsFrom(adapters, addresses, thunderbolt);
}

std::set<std::string> GetLocalIPv4Addresses() {
    std::set<std::string> addresses, thunderbolt;
    GetLocalIPv4AddressSets(addresses, thunderbolt);
    return addresses;
}

bool GetDefaultRouteLocalAddress(char* buffer, size_t size, int* family, const char* probeAddress) {
    if (!buffer || size == 0 || !probeAddress) return false;
    in_addr v4;
    if (inet_pton(AF_INET, probeAddress, &v4) != 1) return false;  // the probe is an IPv4 socket
    std::string local;
    int fam = 0;
    if (!Platform::net::LocalAddressTowards(probeAddress, 53, &local, &fam)) return false;
    if (local.size() + 1 > size) return false;
    memcpy(buffer, local.c_str(), local.size() + 1);
    if (family) *family = fam == AF_INET6 ? 23 : 2;  // the address-family numbers peers know
    return true;
}

std::wstring IPv4AddressToString(const sockaddr_in& address) {
    const auto* b = reinterpret_cast<const uint8_t*>(&address.sin_addr.s_addr);
    return FormatWideString(L"%u.%u.%u.%u", unsigned(b[0]), unsigned(b[1]), unsigned(b[2]), unsigned(b[3]));
}

std::wstring SockAddrToString(const sockaddr_in& address) {
    const auto* b = reinterpret_cast<const uint8_t*>(&address.sin_addr.s_addr);
    return FormatWideString(L"[ip:%u.%u.%u.%u, port:%d, family:%d]", unsigned(b[0]), unsigned(b[1]), unsigned(b[2]),
                            unsigned(b[3]), int(ntohs(address.sin_port)), int(address.sin_family));
}

bool ParseHostAddress(const QString& text, QHostAddress* address) {
    QHostAddress parsed;
    if (text.isEmpty() || !parsed.setAddress(text)) return false;
    const auto protocol = parsed.protocol();
    if (protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol) return false;
    if (address) *address = parsed;
    return true;
}

bool ParseSubnet(const QString& text, QHostAddress* address, int* prefixLength) {
    const QStringList parts = text.split(QLatin1Char('/'));
    if (parts.size() != 2) return false;
    QHostAddress parsed;
    if (!ParseHostAddress(parts[0], &parsed)) return false;
    static const QRegularExpression number(QStringLiteral("^\\d+$"));  // no sign: "/-0" is no prefix
    if (!number.match(parts[1]).hasMatch()) return false;
    bool ok = false;
    const int prefix = parts[1].toInt(&ok);
    const int maximum = parsed.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128;
    if (!ok || prefix < 0 || prefix > maximum) return false;
    if (address) *address = parsed;
    if (prefixLength) *prefixLength = prefix;
    return true;
}

namespace {

// The parts of an IPv4 wildcard or literal pattern: 1 to 4 dot-separated parts, each a decimal octet
// or "*"; fewer than four only when the last is "*". Empty when the pattern is not of this form.
bool ParseIPv4Wildcard(const QString& pattern, std::vector<int>* octets, bool* openEnded) {
    const QStringList parts = pattern.split(QLatin1Char('.'));
    if (parts.isEmpty() || parts.size() > 4) return false;
    octets->clear();
    for (const QString& part : parts) {
        if (part == QLatin1String("*")) {
            octets->push_back(-1);
            continue;
        }
        if (part.isEmpty() || part.size() > 3) return false;
        for (QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
        }
        const int value = part.toInt();
        if (value > 255) return false;
        octets->push_back(value);
    }
    *openEnded = parts.size() < 4;
    return !*openEnded || octets->back() == -1;
}

}  // namespace

bool MatchIPAddressPattern(const QString& address, const QString& pattern) {
    QHostAddress client;
    if (!ParseHostAddress(address, &client)) return false;

    QHostAddress subnet;
    int prefix = 0;
    if (ParseSubnet(pattern, &subnet, &prefix)) {
        if (client.protocol() != subnet.protocol()) return false;
        return client.isInSubnet(subnet, prefix);
    }

    std::vector<int> octets;
    bool openEnded = false;
    if (ParseIPv4Wildcard(pattern, &octets, &openEnded)) {
        // A dot is a dot: only IPv4 clients, octet by octet.
        if (client.protocol() != QAbstractSocket::IPv4Protocol) return false;
        const quint32 ip = client.toIPv4Address();
        const size_t compared = openEnded ? octets.size() - 1 : octets.size();
        for (size_t i = 0; i < compared; ++i) {
            const int octet = int((ip >> (24 - 8 * i)) & 0xFF);
            if (octets[i] != -1 && octets[i] != octet) return false;
        }
        return true;
    }

    QString expression = pattern;
    if (!expression.startsWith(QLatin1Char('^'))) expression.prepend(QLatin1Char('^'));
    if (!expression.endsWith(QLatin1Char('$'))) expression.append(QLatin1Char('$'));
    const QRegularExpression re(expression);
    return re.isValid() && re.match(address).hasMatch();
}
