#pragma once

#include <QWidget>

class QLabel;
class QSpinBox;

namespace korvane {

// A label and a spin box for a whole number from `least` to `most`, the label
// as wide as those of the rows above it: automatic mode's stable time, manual
// mode's files at once. Shows a value and says when the user changes it.
class NumberRow : public QWidget
{
    Q_OBJECT
public:
    // `spinBoxName`: the spin box's object name.
    NumberRow(const QString &spinBoxName, const QString &label, int least, int most, QWidget *parent = nullptr);

    void setSuffix(const QString &suffix);
    int value() const;
    // Shows `value` without valueChosen.
    void setValue(int value);

Q_SIGNALS:
    void valueChosen(int value);

private:
    QLabel *m_label;
    QSpinBox *m_spin;
};

} // namespace korvane
