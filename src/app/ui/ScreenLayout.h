#pragma once

#include <QList>
#include <QString>

class QPushButton;
class QWidget;

namespace korvane {

// The frame the two encryption screens share: the buttons under the file
// table and where everything goes.

// How a button under the file table looks: prominent (bold) is for the button
// that starts the work.
enum class ScreenButtonLook { plain, prominent };

// A button for the row under the file table, a child of `screen`: 100 × 30
// and never the default button.
QPushButton *createScreenButton(QWidget *screen, const QString &objectName, const QString &text = {},
                                ScreenButtonLook look = ScreenButtonLook::plain);

// Lays `screen` out: `rows` stacked 16 apart inside the style's margins, then
// `table` taking the spare height, `underTable` (if any) right below it, and
// `buttons` 8 below that, from the left.
void layOutScreen(QWidget *screen, const QList<QWidget *> &rows, QWidget *table, const QList<QPushButton *> &buttons,
                  QWidget *underTable = nullptr);
// The same with several lines right below the table, in that order.
void layOutScreen(QWidget *screen, const QList<QWidget *> &rows, QWidget *table, const QList<QPushButton *> &buttons,
                  const QList<QWidget *> &underTable);

} // namespace korvane
