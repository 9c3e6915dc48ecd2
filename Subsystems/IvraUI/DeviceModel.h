// The device lists of the devices page: the account's devices and the wireless companion devices, each a
// list model of Device objects merged from the complete lists the controller sends.
//
// GUI thread only.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "Subsystems/IvraUI/IvraQmlProperty.h"
#include "Subsystems/IvraUI/UiSignals.h"

// One device as QML shows it, and the record it was last filled from, which travels with a connection
// request.
class Device : public QObject {
    Q_OBJECT
    IVRA_QML_PROPERTY_NOARG(QString, name, Name)
    IVRA_QML_PROPERTY_NOARG(QString, nickname, Nickname)
    IVRA_QML_PROPERTY_NOARG(QString, description, Description)
    IVRA_QML_PROPERTY_NOARG(QString, os, Os)
    IVRA_QML_PROPERTY_NOARG(QString, uuid, Uuid)
    IVRA_QML_PROPERTY_NOARG(QString, type, Type)
    IVRA_QML_PROPERTY_NOARG(QString, ipAddress, IpAddress)
    IVRA_QML_PROPERTY_NOARG(int, imageIndex, ImageIndex)
    IVRA_QML_PROPERTY_NOARG(QString, imageColor, ImageColor)
    IVRA_QML_PROPERTY_NOARG(bool, hasFileTransfer, HasFileTransfer)
    IVRA_QML_PROPERTY_NOARG(bool, hasKMS, HasKMS)

public:
    explicit Device(QObject* parent = nullptr);

    void setFromDetails(const UiSignals::DeviceDetails& details);
    UiSignals::DeviceDetails details() const { return m_details; }

private:
    UiSignals::DeviceDetails m_details;
};

class DeviceModel : public QAbstractListModel {
    Q_OBJECT

public:
    explicit DeviceModel(QObject* parent = nullptr);
    ~DeviceModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int indexOfUuid(const QString& uuid) const;
    Device* deviceForUuid(const QString& uuid) const;
    // Makes the rows equal to the list: unchanged devices keep their rows, a changed device gets a new
    // object in its row, new devices are appended (their labels go into newNames), missing ones removed.
    void updateDevices(const QList<UiSignals::DeviceDetails>& devices, QStringList& newNames);
    static bool deviceDiffers(const Device* device, const UiSignals::DeviceDetails& details);

private:
    QList<Device*> m_devices;
};
