#include "EventLookTrigger.h"

#include "Clock.h"
#include "FolderEvents.h"

#include <QSocketNotifier>
#include <QTimer>

namespace korvane {

EventLookTrigger::EventLookTrigger(QObject *parent)
    : QObject(parent)
    , m_timer(std::make_unique<QTimer>())
{
    m_timer->setSingleShot(true);
    // A look on time decides how soon a closed file is encrypted.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer.get(), &QTimer::timeout, this, &EventLookTrigger::timerDue);
}

EventLookTrigger::~EventLookTrigger() = default;

void EventLookTrigger::start(std::shared_ptr<FolderEvents> events)
{
    stop();
    m_events = std::move(events);
    if (!m_events || m_events->descriptor() < 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(m_events->descriptor(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &EventLookTrigger::readEvents);
}

void EventLookTrigger::stop()
{
    // The notifier goes before the descriptor it watches can be closed.
    m_notifier.reset();
    m_events.reset();
    m_timer->stop();
    m_looksDue.clear();
}

void EventLookTrigger::lookAgainAt(std::chrono::steady_clock::time_point at)
{
    if (!m_events)
        return;
    m_looksDue.insert(at);
    armTimer();
}

void EventLookTrigger::readEvents()
{
    if (m_events && m_events->readEvents())
        Q_EMIT lookWanted();
}

void EventLookTrigger::armTimer()
{
    if (m_looksDue.empty()) {
        m_timer->stop();
        return;
    }
    const auto wait = *m_looksDue.begin() - programClock()->steadyNow();
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wait);
    m_timer->start(std::max<std::chrono::milliseconds>(waitMs, std::chrono::milliseconds(0)));
}

void EventLookTrigger::timerDue()
{
    // The earliest is due: the timer waited for it, also where a test holds
    // the program clock still. So is any other whose time has come.
    if (m_looksDue.empty())
        return;
    m_looksDue.erase(m_looksDue.begin());
    const auto now = programClock()->steadyNow();
    while (!m_looksDue.empty() && *m_looksDue.begin() <= now)
        m_looksDue.erase(m_looksDue.begin());
    armTimer();
    Q_EMIT lookWanted();
}

} // namespace korvane
