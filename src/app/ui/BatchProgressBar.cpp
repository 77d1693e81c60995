/*
 * Shows a batch's progress by reading everything afresh from the BatchProgress it refers to, so it
 * keeps no counts of its own. The batch's change signal and a one-second timer both lead to
 * refresh(), which also decides whether that timer runs.
 */
#include "BatchProgressBar.h"

#include "BatchProgress.h"
#include "BatchProgressText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>

namespace korvane {

BatchProgressBar::BatchProgressBar(const BatchProgress &progress, bool isChinese, QWidget *parent)
    : QWidget(parent)
    , m_progress(progress)
    , m_isChinese(isChinese)
    , m_bar(new QProgressBar(this))
    , m_line(new QLabel(this))
{
    setObjectName(QStringLiteral("batchProgress"));
    m_bar->setObjectName(QStringLiteral("batchProgressBar"));
    m_bar->setTextVisible(false);
    m_bar->setFixedWidth(200);
    m_line->setObjectName(QStringLiteral("batchProgressLine"));
    m_line->setTextFormat(Qt::PlainText);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_bar);
    layout->addWidget(m_line, 1);
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, &BatchProgressBar::refresh);
    connect(&m_progress, &BatchProgress::changed, this, &BatchProgressBar::refresh);
    refresh();
}

QString BatchProgressBar::line() const
{
    return m_line->text();
}

void BatchProgressBar::refresh()
{
    setVisible(m_progress.hasStarted());
    // The maximum is at least 1 because QProgressBar takes the range 0 to 0 as "busy" and animates
    // instead of showing a value.
    m_bar->setRange(0, qMax(1, m_progress.total()));
    m_bar->setValue(m_progress.finished());
    m_line->setText(batchProgressLine(m_progress, m_isChinese));
    // A running timer is left alone: start() would begin its second anew, so changes arriving
    // faster than that would keep putting the tick off.
    if (m_progress.isRunning() && !m_tick.isActive())
        m_tick.start();
    else if (!m_progress.isRunning())
        m_tick.stop();
}

} // namespace korvane
