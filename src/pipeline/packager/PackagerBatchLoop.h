#pragma once

#include "PackagerPool.h"
#include "PackagerRunner.h"

#include <QtGlobal>

#include <chrono>
#include <optional>

namespace korvane {

// What a batch says of its next file.
struct NextPackagerRun
{
    enum class Kind {
        run,  // start `request`
        skip, // nothing to run for this file; ask for the next one
        stop, // start no further file
    };
    Kind kind = Kind::stop;
    qsizetype file = -1;     // run: the batch's own index of the file, handed back with its verdict
    PackagerRequest request; // run

    static NextPackagerRun runFile(qsizetype file, PackagerRequest request)
    {
        return {Kind::run, file, std::move(request)};
    }
    static NextPackagerRun skipFile() { return {Kind::skip, -1, {}}; }
    static NextPackagerRun stopStarting() { return {Kind::stop, -1, {}}; }
};

// The loop both modes run their files through: files start in the order
// next() gives them, as many at once as the pool takes, until next() says
// stop or a verdict says to start no more; then the runs already going are
// waited for, and every one's verdict still reaches runEnded. Everything is
// called on the thread that calls run().
class PackagerBatchLoop
{
public:
    virtual ~PackagerBatchLoop() = default;

    void run(PackagerPool &pool);

protected:
    // Asked only while the pool has room; the batch looks at a stop or a
    // cancel here, before each file.
    virtual NextPackagerRun next() = 0;
    // A run has ended, judged; `stillRunning` runs are still going. False:
    // start no further file.
    virtual bool runEnded(qsizetype file, const PackagerRequest &request, const PackagerVerdict &verdict,
                          int stillRunning) = 0;
    // While runs are going, whileWaiting() is called this often until the
    // next one ends; nothing: never.
    virtual std::optional<std::chrono::milliseconds> waitingInterval() const { return std::nullopt; }
    virtual void whileWaiting() {}

private:
    PackagerPool::Finished waitForRun(PackagerPool &pool);
};

} // namespace korvane
