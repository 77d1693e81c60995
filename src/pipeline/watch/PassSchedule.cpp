/*
 * Turns a repeating QTimer into look signals, storing the next due time before each lookDue so
 * that slots can read it.
 */
#include "PassSchedule.h"

#include "Clock.h"

#include <QTimer>

namespace korvane {

PassSchedule::PassSchedule(QObject *parent)
    : QObject(parent)
    , m_timer(std::make_unique<QTimer>())
{
    connect(m_timer.get(), &QTimer::timeout, this, &PassSchedule::tick);
}

PassSchedule::~PassSchedule() = default;

void PassSchedule::start(std::chrono::milliseconds interval)
{
    const bool wasRunning = isRunning();
    m_interval = interval;
    m_timer->setInterval(interval);
    m_timer->start();
    m_nextLook = programClock()->steadyNow() + interval;
    // A restart while running emits no second runningChanged(true), but still a lookDue.
    if (!wasRunning)
        Q_EMIT runningChanged(true);
    Q_EMIT lookDue();
}

void PassSchedule::stop()
{
    if (!isRunning())
        return;
    m_timer->stop();
    Q_EMIT runningChanged(false);
}

bool PassSchedule::isRunning() const
{
    return m_timer->isActive();
}

std::optional<std::chrono::steady_clock::time_point> PassSchedule::nextLook() const
{
    if (!isRunning())
        return std::nullopt;
    return m_nextLook;
}

void PassSchedule::tick()
{
    // Counted from now, not from the previous due time: with a 60 s interval, a tick handled at 62
    // s gives 122 s.
    m_nextLook = programClock()->steadyNow() + m_interval;
    Q_EMIT lookDue();
}

} // namespace korvane
