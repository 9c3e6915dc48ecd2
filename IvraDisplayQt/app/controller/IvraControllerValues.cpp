#include "IvraDisplayQt/app/controller/IvraControllerValues.h"
#include "IvraDisplayQt/app/controller/IvraControllerPorts.h"

#include <QUrl>

namespace IvraController {

bool ParseBool(const QVariant& v, bool defaultValue) {
    if (!v.isValid() || v.isNull()) return defaultValue;
    if (v.type() == QVariant::Bool) return v.toBool();
    const QString t = v.toString().trimmed().toLower();
    if (t == QLatin1String("true")) return true;
    if (t == QLatin1String("false")) return false;
    bool ok = false;
    const qlonglong n = t.toLongLong(&ok);
    return ok ? n != 0 : defaultValue;
}

int ParseIntInRange(const QVariant& v, int lowest, int highest, int defaultValue) {
    if (!v.isValid() || v.isNull()) return defaultValue;
    bool ok = false;
    const qlonglong n = v.toString().trimmed().toLongLong(&ok);
    if (!ok || n < lowest || n > highest) return defaultValue;
    return static_cast<int>(n);
}

bool ReadBool(IvraSettingsStore& s, const QString& key, bool defaultValue, IvraSettingsStore::StoreId store) {
    return ParseBool(s.value(store, key, QVariant()), defaultValue);
}

int ReadIntInRange(IvraSettingsStore& s, const QString& key, int lowest, int highest, int defaultValue,
                   IvraSettingsStore::StoreId store) {
    return ParseIntInRange(s.value(store, key, QVariant()), lowest, highest, defaultValue);
}

int FrameRateIndexFromText(const QString& text) {
    const QString t = text.trimmed();
    if (t == QLatin1String("120")) return 0;
    if (t == QLatin1String("60")) return 1;
    return 2;
}

int FrameRateForIndex(int index) { return index == 0 ? 120 : index == 1 ? 60 : 30; }

QString DeviceGroup(const QString& name) {
    return QString::fromLatin1(QUrl::toPercentEncoding(name, QByteArray(" -_.#@:()"), QByteArray("/\\%")));
}

QString PlainText(const QString& text) {
    QString out;
    out.reserve(qMin(text.size(), 256));
    for (const QChar c : text) {
        if (out.size() >= 256) break;
        const QChar::Category cat = c.category();
        if (cat == QChar::Other_Control || cat == QChar::Other_Format || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            continue;
        out.append(c);
    }
    return out;
}

}  // namespace IvraController
