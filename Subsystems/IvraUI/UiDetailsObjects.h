// QObject mirrors of two hub records for QML: a device's details and the parties of a connect-with-code
// request, each readable as properties and convertible to and from the record's map form.
#pragma once

#include <QObject>
#include <QVariantMap>

#include "Subsystems/IvraUI/UiSignals.h"

class DeviceDetails : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QString nickname READ nickname NOTIFY changed)
    Q_PROPERTY(QString uuid READ uuid NOTIFY changed)
    Q_PROPERTY(QString deviceType READ deviceType NOTIFY changed)
    Q_PROPERTY(QString os READ os NOTIFY changed)
    Q_PROPERTY(QString ipAddress READ ipAddress NOTIFY changed)
    Q_PROPERTY(QString color READ color NOTIFY changed)
    Q_PROPERTY(int imageIndex READ imageIndex NOTIFY changed)
    Q_PROPERTY(int connectionType READ connectionType NOTIFY changed)

public:
    explicit DeviceDetails(QObject* parent = nullptr) : QObject(parent) {}

    QString name() const { return m_record.name; }
    QString nickname() const { return m_record.nickname; }
    QString uuid() const { return m_record.uuid; }
    QString deviceType() const { return m_record.deviceType; }
    QString os() const { return m_record.os; }
    QString ipAddress() const { return m_record.ipAddress; }
    QString color() const { return m_record.color; }
    int imageIndex() const { return m_record.imageIndex; }
    int connectionType() const { return m_record.connectionType; }
    const UiSignals::DeviceDetails& record() const { return m_record; }

    Q_INVOKABLE QVariantMap toData() const { return m_record.toMap(); }
    Q_INVOKABLE void fromData(const QVariantMap& data) {
        m_record.fromMap(data);
        emit changed();
    }

signals:
    void changed();

private:
    UiSignals::DeviceDetails m_record;
};

class ConnectWithCodeDetails : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString senderDeviceID READ senderDeviceID NOTIFY changed)
    Q_PROPERTY(QString requesterDeviceID READ requesterDeviceID NOTIFY changed)
    Q_PROPERTY(QString requesterIdentifier READ requesterIdentifier NOTIFY changed)
    Q_PROPERTY(QString senderDeviceType READ senderDeviceType NOTIFY changed)
    Q_PROPERTY(QString senderDeviceOS READ senderDeviceOS NOTIFY changed)
    Q_PROPERTY(bool attended READ attended NOTIFY changed)
    Q_PROPERTY(bool control READ control NOTIFY changed)

public:
    explicit ConnectWithCodeDetails(QObject* parent = nullptr) : QObject(parent) {}

    QString senderDeviceID() const { return m_record.senderDeviceID; }
    QString requesterDeviceID() const { return m_record.requesterDeviceID; }
    QString requesterIdentifier() const { return m_record.requesterIdentifier; }
    QString senderDeviceType() const { return m_record.senderDeviceType; }
    QString senderDeviceOS() const { return m_record.senderDeviceOS; }
    bool attended() const { return m_record.attended; }
    bool control() const { return m_record.control; }
    const UiSignals::ConnectWithCodeDetails& record() const { return m_record; }

    Q_INVOKABLE QVariantMap toData() const { return m_record.toMap(); }
    Q_INVOKABLE void fromData(const QVariantMap& data) {
        m_record.fromMap(data);
        emit changed();
    }

signals:
    void changed();

private:
    UiSignals::ConnectWithCodeDetails m_record;
};
