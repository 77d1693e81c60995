/*
 * Presents the shown manual records of a HistoryList as a read-only table. No record is copied:
 * row counts and cells are read from the list at each call, so a change to the list has to be
 * enclosed in beginChange and endChange, or views keep outdated rows.
 */
#include "ManualHistoryTableModel.h"

#include <QTextDocument>

namespace korvane {

// Only a reference to the list is kept, so the list must outlive the model.
ManualHistoryTableModel::ManualHistoryTableModel(const HistoryList &list, QStringList headers, QStringList outcomes,
                                                 QObject *parent)
    : QAbstractTableModel(parent)
    , m_list(list)
    , m_headers(std::move(headers))
    , m_outcomes(std::move(outcomes))
{
}

QString ManualHistoryTableModel::profileText(const QString &id, const QString &name)
{
    // "Basic" with ID "p1" gives "Basic (p1)"; an empty name, or the name "p1", gives just "p1".
    // Both values go into one arg call, so a "%2" inside a name is not replaced.
    return name.isEmpty() || name == id ? id : QStringLiteral("%1 (%2)").arg(name, id);
}

void ManualHistoryTableModel::setProfileNames(QHash<QString, QString> names)
{
    beginResetModel();
    m_profileNames = std::move(names);
    endResetModel();
}

int ManualHistoryTableModel::rowCount(const QModelIndex &parent) const
{
    // A table has no child rows, so a valid parent has none.
    return parent.isValid() ? 0 : int(m_list.shownManual().size());
}

int ManualHistoryTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : columnCount_;
}

QVariant ManualHistoryTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_list.shownManual().size())
        return {};
    const ManualBatchRecord &record = m_list.shownManual().at(index.row());
    if (role == Qt::ToolTipRole) {
        // Paths and packager output come from outside: shown as they are.
        const auto plain = [](const QString &text) {
            // Qt would render text that looks like markup, so such text is escaped first; other
            // text passes unchanged.
            return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text) : text;
        };
        switch (index.column()) {
        case fileColumn:
            return plain(record.filePath);
        case outputColumn:
            return plain(record.outputPath);
        case outcomeColumn:
            return record.completed ? QVariant() : QVariant(plain(record.reason));
        default:
            return {};
        }
    }
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case fileColumn:
        return record.filePath;
    case outputColumn:
        return record.outputPath;
    case profileColumn:
        // The name stored with the record wins over the one from setProfileNames. If neither is
        // known, profileText falls back to the ID.
        return profileText(record.licenseProfileId, record.licenseProfileName.isEmpty()
                                                        ? m_profileNames.value(record.licenseProfileId)
                                                        : record.licenseProfileName);
    case timeColumn:
        return record.time;
    case outcomeColumn: {
        const QString outcome = m_outcomes.value(record.completed ? 0 : 1);
        // With the outcomes "Done", "Failed" and ": ", a reason "disk" and "full" on two lines
        // becomes "Failed: disk full". simplified keeps the cell on one line, while the tooltip
        // has the reason unshortened.
        return record.completed || record.reason.isEmpty() ? outcome
                                                           : outcome + m_outcomes.value(2) + record.reason.simplified();
    }
    default:
        return {};
    }
}

QVariant ManualHistoryTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= m_headers.size())
        return {};
    return m_headers.at(section);
}

} // namespace korvane
