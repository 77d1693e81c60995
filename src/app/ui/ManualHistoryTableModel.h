#pragma once

#include "HistoryList.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QStringList>

namespace korvane {

// The history dialog's table of manual batches: a thin adapter over a
// HistoryList's shown manual records (file, output, licence profile, time,
// outcome; a failed file's reason in the outcome's tooltip). Reset when the
// list is read again or filtered.
class ManualHistoryTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { fileColumn, outputColumn, profileColumn, timeColumn, outcomeColumn, columnCount_ };

    // `headers` by column; `outcomes` the completed and the failed text and
    // what goes between the latter and a failed file's reason.
    ManualHistoryTableModel(const HistoryList &list, QStringList headers, QStringList outcomes,
                            QObject *parent = nullptr);
    // Names for the profiles whose rows were written without one.
    void setProfileNames(QHash<QString, QString> names);

    void beginChange() { beginResetModel(); }
    void endChange() { endResetModel(); }

    // A licence profile as the table shows it: its name and ID where the
    // name is known, else its ID.
    static QString profileText(const QString &id, const QString &name);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    const HistoryList &m_list;
    const QStringList m_headers;
    const QStringList m_outcomes;
    QHash<QString, QString> m_profileNames;
};

} // namespace korvane
