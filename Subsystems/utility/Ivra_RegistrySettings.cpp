#include "Subsystems/utility/Ivra_RegistrySettings.h"

#include "Platform/registry/registry.h"
#include "Subsystems/utility/Ivra_Registry.h"

namespace Ivra::Utility {

namespace reg = Platform::registry;

namespace {

// Text values carry Qt's markers: "@Invalid()" is no value and a leading "@@" is one "@".
QVariant TextToVariant(const QString& text) {
    if (text == QLatin1String("@Invalid()")) return QVariant();
    if (text.startsWith(QLatin1String("@@"))) return QVariant(text.mid(1));
    return QVariant(text);
}

QVariant ToVariant(const reg::Value& v) {
    switch (v.type) {
        case reg::kTypeDword:
            if (v.data.size() == 4) {
                return QVariant(int(uint32_t(v.data[0]) | (uint32_t(v.data[1]) << 8) | (uint32_t(v.data[2]) << 16) |
                                    (uint32_t(v.data[3]) << 24)));
            }
            return QVariant();
        case reg::kTypeString:
        case reg::kTypeBinary:
        default: {
            const std::wstring text = Ivra_Registry::RegDataToString(v.data);
            return TextToVariant(QString::fromStdWString(text));
        }
    }
}

bool ParsePath(const QString& path, reg::Root* root, std::wstring* subKey) {
    const int slash = path.indexOf(QLatin1Char('\\'));
    const QString head = (slash < 0 ? path : path.left(slash)).toUpper();
    const QString rest = slash < 0 ? QString() : path.mid(slash + 1);
    if (head == QLatin1String("HKEY_LOCAL_MACHINE") || head == QLatin1String("HKLM")) {
        *root = reg::Root::LocalMachine;
    } else if (head == QLatin1String("HKEY_CURRENT_USER") || head == QLatin1String("HKCU")) {
        *root = reg::Root::CurrentUser;
    } else if (head == QLatin1String("HKEY_USERS") || head == QLatin1String("HKU")) {
        *root = reg::Root::Users;
    } else {
        return false;
    }
    *subKey = rest.toStdWString();
    return true;
}

}  // namespace

Ivra_RegistrySettings::Ivra_RegistrySettings(const QString& keyPath) {
    reg::Root root;
    std::wstring subKey;
    if (!ParsePath(keyPath, &root, &subKey)) {
        m_status = QSettings::AccessError;
        return;
    }
    reg::Key key;
    long status = key.Open(root, subKey, reg::Access::Read);
    if (status == reg::kFileNotFound) return;  // no key: no values, no error
    std::vector<reg::Value> values;
    if (status == reg::kSuccess) status = key.Values(&values);
    if (status == reg::kBadDatabase) {
        m_status = QSettings::FormatError;
        return;
    }
    if (status != reg::kSuccess) {
        m_status = QSettings::AccessError;
        return;
    }
    for (const reg::Value& v : values) m_values.push_back({QString::fromStdWString(v.name), ToVariant(v)});
}

bool Ivra_RegistrySettings::contains(const QString& name) const {
    for (const Entry& e : m_values) {
        if (e.name.compare(name, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

QVariant Ivra_RegistrySettings::value(const QString& name, const QVariant& defaultValue) const {
    for (const Entry& e : m_values) {
        if (e.name.compare(name, Qt::CaseInsensitive) == 0) return e.value;
    }
    return defaultValue;
}

QStringList Ivra_RegistrySettings::childKeys() const {
    QStringList out;
    for (const Entry& e : m_values) out << e.name;
    return out;
}

}  // namespace Ivra::Utility
