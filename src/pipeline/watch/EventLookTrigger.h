#pragma once

#include <QObject>

#include <chrono>
#include <memory>
#include <set>

class QSocketNotifier;
class QTimer;

namespace korvane {

class FolderEvents;

// The interface thread's side of a folder's events: reads them as they come
// (never blocking) and says when a look is wanted, at once for a file that
// arrived, and again once the stable time of the files a look saw has passed.
class EventLookTrigger : public QObject
{
    Q_OBJECT
public:
    explicit EventLookTrigger(QObject *parent = nullptr);
    ~EventLookTrigger() override;

    // Follows `events` until stopped; nothing when it has no descriptor.
    void start(std::shared_ptr<FolderEvents> events);
    void stop();
    // A look is wanted at `at` (the program clock's steady time).
    void lookAgainAt(std::chrono::steady_clock::time_point at);

Q_SIGNALS:
    void lookWanted();

private:
    void readEvents();
    void armTimer();
    void timerDue();

    std::shared_ptr<FolderEvents> m_events;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QTimer> m_timer;
    std::multiset<std::chrono::steady_clock::time_point> m_looksDue;
};

} // namespace korvane
