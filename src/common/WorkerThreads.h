#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace korvane {

// The worker threads of one state object. A worker counts as running until
// its end has reached the owner's thread, so everything it queued there
// before it ended has been applied by then. Workers may be started from any
// thread; close() (the owner's destructor) waits for all of them.
//
// Plain threads, joined: the join is the hand-over every tool can see, where
// a QThread's end is only announced through Qt's own locks.
class WorkerThreads : public QObject
{
    Q_OBJECT
public:
    explicit WorkerThreads(QObject *owner);
    ~WorkerThreads() override;

    // False, and nothing started, once close() has begun.
    bool start(std::function<void()> work, const QString &name = {});
    bool hasRunning() const;
    // Refuses new workers and waits for the started ones.
    void close();

Q_SIGNALS:
    // On the owner's thread, once per worker.
    void workerFinished();

private:
    struct Worker
    {
        std::uint64_t id;
        std::thread thread;
    };

    void remove(std::uint64_t id);

    mutable QMutex m_mutex; // guards the list, m_nextId and m_closed
    std::vector<Worker> m_workers;
    std::uint64_t m_nextId = 0;
    bool m_closed = false;
};

} // namespace korvane
