#include "WatchStatusLine.h"

#include "AutoEncryptionState.h"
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
    connect(&m_state, &AutoEncryptionState::watchTallyChanged, this, &WatchStatusLine::refresh);
    connect(&m_state, &AutoEncryptionState::watchingChanged, this, &WatchStatusLine::refresh);
    refresh();
}

void WatchStatusLine::refresh()
{
    const bool watching = m_state.isWatching();
    setVisible(watching);
    if (!watching) {
        m_tick.stop();
        return;
    }
    if (!m_tick.isActive())
        m_tick.start();
    setText(watchStatusLine(m_state.watchTally(), m_state.timeUntilNextLook(), m_state.isProcessing(), m_isChinese));
}

} // namespace korvane
