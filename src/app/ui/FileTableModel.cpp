#include "FileTableModel.h"

#include "ByteCountFormat.h"
#include "ColourContrast.h"
#include "FileTableDelegate.h"
#include "Localization.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QSet>
#include <QTextDocument>

namespace korvane {

namespace {

// Beyond this many inserted or removed runs a publish is applied as a reset:
// moving a long list once per run would cost more than redrawing it.
constexpr int kMaxStructuralRuns = 256;

const QColor kPlaceholderColour(0x8e, 0x8e, 0x93);
// The hues of the statuses; each is made lighter or darker as the rows need.
const QColor kProcessingColour(0x00, 0x6a, 0xdc);
const QColor kCompletedColour(0x1e, 0x8e, 0x3e);
const QColor kFailedColour(0xd7, 0x26, 0x26);

bool shownDifferently(const FileItem &a, const FileItem &b)
{
    return a.status != b.status || a.size != b.size || a.outputPath != b.outputPath || a.name != b.name
           || a.inputPath != b.inputPath || a.errorMessage != b.errorMessage || a.nextTryAt != b.nextTryAt;
}

bool sameItem(const FileItem &a, const FileItem &b)
{
    return !shownDifferently(a, b) && a.inputURL == b.inputURL && a.outputURL == b.outputURL;
}

// A tooltip shows text that looks like markup as rich text: names and
// packager output come from outside and are shown as they are.
QString plainTooltip(const QString &text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text) : text;
}

} // namespace

FileTableModel::FileTableModel(Variant variant, bool isChinese, QObject *parent)
    : QAbstractTableModel(parent)
    , m_variant(variant)
    , m_isChinese(isChinese)
{
    // The language of a screen never changes, so the fixed texts are looked
    // up once instead of at every paint.
    const auto text = [isChinese](const char *key) { return localized(QString::fromLatin1(key), isChinese); };
    m_headers = {text("file_name"), text("input_path"), text("output_path"),
                 text("file_size"), text("status"),     text("failure_reason")};
    m_statusTexts = {text("STATUS_PENDING"), text("STATUS_PROCESSING"), text("STATUS_COMPLETED"),
                     text("STATUS_FAILED")};
    if (variant == Variant::manual) {
        m_placeholder = text("auto_generated");
        m_placeholderTooltip = text("tooltip_auto_generate");
    } else {
        m_placeholder = m_placeholderTooltip = QStringLiteral("...");
    }
    setRowBackground(QGuiApplication::palette().color(QPalette::Active, QPalette::Base));
}

int FileTableModel::columnWidth(int column)
{
    static constexpr std::array<int, columnTotal> widths = {180, 0, 0, 80, 120, 0};
    return column >= 0 && column < columnTotal ? widths[column] : 0;
}

bool FileTableModel::stretchesColumn(int column)
{
    return column == inputPathColumn || column == outputPathColumn || column == reasonColumn;
}

void FileTableModel::setRowBackground(const QColor &background)
{
    const QList<QColor> rows = {background, blended(background, FileTableDelegate::selectionColour())};
    const std::array<QColor, 4> colours = {QColor(), readableColour(kProcessingColour, rows),
                                           readableColour(kCompletedColour, rows), readableColour(kFailedColour, rows)};
    if (colours == m_statusColours)
        return;
    m_statusColours = colours;
    if (!m_files.isEmpty())
        Q_EMIT dataChanged(index(0, statusColumn), index(int(m_files.size() - 1), statusColumn), {Qt::ForegroundRole});
}

QColor FileTableModel::statusColour(FileStatus status) const
{
    const int i = int(status);
    return i >= 0 && i < int(m_statusColours.size()) ? m_statusColours[i] : QColor();
}

QString FileTableModel::reasonText(const FileItem &item)
{
    // One line in the cell; the tooltip and the copy action have it whole.
    return item.status == FileStatus::failed ? item.errorMessage.simplified() : QString();
}

QString FileTableModel::copyText(int row) const
{
    if (row < 0 || row >= m_files.size())
        return QString();
    const FileItem &item = m_files.at(row);
    return item.status == FileStatus::failed && !item.errorMessage.isEmpty() ? item.errorMessage : item.inputPath;
}

int FileTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_files.size());
}

int FileTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : columnTotal;
}

QString FileTableModel::statusText(FileStatus status) const
{
    const int i = int(status);
    return i >= 0 && i < int(m_statusTexts.size()) ? m_statusTexts[i] : QString();
}

QString FileTableModel::statusText(const FileItem &item) const
{
    if (item.status != FileStatus::failed || !item.nextTryAt)
        return statusText(item.status);
    return localized(QStringLiteral("failed_next_try"), m_isChinese)
        .arg(item.nextTryAt->toLocalTime().toString(QStringLiteral("HH:mm")));
}

