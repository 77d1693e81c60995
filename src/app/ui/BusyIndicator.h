#pragma once

#include <QTimer>
#include <QWidget>

namespace korvane {

// A small indeterminate progress indicator (a ring of fading dots) that
// turns while it is visible.
class BusyIndicator : public QWidget
{
    Q_OBJECT
public:
    explicit BusyIndicator(int diameter = 16, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    bool isSpinning() const { return m_timer.isActive(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    const int m_diameter;
    int m_step = 0;
    QTimer m_timer;
};

} // namespace korvane
