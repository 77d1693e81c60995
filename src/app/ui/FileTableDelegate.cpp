/*
 * Fills the selection colour behind a selected cell, then draws the cell from a copy of the option
 * without the selected and focus states: path columns through PathCellDelegate::paintPath, others
 * through the base class.
 */
#include "FileTableDelegate.h"

#include "FileTableModel.h"
#include "PathCellDelegate.h"

#include <QPainter>

namespace korvane {

QColor FileTableDelegate::selectionColour()
{
    return QColor(0x00, 0x7a, 0xff, 51); // blue at 20 % opacity
}

void FileTableDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem plain(option);
    if (option.state & QStyle::State_Selected) {
        painter->fillRect(option.rect, selectionColour());
        plain.state &= ~QStyle::State_Selected;
    }
    plain.state &= ~QStyle::State_HasFocus;
    const int column = index.column();
    if (column != FileTableModel::inputPathColumn && column != FileTableModel::outputPathColumn) {
        QStyledItemDelegate::paint(painter, plain, index);
        return;
    }
    // paintPath gets no index, so the cell's text must be in the option beforehand.
    initStyleOption(&plain, index);
    PathCellDelegate::paintPath(painter, plain);
}

} // namespace korvane
