/*
 * Keeps the pool filled from next(), then takes one ended run, judges it and passes it to
 * runEnded(), whose answer decides whether more files start. Each ticket leads a run, ending in
 * any order, back to its file.
 */
#include "PackagerBatchLoop.h"

#include <QHash>

namespace korvane {

void PackagerBatchLoop::run(PackagerPool &pool)
{
    QHash<quint64, qsizetype> fileOf; // by ticket
    bool startMore = true;
    for (;;) {
        while (startMore && pool.hasRoom()) {
            NextPackagerRun next = this->next();
            if (next.kind == NextPackagerRun::Kind::stop)
                startMore = false;
            else if (next.kind == NextPackagerRun::Kind::run)
                fileOf.insert(*pool.submit(std::move(next.request)), next.file);
        }
        // A pool takes at least one run, so zero here means starting has stopped and every verdict
        // was delivered.
        if (pool.outstanding() == 0)
            break;
        const PackagerPool::Finished finished = waitForRun(pool);
        const PackagerVerdict verdict = judgePackagerRun(pool.packager(), finished.request, finished.outcome);
        // The ended run is already off the count: with three going, runEnded() is told 2.
        if (!runEnded(fileOf.take(finished.ticket), finished.request, verdict, pool.outstanding()))
            startMore = false;
    }
}

PackagerPool::Finished PackagerBatchLoop::waitForRun(PackagerPool &pool)
{
    const std::optional<std::chrono::milliseconds> interval = waitingInterval();
    if (!interval)
        return pool.waitNext();
    PackagerPool::Finished finished;
    for (;;) {
        if (pool.waitNextFor(*interval, finished))
            return finished;
        whileWaiting();
    }
}

} // namespace korvane
