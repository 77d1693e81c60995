#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QThread;

namespace korvane {

// The worker threads of one state object. A worker counts as running until
// its end has reached the owner's thread, so everything it queued there
// before it ended has been applied by then. Workers may be started from any
// thread; close() (the owner's destructor) waits for all of them.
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
    void remove(QThread *worker);

    mutable QMutex m_mutex; // guards the list and m_closed
    std::vector<std::unique_ptr<QThread>> m_workers;
    bool m_closed = false;
};

} // namespace korvane
