#include "Subsystems/IvraUI/ScreenChoiceModel.h"

namespace {
constexpr int kImageUrlRole = Qt::UserRole + 1;      // 257
constexpr int kDisplayIdRole = Qt::UserRole + 2;     // 258
constexpr int kConnectionIdRole = Qt::UserRole + 3;  // 259
}  // namespace

ScreenChoiceModel::ScreenChoiceModel(QObject* parent) : QAbstractListModel(parent) {}

int ScreenChoiceModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_rows.size(); }

QVariant ScreenChoiceModel::data(const QModelIndex& index, int role) const {
    const int row = index.row();
    if (row < 0 || row >= m_rows.size()) return QVariant();
    const ScreenChoice& choice = m_rows.at(row);
    switch (role) {
    case kImageUrlRole: return choice.imageURL;
    case kDisplayIdRole: return choice.displayID;
    case kConnectionIdRole: return choice.connectionID;
    default: return QVariant();
    }
}

QHash<int, QByteArray> ScreenChoiceModel::roleNames() const {
    return {{kImageUrlRole, "imageURL"}, {kDisplayIdRole, "displayID"}, {kConnectionIdRole, "connectionID"}};
}

int ScreenChoiceModel::rowOf(int displayID) const {
    for (int row = 0; row < m_rows.size(); ++row) {
        if (m_rows.at(row).displayID == displayID) return row;
    }
    return -1;
}

int ScreenChoiceModel::displayIdAt(int row) const {
    return row >= 0 && row < m_rows.size() ? m_rows.at(row).displayID : -1;
}

void ScreenChoiceModel::addScreens(const QList<UiSignals::ScreenChoice>& screens, const QString& connectionID) {
    if (screens.isEmpty()) return;
    const int first = m_rows.size();
    beginInsertRows(QModelIndex(), first, first + screens.size() - 1);
    for (const UiSignals::ScreenChoice& screen : screens) m_rows.append({screen.imageURL, screen.displayID, connectionID});
    endInsertRows();
}

void ScreenChoiceModel::removeScreen(int displayID) {
    const int row = rowOf(displayID);
    if (row < 0) return;
    beginRemoveRows(QModelIndex(), row, row);
    m_rows.removeAt(row);
    endRemoveRows();
}

void ScreenChoiceModel::updateScreen(int displayID, const QString& imageURL, const QString& connectionID) {
    const int row = rowOf(displayID);
    if (row < 0) return;
    const QModelIndex at = index(row, 0);
    if (m_rows[row].imageURL != imageURL) {
        m_rows[row].imageURL = imageURL;
        emit dataChanged(at, at, {kImageUrlRole});
    }
    if (m_rows[row].connectionID != connectionID) {
        m_rows[row].connectionID = connectionID;
        emit dataChanged(at, at, {kConnectionIdRole});
    }
}

void ScreenChoiceModel::clear() {
    beginResetModel();
    m_rows.clear();
    endResetModel();
}
