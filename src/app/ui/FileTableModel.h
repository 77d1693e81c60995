#pragma once

#include "FileItem.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <array>

namespace korvane {

// The file table of both encryption screens: one row per FileItem, six
// columns, the last one the reason a failed file gave. The two screens
// differ only in the empty output path cell.
class FileTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum class Variant {
        manual,   // empty output path: "auto_generated" with its tooltip
        automatic // empty output path: "..."
    };
    enum Column { nameColumn, inputPathColumn, outputPathColumn, sizeColumn, statusColumn, reasonColumn, columnTotal };
    enum Role { fileIdRole = Qt::UserRole + 1 };

    FileTableModel(Variant variant, bool isChinese, QObject *parent = nullptr);

    // The width a column starts with; 0 for the columns that share what is
    // left of the table's width (the paths and the reason).
    static int columnWidth(int column);
    static bool stretchesColumn(int column);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    const QList<FileItem> &files() const { return m_files; }
    // Row of the item with `id`, or -1.
    int rowOf(const QUuid &id) const;

    // Takes a new list and applies only the difference: removed and inserted
    // runs of rows, moved rows, changed cells. Rows that stay keep their
    // persistent indexes, so the view keeps their selection and its scroll.
    void setFiles(const QList<FileItem> &files);
    // One item changed in place (its status, say): one row's dataChanged.
    void updateRow(int row, const FileItem &item);

    // What the copy action takes of a row: why it failed, or else its path.
    QString copyText(int row) const;

    // The colour of the rows' background: the status colours are made to
    // keep kReadableContrast against it, plain and selected.
    void setRowBackground(const QColor &background);
    // The status colour a row shows now; invalid for a pending one.
    QColor statusColour(FileStatus status) const;

private:
    QString statusText(FileStatus status) const;
    // A failed row that watching holds back says when it is tried again.
    QString statusText(const FileItem &item) const;
    static QString reasonText(const FileItem &item);
    void rebuildIndex();
    void resetTo(const QList<FileItem> &files);
    bool applyOneRun(const QList<FileItem> &files, qsizetype prefix);
    bool applyOrdered(const QList<FileItem> &files);
    void applyReordered(const QList<FileItem> &files);
    void removeRowsNotIn(const QHash<QUuid, qsizetype> &newRow);
    void applyFieldChanges(const QList<FileItem> &files);

    const Variant m_variant;
    const bool m_isChinese;
    std::array<QString, columnTotal> m_headers;
    std::array<QString, 4> m_statusTexts;
    std::array<QColor, 4> m_statusColours; // by FileStatus
    QString m_placeholder;
    QString m_placeholderTooltip;
    QList<FileItem> m_files;
    QHash<QUuid, int> m_rowById;
};

} // namespace korvane
