/*
 * Paints path columns with text shortened by elidePath() and leaves the other columns to the base
 * class. For a path column, paint() fills a copy of the option from the model and hands it to
 * paintPath(), which needs no index.
 */
#include "PathCellDelegate.h"

#include "PathElision.h"

#include <QApplication>

namespace korvane {

PathCellDelegate::PathCellDelegate(QList<int> pathColumns, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_pathColumns(std::move(pathColumns))
{
}

void PathCellDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    if (!m_pathColumns.contains(index.column())) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem cell(option);
    initStyleOption(&cell, index);
    paintPath(painter, cell);
}

void PathCellDelegate::paintPath(QPainter *painter, QStyleOptionViewItem option)
{
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &option, widget);
    // The style's own text margin, taken off here as the style takes it off.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    // The margin comes off both sides: a text rect of 200 pixels and a margin of 3 leave 194 for
    // the path.
    option.text = elidePath(option.text, option.fontMetrics, textRect.width() - 2 * margin);
    style->drawControl(QStyle::CE_ItemViewItem, &option, painter, widget);
}

} // namespace korvane
