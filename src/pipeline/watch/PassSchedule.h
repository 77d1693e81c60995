#pragma once

#include <QObject>

#include <chrono>
#include <memory>
#include <optional>

class QTimer;

namespace korvane {

// When the watcher looks at its folder next: at once when started, then
// once every interval until stopped. Only says when a look is due; whether
// one can start then (not while a pass runs) is the watcher's business.
// Lives on the interface thread.
class PassSchedule : public QObject
{
    Q_OBJECT
public:
    explicit PassSchedule(QObject *parent = nullptr);
    ~PassSchedule() override;

    // Starts over with `interval`; the first look is due before this returns.
    void start(std::chrono::milliseconds interval);
    void stop();

    bool isRunning() const;
    // The interval of the last start.
    std::chrono::milliseconds interval() const { return m_interval; }
    // When the next look is due, in the program clock's steady time; nothing
    // while stopped. A coarse timer may be a little late: the time can pass
    // before the look comes.
    std::optional<std::chrono::steady_clock::time_point> nextLook() const;

Q_SIGNALS:
    // A look is due: once at the start, then once per interval.
    void lookDue();
    void runningChanged(bool isRunning);

private:
    void tick();

    std::unique_ptr<QTimer> m_timer;
    std::chrono::milliseconds m_interval{0};
    std::chrono::steady_clock::time_point m_nextLook;
};

} // namespace korvane
