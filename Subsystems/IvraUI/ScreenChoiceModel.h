// The screens of a remote computer that a viewer may mirror, one row per offered display, each carrying the
// connection it belongs to. GUI thread only.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>

#include "Subsystems/IvraUI/UiSignals.h"

class ScreenChoiceModel : public QAbstractListModel {
    Q_OBJECT

public:
    explicit ScreenChoiceModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void addScreens(const QList<UiSignals::ScreenChoice>& screens, const QString& connectionID);
    // The first row with that display id.
    void removeScreen(int displayID);
    void updateScreen(int displayID, const QString& imageURL, const QString& connectionID);
    // Every row in one reset.
    void clear();
    // The display id of a row, or -1.
    int displayIdAt(int row) const;

private:
    struct ScreenChoice {
        QString imageURL;
        int displayID = 0;
        QString connectionID;
    };
    int rowOf(int displayID) const;

    QList<ScreenChoice> m_rows;
};
