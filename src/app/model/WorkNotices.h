#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace korvane {

class BatchProgress;
struct PassSummary;

// Decides which desktop notices the work deserves while the window is not
// active: one when a manual batch ends, and one when watched files fail, at
// most one a minute. Failures within the minute after a notice are held and
// counted, and go out together once the minute is over (unless the window
// has become active meanwhile: then they have been seen). Lives on the
// interface thread; free of widgets, so `windowActive` answers for the window.
class WorkNotices : public QObject
{
    Q_OBJECT
public:
    using Send = std::function<void(const QString &summary, const QString &body)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds kDefaultFailureInterval{60000};

    WorkNotices(Send send, std::function<bool()> windowActive, bool isChinese, QObject *parent = nullptr);

    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setFailureInterval(std::chrono::milliseconds interval) { m_failureInterval = interval; }

    // The batch `progress` tells of has just ended.
    void batchFinished(const BatchProgress &progress);
    void passFinished(const PassSummary &pass);
    // Sends the held failures if their minute is over; the held-failure
    // timer calls it, tests call it after moving their clock on.
    void sendHeldFailures();
    int heldFailures() const { return m_heldFailures; }

private:
    QString text(const char *key) const;
    void armHeldTimer(std::chrono::milliseconds wait);

    Send m_send;
    std::function<bool()> m_windowActive;
    bool m_isChinese;
    Clock m_clock = [] { return std::chrono::steady_clock::now(); };
    std::chrono::milliseconds m_failureInterval = kDefaultFailureInterval;
    std::optional<std::chrono::steady_clock::time_point> m_lastFailureNotice;
    int m_heldFailures = 0;
    QTimer m_heldTimer;
};

} // namespace korvane
