#include "Subsystems/sessions/rdp/Ivra_IPAddressFilter.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Network.h"
#include "Subsystems/utility/Ivra_RegistrySettings.h"

namespace {
const wchar_t* const kTag = L"Ivra_IPAddressFilter";
}

void Ivra_IPAddressFilter::Reload() {
    Ivra::Utility::Ivra_RegistrySettings policy(QString::fromLatin1(kPolicyKeyPath));
    if (!policy.contains(QString::fromLatin1(kValueName))) {
        m_elements.clear();
        m_listText.clear();
        m_allowAll = true;
        return;
    }
    m_allowAll = false;
    const std::string text = policy.value(QString::fromLatin1(kValueName), QString()).toString().toStdString();
    if (text == m_listText) return;
    m_elements.clear();
    m_listText = text;
    if (text.empty()) {
        log_m(kTag, "IP Address Filter List is empty; all connections will be blocked.");
        return;
    }
    log_m_format(kTag, "IP Address Filter List Updated: %s", text.c_str());
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        std::string element = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        element = QString::fromStdString(element).trimmed().toStdString();
        log_m_format(kTag, "   Parsed IP Address Filter Element: %s", element.c_str());
        m_elements.push_back(element);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

bool Ivra_IPAddressFilter::IsAllowed(const std::wstring& clientAddress) {
    Reload();
    if (m_allowAll) return true;
    if (m_elements.empty()) return false;
    if (m_elements.size() == 1 && (m_elements[0] == "0.0.0.0/0" || m_elements[0] == "0.0.0.0/*")) return true;
    const QString client = QString::fromStdWString(clientAddress);
    const std::string clientUtf8 = client.toStdString();
    for (const std::string& element : m_elements) {
        if (MatchIPAddressPattern(client, QString::fromStdString(element))) {
            log_m_format(kTag, "Accepted client IP address %s because it matched the following range expression: %s",
                         clientUtf8.c_str(), element.c_str());
            return true;
        }
    }
    log_m_format(kTag, "Could not match the client IP address %s to any of the elements in the IP address filter list",
                 clientUtf8.c_str());
    return false;
}