QVariant FileTableModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const FileItem &item = m_files.at(index.row());
    const int column = index.column();
    const bool placeholder = column == outputPathColumn && item.outputPath.isEmpty();

    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case nameColumn:
            return item.name;
        case inputPathColumn:
            return item.inputPath;
        case outputPathColumn:
            return placeholder ? m_placeholder : item.outputPath;
        case sizeColumn:
            return formatByteCount(item.size);
        case statusColumn:
            return statusText(item);
        case reasonColumn:
            return reasonText(item);
        }
        break;
    case Qt::ToolTipRole:
        switch (column) {
        case nameColumn:
            return plainTooltip(item.name);
        case inputPathColumn:
            return plainTooltip(item.inputPath);
        case outputPathColumn:
            return placeholder ? m_placeholderTooltip : plainTooltip(item.outputPath);
        case statusColumn:
        case reasonColumn:
            // The reason whole, over as many lines as it has.
            if (item.status == FileStatus::failed && !item.errorMessage.isEmpty())
                return plainTooltip(item.errorMessage);
            break;
        }
        break;
    case Qt::ForegroundRole:
        if (placeholder)
            return QBrush(kPlaceholderColour);
        if (column == statusColumn && item.status != FileStatus::pending)
            return QBrush(statusColour(item.status));
        break;
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeading | Qt::AlignVCenter));
    case fileIdRole:
        return item.id;
    }
    return {};
}

QVariant FileTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= columnTotal)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (role) {
    case Qt::DisplayRole:
        return m_headers[section];
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeading | Qt::AlignVCenter));
    case Qt::FontRole: {
        QFont font;
        font.setBold(true);
        return font;
    }
    }
    return {};
}

Qt::ItemFlags FileTableModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

int FileTableModel::rowOf(const QUuid &id) const
{
    if (m_rowById.size() != m_files.size())
        const_cast<FileTableModel *>(this)->rebuildIndex();
    return m_rowById.value(id, -1);
}

void FileTableModel::rebuildIndex()
{
    m_rowById.clear();
    m_rowById.reserve(m_files.size());
    for (int row = 0; row < m_files.size(); ++row)
        m_rowById.insert(m_files.at(row).id, row);
}

void FileTableModel::updateRow(int row, const FileItem &item)
{
    if (row < 0 || row >= m_files.size())
        return;
    const bool sameId = m_files.at(row).id == item.id;
    m_files[row] = item;
    if (!sameId)
        m_rowById.clear(); // rebuilt on the next look-up
    Q_EMIT dataChanged(index(row, 0), index(row, columnTotal - 1));
}

void FileTableModel::resetTo(const QList<FileItem> &files)
{
    beginResetModel();
    m_files = files;
    m_rowById.clear();
    endResetModel();
}

void FileTableModel::setFiles(const QList<FileItem> &files)
{
    const qsizetype oldCount = m_files.size();

    // The usual publishes need no hashing: the same rows with some cells
    // changed, or the same rows followed by new ones.
    qsizetype prefix = 0;
    const qsizetype common = qMin(oldCount, files.size());
    while (prefix < common && m_files.at(prefix).id == files.at(prefix).id)
        ++prefix;
    if (prefix == oldCount) {
        applyFieldChanges(files);
        if (files.size() > oldCount) {
            beginInsertRows({}, int(oldCount), int(files.size() - 1));
            m_files.append(files.mid(oldCount));
            m_rowById.clear();
            endInsertRows();
        }
        return;
    }
    if (files.isEmpty()) {
        beginRemoveRows({}, 0, int(oldCount - 1));
        m_files.clear();
        m_rowById.clear();
        endRemoveRows();
        return;
    }
    if (applyOneRun(files, prefix))
        return;
    if (!applyOrdered(files))
        applyReordered(files);
}

// One run of rows gone or one run added between rows that match at both
// ends (a sub-folder's files gone or found): a single removal or insertion,
// without hashing the whole list. False (nothing changed) otherwise.
bool FileTableModel::applyOneRun(const QList<FileItem> &files, qsizetype prefix)
{
    const qsizetype oldCount = m_files.size();
    const qsizetype newCount = files.size();
    const qsizetype most = qMin(oldCount, newCount) - prefix;
    qsizetype suffix = 0;
    while (suffix < most && m_files.at(oldCount - 1 - suffix).id == files.at(newCount - 1 - suffix).id)
        ++suffix;
    if (prefix + suffix == newCount) {
        beginRemoveRows({}, int(prefix), int(oldCount - suffix - 1));
        m_files.remove(prefix, oldCount - newCount);
        m_rowById.clear();
        endRemoveRows();
    } else if (prefix + suffix == oldCount) {
        beginInsertRows({}, int(prefix), int(newCount - suffix - 1));
        m_files.insert(prefix, newCount - oldCount, FileItem());
        for (qsizetype i = prefix; i < newCount - suffix; ++i)
            m_files[i] = files.at(i);
        m_rowById.clear();
        endInsertRows();
    } else {
        return false;
    }
    applyFieldChanges(files);
    return true;
}

