/*
 * Sets up a table over the model with at most one selected row and turns selection changes, double
 * clicks and context menu requests into signals, which serveScreen ties to a screen's callbacks. A
 * selection is told to the outside as an item id and turned back into a row through the model's
 * rowOf just before use, because rows can move with each new list. The view holds a plain pointer
 * to the model and does not own it, so the model has to outlive every use here.
 */
#include "FileTableView.h"

#include "FileBrowser.h"
#include "FileTableDelegate.h"
#include "FileTableModel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>

namespace korvane {

FileTableView::FileTableView(FileTableModel *model, QWidget *parent)
    : QTableView(parent)
    , m_model(model)
{
    // Comes before the header and selection set-up below: the sections to size and the selection
    // model to connect to exist only once a model is set.
    setModel(model);
    setItemDelegate(new FileTableDelegate(this));
    // The delegate paints the selected row itself (20 % blue, cell colours
    // kept); the style's own row highlight is turned into nothing.
    QPalette clearHighlight = palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        clearHighlight.setColor(group, QPalette::Highlight, Qt::transparent);
    // Can call changeEvent at once, which uses m_model; that pointer is already set by the
    // initialiser list.
    setPalette(clearHighlight);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideMiddle);
    setCornerButtonEnabled(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);

    QHeaderView *header = horizontalHeader();
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    header->setDefaultAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    // The paths and the reason share what the fixed columns leave, so that
    // the columns fill the table whatever its width.
    for (int column = 0; column < model->columnCount(); ++column) {
        if (FileTableModel::stretchesColumn(column)) {
            header->setSectionResizeMode(column, QHeaderView::Stretch);
        } else {
            header->setSectionResizeMode(column, QHeaderView::Fixed);
            header->resizeSection(column, FileTableModel::columnWidth(column));
        }
    }
    // The narrowest fixed column is 80 wide, so this limit of 40 matters only to the stretched
    // columns, which would otherwise shrink further in a narrow table.
    header->setMinimumSectionSize(40);
    model->setRowBackground(palette().color(QPalette::Active, QPalette::Base));
    QFont headline = font();
    headline.setBold(true);
    // Measured in bold because the model's headerData asks for a bold font: a bold height of 16
    // gives a header of 24.
    header->setFixedHeight(QFontMetrics(headline).height() + 8);

    // Uniform row heights: no per-row measuring, whatever the number of rows.
    QHeaderView *rows = verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(fontMetrics().height() + 4);

    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint &position) {
        const QModelIndex index = indexAt(position);
        if (!index.isValid())
            return;
        // Selecting first sends selectedFileChanged before the menu is requested, so the screen
        // already knows the chosen file when it builds the menu.
        selectRow(index.row());
        Q_EMIT rowMenuRequested(index.row(), viewport()->mapToGlobal(position));
    });
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex &index) {
        selectRow(index.row());
        Q_EMIT rowDoubleClicked(index.row());
    });
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { Q_EMIT selectedFileChanged(selectedFileId()); });
}

std::optional<QUuid> FileTableView::selectedFileId() const
{
    const QModelIndexList rows = selectionModel()->selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    // The selection mode allows one row at most, so the first is the only one.
    return rows.first().data(FileTableModel::fileIdRole).toUuid();
}

void FileTableView::selectFile(const std::optional<QUuid> &id)
{
    const int row = id ? m_model->rowOf(*id) : -1;
    if (row < 0) {
        if (selectionModel()->hasSelection())
            selectionModel()->clearSelection();
        return;
    }
    // Goes through the selection model rather than selectRow, which would also move the current
    // index and could scroll the view; scrolling is left to centreOnFile. A file that is already
    // selected is left as it is.
    if (selectedFileId() != id)
        selectionModel()->select(m_model->index(row, 0),
                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

bool FileTableView::copySelectedRow()
{
    const std::optional<QUuid> id = selectedFileId();
    if (!id)
        return false;
    QGuiApplication::clipboard()->setText(m_model->copyText(m_model->rowOf(*id)));
    return true;
}

void FileTableView::keyPressEvent(QKeyEvent *event)
{
    // The row's copy text, never the current cell's: without a selected row
    // there is nothing to copy.
    if (event == QKeySequence::Copy) {
        copySelectedRow();
        // Accepted even when nothing was copied, so that the key does not go on to a parent
        // widget.
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void FileTableView::changeEvent(QEvent *event)
{
    // A dark palette (or a light one again): the status colours follow it.
    if (event->type() == QEvent::PaletteChange)
        m_model->setRowBackground(palette().color(QPalette::Active, QPalette::Base));
    QTableView::changeEvent(event);
}

void FileTableView::centreOnFile(const QUuid &id)
{
    const int row = m_model->rowOf(id);
    if (row >= 0)
        scrollTo(m_model->index(row, 0), QAbstractItemView::PositionAtCenter);
}

void FileTableView::serveScreen(std::function<void(const QUuid &)> choose, std::function<QMenu *(int row)> rowMenu)
{
    // Each call adds connections and replaces none, so call this once per view: after a second
    // call a double click would open the file twice.
    connect(this, &FileTableView::selectedFileChanged, this,
            [choose = std::move(choose)](const std::optional<QUuid> &id) {
                if (id)
                    choose(*id);
            });
    connect(this, &FileTableView::rowDoubleClicked, this, [this](int row) {
        if (row >= 0 && row < m_model->files().size())
            openWithDefaultApplication(m_model->files().at(row).inputPath);
    });
    connect(this, &FileTableView::rowMenuRequested, this,
            [rowMenu = std::move(rowMenu)](int row, const QPoint &position) {
                QMenu *menu = rowMenu(row);
                // popup returns at once and the menu deletes itself on closing, so rowMenu has to
                // return a new heap-allocated menu each time, never null.
                menu->setAttribute(Qt::WA_DeleteOnClose);
                menu->popup(position);
            });
}

} // namespace korvane
