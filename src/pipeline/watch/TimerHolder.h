#pragma once

#include <QObject>
#include <QTimer>

#include <memory>

namespace korvane {

// Owner of the automatic screen's repeating watch timer (or none).
// Assigning the timer notifies observers. Lives on the interface thread.
class TimerHolder : public QObject
{
    Q_OBJECT
public:
    explicit TimerHolder(QObject *parent = nullptr);
    ~TimerHolder() override;

    QTimer *timer() const { return m_timer.get(); }
    // Takes the new timer (or none); the previous one is stopped and deleted.
    void setTimer(std::unique_ptr<QTimer> timer);
    // Stops the timer and drops it.
    void invalidate() { setTimer(nullptr); }

Q_SIGNALS:
    void timerChanged();

private:
    std::unique_ptr<QTimer> m_timer;
};

} // namespace korvane
