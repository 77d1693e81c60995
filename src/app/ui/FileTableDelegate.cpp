#include "FileTableDelegate.h"

#include "FileTableModel.h"
#include "PathElision.h"

#include <QApplication>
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
    initStyleOption(&plain, index);
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &plain, widget);
    // The style's own text margin, taken off here as the style takes it off.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    plain.text = elidePath(plain.text, plain.fontMetrics, textRect.width() - 2 * margin);
    style->drawControl(QStyle::CE_ItemViewItem, &plain, painter, widget);
}

} // namespace korvane
