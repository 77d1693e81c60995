/*
 * Answers a table view straight from the list's shown records, so a cell shows what the list holds
 * at the moment of the call. Only the headers and the profile names are kept here.
 */
#include "HistoryTableModel.h"

#include "ManualHistoryTableModel.h"

namespace korvane {

HistoryTableModel::HistoryTableModel(const HistoryList &list, QStringList headers, QObject *parent)
    : QAbstractTableModel(parent)
    , m_list(list)
    , m_headers(std::move(headers))
{
}

int HistoryTableModel::rowCount(const QModelIndex &parent) const
{
    // Rows have no children: a valid parent means a cell is asked about, and the answer is 0.
    return parent.isValid() ? 0 : int(m_list.shown().size());
}

int HistoryTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : columnCount_;
}

QVariant HistoryTableModel::data(const QModelIndex &index, int role) const
{
    // Checked against the list's present size, as at() must not be given a row past the end.
    if (!index.isValid() || index.row() >= m_list.shown().size())
        return {};
    const HistoryRecord &record = m_list.shown().at(index.row());
    if (role == Qt::ToolTipRole && index.column() == fileColumn)
        return record.filePath;
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case fileColumn:
        return record.filePath;
    case folderColumn:
        return record.folderName;
    case profileColumn:
        // An ID missing from the names yields an empty name, which is passed on with the ID.
        return ManualHistoryTableModel::profileText(record.licenseProfileId,
                                                    m_profileNames.value(record.licenseProfileId));
    case timeColumn:
        return record.time;
    default:
        return {};
    }
}

void HistoryTableModel::setProfileNames(QHash<QString, QString> names)
{
    beginResetModel();
    m_profileNames = std::move(names);
    endResetModel();
}

QVariant HistoryTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // A section beyond the given headers gets no text.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= m_headers.size())
        return {};
    return m_headers.at(section);
}

} // namespace korvane
