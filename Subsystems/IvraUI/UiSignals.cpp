#include "Subsystems/IvraUI/UiSignals.h"

#include <QEventLoop>
#include <QListWidgetItem>

namespace {

QString TextOf(const QVariantMap& map, const char* key, const QString& current) {
    const QString text = map.value(QLatin1String(key)).toString();
    return text.isEmpty() ? current : text;
}

}  // namespace

UiSignals::UiSignals() : QObject(nullptr) {
    registerMetaTypes();
}

UiSignals* UiSignals::instance() {
    // Made once, on the first call from whichever thread, and kept for the life of the process.
    static UiSignals* const hub = new UiSignals();
    return hub;
}

void UiSignals::registerMetaTypes() {
    qRegisterMetaType<UiSignals::DeviceDetails>("DeviceDetails");
    qRegisterMetaType<UiSignals::ConnectionStatistics>("ConnectionStatistics");
    qRegisterMetaType<QList<UiSignals::ScreenChoice>>("QList<ScreenChoice>");
    qRegisterMetaType<QList<UiSignals::ScreenChoice>>("QList<UiSignals::ScreenChoice>");
    qRegisterMetaType<UiSignals::ScreenChoice>("ScreenChoice");
    qRegisterMetaType<UiSignals::ConnectWithCodeResult>("ConnectWithCodeResult");
    qRegisterMetaType<UiSignals::ConnectWithCodeDetails>("ConnectWithCodeDetails");
    qRegisterMetaType<UiSignals::ConnectionProperties>("ConnectionProperties");
    qRegisterMetaType<UiSignals::MessageBoxOptions>("MessageBoxOptions");
    // The qualified names, as the signals carry them.
    qRegisterMetaType<UiSignals::DeviceDetails>();
    qRegisterMetaType<QList<UiSignals::DeviceDetails>>();
    qRegisterMetaType<QList<UiSignals::DeviceDetails>>("QList<DeviceDetails>");
    qRegisterMetaType<UiSignals::ConnectionStatistics>();
    qRegisterMetaType<UiSignals::ConnectionProperties>();
    qRegisterMetaType<UiSignals::ConnectWithCodeDetails>();
    qRegisterMetaType<UiSignals::ScreenChoice>();
    qRegisterMetaType<UiSignals::MessageBoxOptions>();
    qRegisterMetaType<UiSignals::ThemeSetting>();
    qRegisterMetaType<UiSignals::RDPServiceLockSetting>();
    qRegisterMetaType<UiSignals::ServerType>();
    qRegisterMetaType<UiSignals::SettingsNames>();
    qRegisterMetaType<UiSignals::FileTransferSetting>();
    qRegisterMetaType<UiSignals::ConnectWithCodeResult>();
}

QVariantMap UiSignals::DeviceDetails::toMap() const {
    QVariantMap map;
    map.insert(QStringLiteral("name"), name);
    map.insert(QStringLiteral("nickname"), nickname);
    map.insert(QStringLiteral("uuid"), uuid);
    map.insert(QStringLiteral("deviceType"), deviceType);
    map.insert(QStringLiteral("os"), os);
    map.insert(QStringLiteral("ipAddress"), ipAddress);
    map.insert(QStringLiteral("color"), color);
    map.insert(QStringLiteral("imageIndex"), imageIndex);
    map.insert(QStringLiteral("connectionType"), static_cast<int>(connectionType));
    return map;
}

void UiSignals::DeviceDetails::fromMap(const QVariantMap& map) {
    name = TextOf(map, "name", name);
    nickname = TextOf(map, "nickname", nickname);
    uuid = TextOf(map, "uuid", uuid);
    deviceType = TextOf(map, "deviceType", deviceType);
    os = TextOf(map, "os", os);
    ipAddress = TextOf(map, "ipAddress", ipAddress);
    color = TextOf(map, "color", color);
    imageIndex = map.value(QStringLiteral("imageIndex")).toInt();
    connectionType = static_cast<ConnectionType>(map.value(QStringLiteral("connectionType")).toInt());
}

QVariantMap UiSignals::ConnectWithCodeDetails::toMap() const {
    QVariantMap map;
    map.insert(QStringLiteral("senderDeviceID"), senderDeviceID);
    map.insert(QStringLiteral("requesterDeviceID"), requesterDeviceID);
    map.insert(QStringLiteral("requesterIdentifier"), requesterIdentifier);
    map.insert(QStringLiteral("senderDeviceType"), senderDeviceType);
    map.insert(QStringLiteral("senderDeviceOS"), senderDeviceOS);
    map.insert(QStringLiteral("attended"), attended);
    map.insert(QStringLiteral("control"), control);
    return map;
}

void UiSignals::ConnectWithCodeDetails::fromMap(const QVariantMap& map) {
    senderDeviceID = TextOf(map, "senderDeviceID", senderDeviceID);
    requesterDeviceID = TextOf(map, "requesterDeviceID", requesterDeviceID);
    requesterIdentifier = TextOf(map, "requesterIdentifier", requesterIdentifier);
    senderDeviceType = TextOf(map, "senderDeviceType", senderDeviceType);
    senderDeviceOS = TextOf(map, "senderDeviceOS", senderDeviceOS);
    attended = map.value(QStringLiteral("attended")).toBool();
    control = map.value(QStringLiteral("control")).toBool();
}

#include "moc_UiSignals.cpp"
