/*
 * Passes runs from one submitting thread to worker threads and back, through two queues under one
 * mutex. submit() queues a job, work() runs it and queues the result, and waitNext() or
 * waitNextFor() takes that result. The outstanding count falls only at that last step, so a
 * finished run still holds its place until it is taken.
 */
#include "PackagerPool.h"

#include <algorithm>

namespace korvane {

PackagerPool::PackagerPool(std::shared_ptr<const Packager> packager, int capacity)
    : m_packager(std::move(packager))
    , m_capacity(std::clamp(capacity, 1, kLargestCapacity))
{
}

PackagerPool::~PackagerPool()
{
    {
        // Set under the mutex, so that a worker between testing its condition and going to sleep
        // cannot miss the wake-up.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_jobReady.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

std::optional<quint64> PackagerPool::submit(PackagerRequest request)
{
    if (!hasRoom())
        return std::nullopt;
    const quint64 ticket = ++m_lastTicket;
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(Job{ticket, std::move(request)});
    }
    // Counted before the comparison: with two threads and two runs outstanding, a third makes 3
    // and starts a thread.
    ++m_outstanding;
    // Threads are started as the runs need them, never more than the capacity.
    if (int(m_threads.size()) < m_outstanding)
        m_threads.emplace_back([this] { work(); });
    else
        m_jobReady.notify_one();
    return ticket;
}

PackagerPool::Finished PackagerPool::waitNext()
{
    Q_ASSERT(m_outstanding > 0);
    std::unique_lock lock(m_mutex);
    m_runEnded.wait(lock, [this] { return !m_finished.empty(); });
    Finished finished = std::move(m_finished.front());
    m_finished.pop_front();
    --m_outstanding;
    return finished;
}

bool PackagerPool::waitNextFor(std::chrono::milliseconds timeout, Finished &finished)
{
    Q_ASSERT(m_outstanding > 0);
    std::unique_lock lock(m_mutex);
    if (!m_runEnded.wait_for(lock, timeout, [this] { return !m_finished.empty(); }))
        return false;
    finished = std::move(m_finished.front());
    m_finished.pop_front();
    --m_outstanding;
    return true;
}

void PackagerPool::work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Queued runs are still started when the pool goes: the coordinator
        // counted them as started.
        m_jobReady.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty())
            return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Released during the run, so that other workers can take jobs and the coordinator can
        // submit and collect.
        lock.unlock();
        PackagerOutcome outcome = m_packager->run(job.request);
        lock.lock();
        m_finished.push_back(Finished{job.ticket, std::move(job.request), std::move(outcome)});
        m_runEnded.notify_all();
    }
}

} // namespace korvane
