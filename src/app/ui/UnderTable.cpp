/*
 * Searches a parent widget's layout tree depth first for the box that directly holds a table, then
 * inserts another widget at the index after the table's.
 */
#include "UnderTable.h"

#include <QBoxLayout>
#include <QWidget>

namespace korvane {

namespace {

QBoxLayout *boxHolding(QLayout *layout, QWidget *widget)
{
    if (!layout)
        return nullptr;
    if (auto *box = qobject_cast<QBoxLayout *>(layout); box && box->indexOf(widget) >= 0)
        return box;
    for (int i = 0; i < layout->count(); ++i) {
        // Widget and spacer items give a null layout here, which ends the recursion.
        if (QBoxLayout *found = boxHolding(layout->itemAt(i)->layout(), widget))
            return found;
    }
    return nullptr;
}

} // namespace

bool placeUnderTable(QWidget *table, QWidget *widget)
{
    QBoxLayout *box = table->parentWidget() ? boxHolding(table->parentWidget()->layout(), table) : nullptr;
    if (!box)
        return false;
    box->insertWidget(box->indexOf(table) + 1, widget);
    return true;
}

} // namespace korvane
