/*
 * Shows the watch status as a label that hides itself and stops its timer when watching ends.
 * State changes and the one-second tick both lead to refresh(), which reads everything anew from
 * the shared state.
 */
#include "WatchStatusLine.h"

#include "AutoEncryptionState.h"
#include "Clock.h"
#include "WatchStatusText.h"

namespace korvane {

WatchStatusLine::WatchStatusLine(const AutoEncryptionState &state, bool isChinese, QWidget *parent)
    : QLabel(parent)
    , m_state(state)
    , m_isChinese(isChinese)
{
    setObjectName(QStringLiteral("watchStatus"));
    setTextFormat(Qt::PlainText);
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, &WatchStatusLine::refresh);
    connect(&m_state, &AutoEncryptionState::statusChanged, this, &WatchStatusLine::refresh);
    refresh();
}

void WatchStatusLine::refresh()
{
    const WatchStatus status = m_state.status();
    setVisible(status.watching);
    if (!status.watching) {
        m_tick.stop();
        return;
    }
    // Starting a running QTimer restarts its interval, so a state change leaves it alone.
    if (!m_tick.isActive())
        m_tick.start();
    setText(watchStatusLine(status, programClock()->steadyNow(), m_isChinese));
}

} // namespace korvane
