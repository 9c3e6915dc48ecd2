#include "Subsystems/IvraUI/ConnectionModels.h"

#include <QMetaProperty>

namespace {

// Every property of the object's own class as a map entry; enums travel as int.
QVariantMap PropertiesToMap(const QObject* object) {
    QVariantMap map;
    const QMetaObject* meta = object->metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        QVariant value = property.read(object);
        if (property.isEnumType()) value = value.toInt();
        map.insert(QString::fromLatin1(property.name()), value);
    }
    return map;
}

QString Text(const QVariantMap& data, const char* key) { return data.value(QLatin1String(key)).toString(); }
bool Flag(const QVariantMap& data, const char* key) { return data.value(QLatin1String(key)).toBool(); }
int Number(const QVariantMap& data, const char* key) { return data.value(QLatin1String(key)).toInt(); }

// Connects every change signal of the object's own class to its propertyChanged, but those named.
void ForwardChangeSignals(QObject* object, const QList<QByteArray>& except) {
    const QMetaObject* meta = object->metaObject();
    const int target = meta->indexOfSignal("propertyChanged()");
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (!property.hasNotifySignal() || except.contains(property.name())) continue;
        QMetaObject::connect(object, property.notifySignalIndex(), object, target);
    }
}

}  // namespace

QString formatDeviceId(const QString& deviceId) {
    QString text = deviceId;
    text.remove(QLatin1Char(' '));
    int counter = 1;
    for (int position = text.size() - 1; position >= 1; --position, ++counter) {
        if (counter % 3 == 0) text.insert(position, QLatin1Char(' '));
    }
    return text;
}

// ConnectionProperties ------------------------------------------------------------------------------------

ConnectionProperties::ConnectionProperties(QObject* parent, const QVariantMap& data) : QObject(parent) {
    fromData(data);
    ForwardChangeSignals(this, {});
    connect(this, &ConnectionProperties::showScreenSelectionChanged, this,
            &ConnectionProperties::onShowScreenSelectionChanged);
}

QVariantMap ConnectionProperties::toData() const { return PropertiesToMap(this); }

void ConnectionProperties::fromData(const QVariantMap& data) {
    const QString newName = Text(data, "name");
    if (!newName.isEmpty()) setName(newName);
    setIsHost(Flag(data, "isHost"));
    setIsMirrored(Flag(data, "isMirrored"));
    setIsExtended(Flag(data, "isExtended"));
    setIsFitToScreen(Flag(data, "isFitToScreen"));
    setFitScreenCapable(Flag(data, "fitScreenCapable"));
    setIsKMS(Flag(data, "isKMS"));
    setIsConnectWithCode(Flag(data, "isConnectWithCode"));
    setIsFileTransferOnly(Flag(data, "isFileTransferOnly"));
    setIsFileTransferEnabled(Flag(data, "isFileTransferEnabled"));
    setFileTransferDisabledByRemoteDevice(Flag(data, "fileTransferDisabledByRemoteDevice"));
    setConnectionType(static_cast<UiSignals::ConnectionType>(Number(data, "connectionType")));
    setClientType(static_cast<UiSignals::ClientType>(Number(data, "clientType")));
    setConnectionID(Text(data, "connectionID"));
    setShowScreenSelection(Flag(data, "showScreenSelection"));
    setCurrentlySelectedDisplay(Number(data, "currentlySelectedDisplay"));
    setMultipleDisplays(Flag(data, "multipleDisplays"));
}

void ConnectionProperties::onShowScreenSelectionChanged(bool enabled) {
    // A connection that once offered a choice of screens keeps offering one.
    if (enabled) setMultipleDisplays(true);
}

// ConnectionStatistics ------------------------------------------------------------------------------------

ConnectionStatistics::ConnectionStatistics(QObject* parent, const QVariantMap& data) : QObject(parent) {
    fromData(data);
    ForwardChangeSignals(this, {"connectionID"});
}

QVariantMap ConnectionStatistics::toData() const { return PropertiesToMap(this); }

