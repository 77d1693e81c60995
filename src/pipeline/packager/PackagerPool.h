#pragma once

#include "Packager.h"

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvane {

// Runs one packager for one coordinator (a manual batch or an automatic pass):
// the coordinator submits a run while there is room and waits for the next
// run to end; it decides what to start and applies every outcome itself.
// Runs end in any order; each outcome carries the ticket its submit returned.
// Used from the coordinator's thread only. Destroying the pool waits for the
// runs it started: a started packager is never interrupted.
class PackagerPool
{
public:
    struct Finished
    {
        quint64 ticket = 0;
        PackagerRequest request;
        PackagerOutcome outcome;
    };

    // The most runs a pool takes at once, and so the most files a batch or a
    // pass may have encrypted at the same time (--jobs, "Files at once").
    static constexpr int kLargestCapacity = 64;

    // `capacity` is kept within 1..kLargestCapacity.
    explicit PackagerPool(std::shared_ptr<const Packager> packager, int capacity = 1);
    ~PackagerPool();
    PackagerPool(const PackagerPool &) = delete;
    PackagerPool &operator=(const PackagerPool &) = delete;

    const Packager &packager() const { return *m_packager; }
    int capacity() const { return m_capacity; }
    // Runs submitted whose outcome has not been taken yet.
    int outstanding() const { return m_outstanding; }
    bool hasRoom() const { return m_outstanding < m_capacity; }

    // Starts a run; nothing when the pool is full.
    std::optional<quint64> submit(PackagerRequest request);
    // Blocks until a run has ended and hands its outcome over. Only while a
    // run is outstanding.
    Finished waitNext();
    // The same, giving up after `timeout`: false then, and `finished` as it was.
    bool waitNextFor(std::chrono::milliseconds timeout, Finished &finished);

private:
    struct Job
    {
        quint64 ticket = 0;
        PackagerRequest request;
    };

    void work();

    const std::shared_ptr<const Packager> m_packager;
    const int m_capacity;
    int m_outstanding = 0; // coordinator's thread only
    quint64 m_lastTicket = 0;
    std::vector<std::thread> m_threads;

    std::mutex m_mutex; // guards the queues and m_stopping
    std::condition_variable m_jobReady;
    std::condition_variable m_runEnded;
    std::deque<Job> m_jobs;
    std::deque<Finished> m_finished;
    bool m_stopping = false;
};

} // namespace korvane
