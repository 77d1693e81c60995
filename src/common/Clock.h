#pragma once

#include <QDateTime>

#include <chrono>
#include <memory>

namespace korvane {

// Where the program reads the time: steady time for intervals and waits
// (a change of the wall clock neither shortens nor stretches them), wall
// time for what a person reads as a time of day. Any thread may read it.
class Clock
{
public:
    virtual ~Clock() = default;

    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
    virtual QDateTime wallNow() const = 0;
};

// The machine's own clocks.
class SystemClock final : public Clock
{
public:
    std::chrono::steady_clock::time_point steadyNow() const override;
    QDateTime wallNow() const override;
};

// The clock the whole program reads: the system clock unless another has
// been put in (tests move time by hand). Any thread.
std::shared_ptr<const Clock> programClock();
// Puts `clock` in for every later reading; none puts the system clock back.
void setProgramClock(std::shared_ptr<const Clock> clock);

} // namespace korvane