void ConnectionStatistics::fromData(const QVariantMap& data) {
    // Texts arrive as finished display strings; an empty one keeps the last.
    const auto take = [&data](const char* key, void (ConnectionStatistics::*setter)(const QString&),
                              ConnectionStatistics* self) {
        const QString text = Text(data, key);
        if (!text.isEmpty()) (self->*setter)(text);
    };
    take("connectionMode", &ConnectionStatistics::setConnectionMode, this);
    take("clientType", &ConnectionStatistics::setClientType, this);
    take("encoder", &ConnectionStatistics::setEncoder, this);
    take("encodeTime", &ConnectionStatistics::setEncodeTime, this);
    take("currentLatency", &ConnectionStatistics::setCurrentLatency, this);
    take("averageLatency", &ConnectionStatistics::setAverageLatency, this);
    take("encryptionType", &ConnectionStatistics::setEncryptionType, this);
    take("averageFrameTime", &ConnectionStatistics::setAverageFrameTime, this);
    take("medianFrameTime", &ConnectionStatistics::setMedianFrameTime, this);
    setConnectionType(static_cast<UiSignals::SenderType>(Number(data, "connectionType")));
    setConnectionID(Text(data, "connectionID"));
}

// ConnectionDisplaySettings -------------------------------------------------------------------------------

ConnectionDisplaySettings::ConnectionDisplaySettings(QObject* parent, const QVariantMap& data) : QObject(parent) {
    fromData(data);
    ForwardChangeSignals(this, {"connectionID"});
}

QVariantMap ConnectionDisplaySettings::toData() const { return PropertiesToMap(this); }

void ConnectionDisplaySettings::fromData(const QVariantMap& data) {
    setConnectionID(Text(data, "connectionID"));
    setDisplayResolutionOptions(data.value(QStringLiteral("displayResolutionOptions")).toStringList());
    setDisplayScalingOptions(data.value(QStringLiteral("displayScalingOptions")).toStringList());
    setFrameRateIndex(Number(data, "frameRateIndex"));
    setDisplayPerformanceIndex(Number(data, "displayPerformanceIndex"));
    setResolutionIndex(Number(data, "resolutionIndex"));
    setScalingIndex(Number(data, "scalingIndex"));
    setShowMonitorOrientationAnimationButton(Flag(data, "showMonitorOrientationAnimationButton"));
    setKmsDirectionIndex(Number(data, "kmsDirectionIndex"));
}

// ConnectionListModel -------------------------------------------------------------------------------------

ConnectionListModel::ConnectionListModel(QObject* parent, QList<Role> roles, IdOf idOf)
    : QAbstractListModel(parent), m_roles(std::move(roles)), m_idOf(idOf) {}

ConnectionListModel::~ConnectionListModel() { qDeleteAll(m_items); }

int ConnectionListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_items.size(); }

QVariant ConnectionListModel::data(const QModelIndex& index, int role) const {
    const int row = index.row();
    if (row < 0 || row >= m_items.size()) return QVariant();
    QObject* item = m_items.at(row);
    for (const Role& r : m_roles) {
        if (r.role != role) continue;
        if (!r.propertyName) return computedRoleValue(item, role);
        const QMetaProperty property =
            item->metaObject()->property(item->metaObject()->indexOfProperty(r.propertyName));
        QVariant value = property.read(item);
        if (property.isEnumType()) value = value.toInt();
        return value;
    }
    return QVariant();
}

QHash<int, QByteArray> ConnectionListModel::roleNames() const {
    QHash<int, QByteArray> names;
    for (const Role& r : m_roles) names.insert(r.role, r.roleName);
    return names;
}

QVariant ConnectionListModel::computedRoleValue(QObject*, int) const { return QVariant(); }

int ConnectionListModel::indexOfConnection(const QString& connectionID) const {
    for (int row = 0; row < m_items.size(); ++row) {
        if (m_idOf(m_items.at(row)) == connectionID) return row;
    }
    return -1;
}

void ConnectionListModel::removeItem(int row) {
    if (row < 0 || row >= m_items.size()) return;
    beginRemoveRows(QModelIndex(), row, row);
    QObject* item = m_items.takeAt(row);
    item->disconnect(this);
    // Deleted once the current work is done: a caller up the stack may still be reading it.
    item->deleteLater();
    endRemoveRows();
}

void ConnectionListModel::updateModel() {
    const int row = m_items.indexOf(sender());
    if (row < 0) return;
    const QModelIndex at = index(row, 0);
    emit dataChanged(at, at, {});
}

bool ConnectionListModel::addOrMerge(QObject* item, const QString& connectionID, bool newRowFirst) {
    if (!item) return false;
    const int existing = indexOfConnection(connectionID);
    if (existing >= 0) {
        QObject* kept = m_items.at(existing);
        if (kept == item) return true;  // already this row's own object
        QVariantMap values;
        QMetaObject::invokeMethod(item, "toData", Qt::DirectConnection, Q_RETURN_ARG(QVariantMap, values));
        QMetaObject::invokeMethod(kept, "fromData", Qt::DirectConnection, Q_ARG(QVariantMap, values));
        return false;
    }
    const int row = newRowFirst ? 0 : m_items.size();
    beginInsertRows(QModelIndex(), row, row);
    m_items.insert(row, item);
    connect(item, SIGNAL(propertyChanged()), this, SLOT(updateModel()));
    endInsertRows();
    return true;
}

