#include "WorkerThreads.h"

#include <QMetaObject>

#include <pthread.h>

#include <algorithm>

namespace korvane {

namespace {

void nameThisThread(const QString &name)
{
    if (name.isEmpty())
        return;
    // The kernel keeps 15 bytes of a thread's name.
    pthread_setname_np(pthread_self(), name.toUtf8().left(15).constData());
}

} // namespace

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
    const std::uint64_t id = ++m_nextId;
    // The object outlives the thread: close() joins it before this goes, and
    // a queued end that arrives after that is dropped with the object.
    std::thread thread([this, id, name, work = std::move(work)] {
        nameThisThread(name);
        work();
        QMetaObject::invokeMethod(this, [this, id] { remove(id); }, Qt::QueuedConnection);
    });
    m_workers.push_back({id, std::move(thread)});
    return true;
}

bool WorkerThreads::hasRunning() const
{
    QMutexLocker lock(&m_mutex);
    return !m_workers.empty();
}

void WorkerThreads::close()
{
    std::vector<Worker> workers;
    {
        QMutexLocker lock(&m_mutex);
        m_closed = true;
        workers.swap(m_workers);
    }
    for (Worker &worker : workers)
        worker.thread.join();
}

void WorkerThreads::remove(std::uint64_t id)
{
    // Only the worker whose end this is: another may have ended as well, but
    // what it queued last can still be on its way; it goes at its own end.
    std::thread ended;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = std::find_if(m_workers.begin(), m_workers.end(),
                                     [id](const Worker &worker) { return worker.id == id; });
        if (it == m_workers.end())
            return;
        ended = std::move(it->thread);
        m_workers.erase(it);
    }
    // Its work is done; this only waits for the thread to let go of itself.
    ended.join();
    Q_EMIT workerFinished();
}

} // namespace korvane
