#include "Subsystems/IvraUI/DeviceModel.h"

#include <QSet>

namespace {

enum Role {
    NameRole = Qt::UserRole + 1,  // 257
    NicknameRole,
    OsRole,
    UuidRole,
    TypeRole,
    DescriptionRole,
    IpAddressRole,
    ImageIndexRole,
    ImageColorRole,
    HasFileTransferRole,
    HasKMSRole,  // 267
};

}  // namespace

Device::Device(QObject* parent) : QObject(parent) {
    m_name = QStringLiteral("Device Name");
    m_os = QStringLiteral("Windows 11");
    m_type = QStringLiteral("morva");
    m_imageColor = QStringLiteral("#6bb1e3");
    m_hasFileTransfer = true;
    m_hasKMS = true;
}

void Device::setFromDetails(const UiSignals::DeviceDetails& details) {
    setName(details.name);
    setNickname(details.nickname);
    setDescription(details.deviceType + QLatin1Char(' ') + details.os);
    setOs(details.os);
    setUuid(details.uuid);
    const QString kind = details.deviceType.toLower();
    if (kind.contains(QLatin1String("windows")))
        setType(QStringLiteral("windows"));
    else if (kind.contains(QLatin1String("mac")))
        setType(QStringLiteral("mac"));
    else
        setType(QStringLiteral("morva"));
    setIpAddress(details.ipAddress);
    setImageIndex(details.imageIndex);
    setImageColor(details.color);
    setHasFileTransfer(details.supportsFileTranfer);
    setHasKMS(details.supportsKMS);
    m_details = details;
}

DeviceModel::DeviceModel(QObject* parent) : QAbstractListModel(parent) {}

DeviceModel::~DeviceModel() { qDeleteAll(m_devices); }

int DeviceModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_devices.size(); }

QVariant DeviceModel::data(const QModelIndex& index, int role) const {
    const int row = index.row();
    if (row < 0 || row >= m_devices.size()) return QVariant();
    const Device* d = m_devices.at(row);
    switch (role) {
    case NameRole: return d->name();
    case NicknameRole: return d->nickname();
    case OsRole: return d->os();
    case UuidRole: return d->uuid();
    case TypeRole: return d->type();
    case DescriptionRole: return d->description();
    case IpAddressRole: return d->ipAddress();
    case ImageIndexRole: return d->imageIndex();
    case ImageColorRole: return d->imageColor();
    case HasFileTransferRole: return d->hasFileTransfer();
    case HasKMSRole: return d->hasKMS();
    default: return QVariant();
    }
}

QHash<int, QByteArray> DeviceModel::roleNames() const {
    return {
        {NameRole, "name"},
        {NicknameRole, "nickname"},
        {OsRole, "os"},
        {UuidRole, "uuid"},
        {TypeRole, "type"},
        {DescriptionRole, "description"},
        {IpAddressRole, "ipAddress"},
        {ImageIndexRole, "imageIndex"},
        {ImageColorRole, "imageColor"},
        {HasFileTransferRole, "hasFileTransfer"},
        {HasKMSRole, "hasKMS"},
    };
}

int DeviceModel::indexOfUuid(const QString& uuid) const {
    for (int row = 0; row < m_devices.size(); ++row) {
        if (m_devices.at(row)->uuid() == uuid) return row;
    }
    return -1;
}

Device* DeviceModel::deviceForUuid(const QString& uuid) const {
    const int row = indexOfUuid(uuid);
    return row < 0 ? nullptr : m_devices.at(row);
}

bool DeviceModel::deviceDiffers(const Device* device, const UiSignals::DeviceDetails& details) {
    return device->name() != details.name || device->nickname() != details.nickname || device->os() != details.os ||
           device->ipAddress() != details.ipAddress || device->imageIndex() != details.imageIndex ||
           device->imageColor() != details.color || device->hasFileTransfer() != details.supportsFileTranfer ||
           device->details().supportsKMS != details.supportsKMS;
}

void DeviceModel::updateDevices(const QList<UiSignals::DeviceDetails>& devices, QStringList& newNames) {
    newNames.clear();
    QSet<QString> seen;
    for (const UiSignals::DeviceDetails& details : devices) {
        seen.insert(details.uuid);
        const int row = indexOfUuid(details.uuid);
        if (row < 0) {
            newNames.append(details.nickname.isEmpty() ? details.name : details.nickname);
            auto* device = new Device();
            device->setFromDetails(details);
            const int end = m_devices.size();
            beginInsertRows(QModelIndex(), end, end);
            m_devices.append(device);
            endInsertRows();
        } else if (deviceDiffers(m_devices.at(row), details)) {
            auto* device = new Device();
            device->setFromDetails(details);
            beginRemoveRows(QModelIndex(), row, row);
            m_devices.takeAt(row)->deleteLater();
            endRemoveRows();
            beginInsertRows(QModelIndex(), row, row);
            m_devices.insert(row, device);
            endInsertRows();
        }
    }
    for (int row = m_devices.size() - 1; row >= 0; --row) {
        if (seen.contains(m_devices.at(row)->uuid())) continue;
        beginRemoveRows(QModelIndex(), row, row);
        m_devices.takeAt(row)->deleteLater();
        endRemoveRows();
    }
}