// The three models ----------------------------------------------------------------------------------------

ConnectionPropertiesModel::ConnectionPropertiesModel(QObject* parent)
    : ConnectionListModel(parent, {
                                      {257, "name", "name"},
                                      {258, "connectionType", "connectionType"},
                                      {259, "isHost", "isHost"},
                                      {260, "isMirrored", "isMirrored"},
                                      {261, "isExtended", "isExtended"},
                                      {262, "isFitToScreen", "isFitToScreen"},
                                      {263, "FitScreenCapable", "fitScreenCapable"},
                                      {264, "isConnectWithCode", "isConnectWithCode"},
                                      {265, "isFileTransferOnly", "isFileTransferOnly"},
                                      {266, "isFileTransferEnabled", "isFileTransferEnabled"},
                                      {267, "fileTransferDisabledByRemoteDevice", "fileTransferDisabledByRemoteDevice"},
                                      {268, "connectionID", "connectionID"},
                                      {269, "isUSB", nullptr},
                                      {270, "isKMS", "isKMS"},
                                      {271, "clientType", "clientType"},
                                      {272, "showScreenSelection", "showScreenSelection"},
                                  },
                          [](const QObject* item) { return static_cast<const ConnectionProperties*>(item)->connectionID(); }) {}

QVariant ConnectionPropertiesModel::computedRoleValue(QObject* item, int role) const {
    if (role != 269) return QVariant();
    return static_cast<ConnectionProperties*>(item)->connectionType() == UiSignals::ConnectionTypeUSB;
}

bool ConnectionPropertiesModel::addItem(ConnectionProperties* item) {
    return item && addOrMerge(item, item->connectionID(), true);
}

ConnectionProperties* ConnectionPropertiesModel::itemForConnection(const QString& connectionID) const {
    return static_cast<ConnectionProperties*>(itemAt(indexOfConnection(connectionID)));
}

ConnectionStatisticsModel::ConnectionStatisticsModel(QObject* parent)
    : ConnectionListModel(parent, {
                                      {257, "connectionType", "connectionType"},
                                      {258, "connectionMode", "connectionMode"},
                                      {259, "clientType", "clientType"},
                                      {260, "encoder", "encoder"},
                                      {261, "encodeTime", "encodeTime"},
                                      {262, "currentLatency", "currentLatency"},
                                      {263, "averageLatency", "averageLatency"},
                                      {264, "encryptionType", "encryptionType"},
                                      {265, "averageFrameTime", "averageFrameTime"},
                                      {266, "medianFrameTime", "medianFrameTime"},
                                  },
                          [](const QObject* item) { return static_cast<const ConnectionStatistics*>(item)->connectionID(); }) {}

bool ConnectionStatisticsModel::addItem(ConnectionStatistics* item) {
    return item && addOrMerge(item, item->connectionID(), false);
}

ConnectionStatistics* ConnectionStatisticsModel::itemForConnection(const QString& connectionID) const {
    return static_cast<ConnectionStatistics*>(itemAt(indexOfConnection(connectionID)));
}

ConnectionDisplaySettingsModel::ConnectionDisplaySettingsModel(QObject* parent)
    : ConnectionListModel(parent, {
                                      {257, "displayResolutionOptions", "displayResolutionOptions"},
                                      {258, "displayScalingOptions", "displayScalingOptions"},
                                      {259, "frameRateIndex", "frameRateIndex"},
                                      {260, "displayPerformanceIndex", "displayPerformanceIndex"},
                                      {261, "resolutionIndex", "resolutionIndex"},
                                      {262, "scalingIndex", "scalingIndex"},
                                      {263, "showMonitorOrientationAnimationButton",
                                       "showMonitorOrientationAnimationButton"},
                                      {264, "kmsDirectionIndex", "kmsDirectionIndex"},
                                  },
                          [](const QObject* item) {
                              return static_cast<const ConnectionDisplaySettings*>(item)->connectionID();
                          }) {}

bool ConnectionDisplaySettingsModel::addItem(ConnectionDisplaySettings* item) {
    return item && addOrMerge(item, item->connectionID(), false);
}

ConnectionDisplaySettings* ConnectionDisplaySettingsModel::itemForConnection(const QString& connectionID) const {
    return static_cast<ConnectionDisplaySettings*>(itemAt(indexOfConnection(connectionID)));
}