// Removes the rows whose items are gone and inserts the new ones, when the
// rows that stay keep their order. False (nothing changed) when they do not.
bool FileTableModel::applyOrdered(const QList<FileItem> &files)
{
    QHash<QUuid, qsizetype> newRow;
    newRow.reserve(files.size());
    for (qsizetype i = 0; i < files.size(); ++i)
        newRow.insert(files.at(i).id, i);
    if (newRow.size() != files.size()) { // repeated ids: rows cannot be told apart
        resetTo(files);
        return true;
    }

    int runs = 0;
    bool inRemovedRun = false;
    bool ordered = true;
    qsizetype previous = -1;
    QList<bool> kept(files.size(), false);
    for (const FileItem &item : std::as_const(m_files)) {
        const auto it = newRow.constFind(item.id);
        const bool removed = it == newRow.constEnd();
        runs += removed && !inRemovedRun;
        inRemovedRun = removed;
        if (removed)
            continue;
        ordered = ordered && *it > previous;
        previous = *it;
        kept[*it] = true;
    }
    bool inInsertedRun = false;
    for (const bool k : std::as_const(kept)) {
        runs += !k && !inInsertedRun;
        inInsertedRun = !k;
    }
    if (runs > kMaxStructuralRuns) {
        resetTo(files);
        return true;
    }
    if (!ordered)
        return false;

    removeRowsNotIn(newRow);
    // The rows left are now in the new list's order: insert the runs between them.
    qsizetype row = 0;
    for (qsizetype i = 0; i < files.size();) {
        if (row < m_files.size() && m_files.at(row).id == files.at(i).id) {
            ++row;
            ++i;
            continue;
        }
        const qsizetype start = i;
        while (i < files.size() && !kept.at(i))
            ++i;
        if (i == start) { // cannot happen with ordered rows; never insert an empty run
            resetTo(files);
            return true;
        }
        static const FileItem blank;
        beginInsertRows({}, int(row), int(row + (i - start) - 1));
        m_files.insert(row, i - start, blank);
        for (qsizetype k = start; k < i; ++k)
            m_files[row + (k - start)] = files.at(k);
        endInsertRows();
        row += i - start;
    }
    m_rowById.clear();
    applyFieldChanges(files);
    return true;
}

// Removes each run of rows whose item is not in `newRow`, from the end, so
// that the rows still to look at keep their numbers.
void FileTableModel::removeRowsNotIn(const QHash<QUuid, qsizetype> &newRow)
{
    for (qsizetype row = m_files.size() - 1; row >= 0;) {
        if (newRow.contains(m_files.at(row).id)) {
            --row;
            continue;
        }
        qsizetype first = row;
        while (first > 0 && !newRow.contains(m_files.at(first - 1).id))
            --first;
        beginRemoveRows({}, int(first), int(row));
        m_files.remove(first, row - first + 1);
        m_rowById.clear();
        endRemoveRows();
        row = first - 1;
    }
}

// Rows moved: new items are appended first, then the rows are put in the new
// order with their persistent indexes following them.
void FileTableModel::applyReordered(const QList<FileItem> &files)
{
    QHash<QUuid, qsizetype> newRow;
    newRow.reserve(files.size());
    for (qsizetype i = 0; i < files.size(); ++i)
        newRow.insert(files.at(i).id, i);

    removeRowsNotIn(newRow);
    QSet<QUuid> present;
    for (const FileItem &item : std::as_const(m_files))
        present.insert(item.id);
    QList<FileItem> added;
    for (const FileItem &item : files) {
        if (!present.contains(item.id))
            added.append(item);
    }
    if (!added.isEmpty()) {
        beginInsertRows({}, int(m_files.size()), int(m_files.size() + added.size() - 1));
        m_files.append(added);
        endInsertRows();
    }

    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex &index : from)
        to.append(this->index(int(newRow.value(m_files.at(index.row()).id)), index.column()));
    m_files = files;
    m_rowById.clear();
    changePersistentIndexList(from, to);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// Rows 0..n-1 hold the items of files[0..n-1] (same ids): copies what
// changed and reports each run of changed rows once.
void FileTableModel::applyFieldChanges(const QList<FileItem> &files)
{
    const qsizetype n = qMin(m_files.size(), files.size());
    qsizetype runStart = -1;
    for (qsizetype row = 0; row <= n; ++row) {
        bool changed = false;
        if (row < n && !sameItem(m_files.at(row), files.at(row))) {
            changed = shownDifferently(m_files.at(row), files.at(row));
            m_files[row] = files.at(row);
        }
        if (changed && runStart < 0)
            runStart = row;
        if (!changed && runStart >= 0) {
            Q_EMIT dataChanged(index(int(runStart), 0), index(int(row - 1), columnTotal - 1));
            runStart = -1;
        }
    }
}

} // namespace korvane
