// The live connections as QML sees them: three record objects per connection (what kind of connection it
// is, its statistics texts, its display settings) and three list models that own them, find them by
// connection id, and add, merge and remove them. Also the grouping of device ids for display.
//
// GUI thread only.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "Subsystems/IvraUI/IvraQmlProperty.h"
#include "Subsystems/IvraUI/UiSignals.h"

// The device id without blanks, grouped in threes from the right ("1234567890" -> "1 234 567 890").
QString formatDeviceId(const QString& deviceId);

// What kind of connection one connection is and what the user may switch.
class ConnectionProperties : public QObject {
    Q_OBJECT
    IVRA_QML_PROPERTY(QString, name, Name)
    IVRA_QML_PROPERTY(UiSignals::ConnectionType, connectionType, ConnectionType)
    IVRA_QML_PROPERTY(UiSignals::ClientType, clientType, ClientType)
    IVRA_QML_PROPERTY(bool, isHost, IsHost)
    IVRA_QML_PROPERTY(bool, isMirrored, IsMirrored)
    IVRA_QML_PROPERTY(bool, isExtended, IsExtended)
    IVRA_QML_PROPERTY(bool, isFitToScreen, IsFitToScreen)
    IVRA_QML_PROPERTY(bool, fitScreenCapable, FitScreenCapable)
    IVRA_QML_PROPERTY(bool, isKMS, IsKMS)
    IVRA_QML_PROPERTY(bool, isConnectWithCode, IsConnectWithCode)
    IVRA_QML_PROPERTY(bool, isFileTransferOnly, IsFileTransferOnly)
    IVRA_QML_PROPERTY(bool, isFileTransferEnabled, IsFileTransferEnabled)
    IVRA_QML_PROPERTY(bool, fileTransferDisabledByRemoteDevice, FileTransferDisabledByRemoteDevice)
    IVRA_QML_PROPERTY(QString, connectionID, ConnectionID)
    IVRA_QML_PROPERTY(bool, showScreenSelection, ShowScreenSelection)
    IVRA_QML_PROPERTY(int, currentlySelectedDisplay, CurrentlySelectedDisplay)
    IVRA_QML_PROPERTY(bool, multipleDisplays, MultipleDisplays)

public:
    explicit ConnectionProperties(QObject* parent = nullptr, const QVariantMap& data = QVariantMap());

signals:
    void propertyChanged();

public slots:
    QVariantMap toData() const;
    void fromData(const QVariantMap& data);

private slots:
    void onShowScreenSelectionChanged(bool enabled);
};

// Display texts about one connection's transport and performance.
class ConnectionStatistics : public QObject {
    Q_OBJECT
    IVRA_QML_PROPERTY(UiSignals::SenderType, connectionType, ConnectionType)
    IVRA_QML_PROPERTY(QString, connectionMode, ConnectionMode)
    IVRA_QML_PROPERTY(QString, clientType, ClientType)
    IVRA_QML_PROPERTY(QString, encoder, Encoder)
    IVRA_QML_PROPERTY(QString, encodeTime, EncodeTime)
    IVRA_QML_PROPERTY(QString, currentLatency, CurrentLatency)
    IVRA_QML_PROPERTY(QString, averageLatency, AverageLatency)
    IVRA_QML_PROPERTY(QString, encryptionType, EncryptionType)
    IVRA_QML_PROPERTY(QString, connectionID, ConnectionID)
    IVRA_QML_PROPERTY(QString, averageFrameTime, AverageFrameTime)
    IVRA_QML_PROPERTY(QString, medianFrameTime, MedianFrameTime)

public:
    explicit ConnectionStatistics(QObject* parent = nullptr, const QVariantMap& data = QVariantMap());

signals:
    void propertyChanged();

public slots:
    QVariantMap toData() const;
    void fromData(const QVariantMap& data);
};

// The stream choices offered and selected for one connection.
class ConnectionDisplaySettings : public QObject {
    Q_OBJECT
    IVRA_QML_PROPERTY(QString, connectionID, ConnectionID)
    IVRA_QML_PROPERTY(QStringList, displayResolutionOptions, DisplayResolutionOptions)
    IVRA_QML_PROPERTY(QStringList, displayScalingOptions, DisplayScalingOptions)
    IVRA_QML_PROPERTY(int, frameRateIndex, FrameRateIndex)
    IVRA_QML_PROPERTY(int, displayPerformanceIndex, DisplayPerformanceIndex)
    IVRA_QML_PROPERTY(int, resolutionIndex, ResolutionIndex)
    IVRA_QML_PROPERTY(int, scalingIndex, ScalingIndex)
    IVRA_QML_PROPERTY(bool, showMonitorOrientationAnimationButton, ShowMonitorOrientationAnimationButton)
    IVRA_QML_PROPERTY(int, kmsDirectionIndex, KmsDirectionIndex)

public:
    explicit ConnectionDisplaySettings(QObject* parent = nullptr, const QVariantMap& data = QVariantMap());

signals:
    void propertyChanged();

public slots:
    QVariantMap toData() const;
    void fromData(const QVariantMap& data);
};

// The common part of the three models: an ordered list of owned items, each with a connectionID
// property, whose rows QML reads through roles named after the items' properties.
class ConnectionListModel : public QAbstractListModel {
    Q_OBJECT

public:
    ~ConnectionListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int indexOfConnection(const QString& connectionID) const;
    // Removes and deletes the item of one row; nothing for a row out of range.
    void removeItem(int row);

public slots:
    // The row of the item whose propertyChanged fired reports a change.
    void updateModel();

protected:
    struct Role {
        int role;
        const char* roleName;
        const char* propertyName;  // null: computed by roleValue
    };
    using IdOf = QString (*)(const QObject* item);
    ConnectionListModel(QObject* parent, QList<Role> roles, IdOf idOf);
    virtual QVariant computedRoleValue(QObject* item, int role) const;
    QObject* itemAt(int row) const { return m_items.value(row); }
    // Adds or merges one item; newRowFirst puts a new row at the top instead of the end.
    // Returns true when the model took the item.
    bool addOrMerge(QObject* item, const QString& connectionID, bool newRowFirst);

private:
    QList<Role> m_roles;
    IdOf m_idOf;
    QList<QObject*> m_items;
};

class ConnectionPropertiesModel : public ConnectionListModel {
public:
    explicit ConnectionPropertiesModel(QObject* parent = nullptr);
    // A new connection becomes row 0; an item for a connection that has a row is merged into that row's
    // object and stays the caller's. True when the model took the item.
    bool addItem(ConnectionProperties* item);
    ConnectionProperties* itemForConnection(const QString& connectionID) const;

protected:
    QVariant computedRoleValue(QObject* item, int role) const override;
};

class ConnectionStatisticsModel : public ConnectionListModel {
public:
    explicit ConnectionStatisticsModel(QObject* parent = nullptr);
    // A new connection is appended; otherwise as ConnectionPropertiesModel::addItem.
    bool addItem(ConnectionStatistics* item);
    ConnectionStatistics* itemForConnection(const QString& connectionID) const;
};

class ConnectionDisplaySettingsModel : public ConnectionListModel {
public:
    explicit ConnectionDisplaySettingsModel(QObject* parent = nullptr);
    bool addItem(ConnectionDisplaySettings* item);
    ConnectionDisplaySettings* itemForConnection(const QString& connectionID) const;
};
