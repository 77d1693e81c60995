#pragma once

#include "Clock.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <atomic>
#include <chrono>

namespace korvane::testing {

// A clock the test moves by hand, so that two passes are "2 s apart"
// whenever the test says so. Put it in with setProgramClock; both its times
// move together, from a fixed start.
class ManualClock final : public Clock
{
public:
    static QDateTime wallStart() { return QDateTime(QDate(2026, 3, 1), QTime(14, 2, 40)); }

    std::chrono::steady_clock::time_point steadyNow() const override
    {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(kSteadyStartMs + m_elapsedMs.load()));
    }
    QDateTime wallNow() const override { return wallStart().addMSecs(m_elapsedMs.load()); }

    void advance(std::chrono::milliseconds by) { m_elapsedMs += by.count(); }

private:
    static constexpr qint64 kSteadyStartMs = 1000000;
    std::atomic<qint64> m_elapsedMs{0};
};

} // namespace korvane::testing
