/*
 * Replaces the owned timer and emits timerChanged on every call, even when none replaces none.
 */
#include "TimerHolder.h"

namespace korvane {

TimerHolder::TimerHolder(QObject *parent)
    : QObject(parent)
{
}

TimerHolder::~TimerHolder() = default;

void TimerHolder::setTimer(std::unique_ptr<QTimer> timer)
{
    if (m_timer)
        m_timer->stop();
    m_timer = std::move(timer);
    Q_EMIT timerChanged();
}

} // namespace korvane
