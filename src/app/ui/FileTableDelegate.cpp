#include "FileTableDelegate.h"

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
    QStyledItemDelegate::paint(painter, plain, index);
}

} // namespace korvane
