#pragma once

#include <QList>
#include <QStyledItemDelegate>

namespace korvane {

// Draws the cells of `pathColumns` with their paths cut by elidePath (the
// file and its sub-folder stay in view), every other cell as usual.
class PathCellDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    PathCellDelegate(QList<int> pathColumns, QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // Paints `option` (made for `index`) with its text cut to the text rect.
    static void paintPath(QPainter *painter, QStyleOptionViewItem option);

private:
    const QList<int> m_pathColumns;
};

} // namespace korvane
