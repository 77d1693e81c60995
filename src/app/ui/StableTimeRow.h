#pragma once

#include <QWidget>

class QLabel;
class QSpinBox;

namespace korvane {

// "Stable for N s": how many seconds a file's size must stay the same before
// automatic mode encrypts it. Shows a value and says when the user changes it.
class StableTimeRow : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kLongestSeconds = 86400;

    StableTimeRow(const QString &label, const QString &suffix, QWidget *parent = nullptr);

    int seconds() const;
    void setSeconds(int seconds);

Q_SIGNALS:
    void secondsChosen(int seconds);

private:
    QLabel *m_label;
    QSpinBox *m_spin;
};

} // namespace korvane
