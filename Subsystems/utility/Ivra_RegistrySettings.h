// A read-only settings object over one registry key, in the manner of Qt's native (registry) format:
// a path such as "HKEY_LOCAL_MACHINE\SOFTWARE\Zaltor\Ivra Display", its values by name (without
// regard to case), REG_DWORD as int, REG_SZ as QString, REG_BINARY as the UTF-16 text of its bytes,
// and a QSettings status: NoError also for a key that does not exist, AccessError when the key may
// not be read, FormatError when its stored data is damaged.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <vector>

namespace Ivra::Utility {

class Ivra_RegistrySettings {
public:
    explicit Ivra_RegistrySettings(const QString& keyPath);

    QSettings::Status status() const { return m_status; }
    bool contains(const QString& name) const;
    QVariant value(const QString& name, const QVariant& defaultValue = QVariant()) const;
    QStringList childKeys() const;

private:
    struct Entry {
        QString name;
        QVariant value;
    };
    QSettings::Status m_status = QSettings::NoError;
    std::vector<Entry> m_values;
};

}  // namespace Ivra::Utility
