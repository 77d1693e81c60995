#pragma once

#include <QStyledItemDelegate>

namespace korvane {

// Paints a selected row with a 20 % blue background and keeps the cells' own
// text colours (the status colours stay readable on the selected row). Path
// cells too long for their column are cut from the front, so that the file
// and its sub-folder stay in view (elidePath).
class FileTableDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static QColor selectionColour();

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

} // namespace korvane
