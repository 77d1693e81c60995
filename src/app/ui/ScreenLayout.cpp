/*
 * Builds the buttons and the vertical arrangement for a screen with a table. The caller creates
 * the widgets and passes them to layOutScreen(), which puts them in nested layouts owned by the
 * screen. The screen must not have a layout yet.
 */
#include "ScreenLayout.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace korvane {

QPushButton *createScreenButton(QWidget *screen, const QString &objectName, const QString &text, ScreenButtonLook look)
{
    auto *button = new QPushButton(text, screen);
    button->setObjectName(objectName);
    // At least the usual size, wider where the text needs it.
    button->setMinimumWidth(100);
    button->setFixedHeight(30);
    button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    // In a dialog, push buttons are auto-default unless told otherwise, and Return could then
    // press one.
    button->setAutoDefault(false);
    if (look == ScreenButtonLook::prominent) {
        QFont prominent = button->font();
        prominent.setBold(true);
        button->setFont(prominent);
    }
    return button;
}

void layOutScreen(QWidget *screen, const QList<QWidget *> &rows, QWidget *table, const QList<QPushButton *> &buttons,
                  QWidget *underTable)
{
    // A null pointer becomes an empty list, so no null widget reaches the layout.
    layOutScreen(screen, rows, table, buttons, underTable ? QList<QWidget *>{underTable} : QList<QWidget *>{});
}

void layOutScreen(QWidget *screen, const QList<QWidget *> &rows, QWidget *table, const QList<QPushButton *> &buttons,
                  const QList<QWidget *> &underTable)
{
    auto *buttonRow = new QHBoxLayout;
    for (QPushButton *button : buttons)
        buttonRow->addWidget(button);
    buttonRow->addStretch();
    // A box layout has one spacing for all its items, so the table group gets its own: 8 inside
    // it, 16 between the rows outside.
    auto *tableAndButtons = new QVBoxLayout;
    tableAndButtons->setSpacing(8);
    tableAndButtons->addWidget(table, 1);
    for (QWidget *line : underTable)
        tableAndButtons->addWidget(line);
    tableAndButtons->addLayout(buttonRow);
    auto *layout = new QVBoxLayout(screen);
    // The style's left margin serves for all four sides.
    const int margin = screen->style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(16);
    for (QWidget *row : rows)
        layout->addWidget(row);
    layout->addLayout(tableAndButtons, 1);
}

} // namespace korvane
