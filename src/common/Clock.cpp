/*
 * Keeps the program's one current clock behind a mutex. Readers get their own shared pointer, so a
 * clock that is replaced lives on until its last reader lets go.
 */
#include "Clock.h"

#include <mutex>

namespace korvane {

namespace {

// Read from worker threads while a test may put another clock in.
std::mutex &clockMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Returns the shared slot itself, not a copy, so callers hold clockMutex() while they use it.
std::shared_ptr<const Clock> &currentClock()
{
    static std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

} // namespace

std::chrono::steady_clock::time_point SystemClock::steadyNow() const
{
    return std::chrono::steady_clock::now();
}

QDateTime SystemClock::wallNow() const
{
    return QDateTime::currentDateTime();
}

std::shared_ptr<const Clock> programClock()
{
    std::lock_guard lock(clockMutex());
    return currentClock();
}

void setProgramClock(std::shared_ptr<const Clock> clock)
{
    if (!clock)
        clock = std::make_shared<SystemClock>();
    std::lock_guard lock(clockMutex());
    currentClock() = std::move(clock);
}

} // namespace korvane
