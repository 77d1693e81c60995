#pragma once

#include <QTimer>
#include <QWidget>

class QLabel;
class QProgressBar;

namespace korvane {

class BatchProgress;

// Under the manual screen's table: a progress bar and the summary line of
// the running or last batch ("12 of 40 · 1 failed · about 4 min left").
// Hidden until the first batch starts. Only shows `progress`.
class BatchProgressBar : public QWidget
{
    Q_OBJECT
public:
    BatchProgressBar(const BatchProgress &progress, bool isChinese, QWidget *parent = nullptr);

    QString line() const;

public Q_SLOTS:
    void refresh();

private:
    const BatchProgress &m_progress;
    const bool m_isChinese;
    QProgressBar *m_bar;
    QLabel *m_line;
    QTimer m_tick; // the time left moves on between files too
};

} // namespace korvane
