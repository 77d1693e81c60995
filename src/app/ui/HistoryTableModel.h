#pragma once

#include "HistoryList.h"

#include <QAbstractTableModel>
#include <QHash>

namespace korvane {

// The history dialog's table: a thin adapter over a HistoryList's shown
// records (file, folder, licence profile, time); a licence profile whose
// name the catalogue knows is shown with it. Reset when the list is
// read again or filtered, which changes which rows there are.
class HistoryTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { fileColumn, folderColumn, profileColumn, timeColumn, columnCount_ };

    HistoryTableModel(const HistoryList &list, QStringList headers, QObject *parent = nullptr);

    // Call around every change of the list.
    void beginChange() { beginResetModel(); }
    void endChange() { endResetModel(); }
    // Licence profile names by ID, as the account's catalogue has them.
    void setProfileNames(QHash<QString, QString> names);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    const HistoryList &m_list;
    const QStringList m_headers;
    QHash<QString, QString> m_profileNames;
};

} // namespace korvane
