#include "WorkerThreads.h"

#include <QThread>

#include <algorithm>

namespace korvane {

WorkerThreads::WorkerThreads(QObject *owner)
    : QObject(owner)
{
}

WorkerThreads::~WorkerThreads()
{
    close();
}

bool WorkerThreads::start(std::function<void()> work, const QString &name)
{
    QMutexLocker lock(&m_mutex);
    if (m_closed)
        return false;
    QThread *worker = QThread::create(std::move(work));
    if (!name.isEmpty())
        worker->setObjectName(name);
    worker->moveToThread(thread());
    connect(
        worker, &QThread::finished, this, [this, worker] { remove(worker); }, Qt::QueuedConnection);
    m_workers.emplace_back(worker);
    worker->start();
    return true;
}

bool WorkerThreads::hasRunning() const
{
    QMutexLocker lock(&m_mutex);
    return !m_workers.empty();
}

void WorkerThreads::close()
{
    std::vector<std::unique_ptr<QThread>> workers;
    {
        QMutexLocker lock(&m_mutex);
        m_closed = true;
        workers.swap(m_workers);
    }
    for (auto &worker : workers)
        worker->wait();
}

void WorkerThreads::remove(QThread *worker)
{
    // Only the worker whose end this is: another may have ended as well, but
    // what it queued last can still be on its way; it goes at its own end.
    bool removed = false;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = std::find_if(m_workers.begin(), m_workers.end(),
                                     [worker](const std::unique_ptr<QThread> &w) { return w.get() == worker; });
        if (it != m_workers.end()) {
            (*it)->wait();
            m_workers.erase(it);
            removed = true;
        }
    }
    if (removed)
        Q_EMIT workerFinished();
}

} // namespace korvane
