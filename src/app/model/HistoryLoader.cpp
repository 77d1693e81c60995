#include "HistoryLoader.h"

#include "InterfaceHop.h"
#include "WorkerThreads.h"

namespace korvane {

HistoryLoader::HistoryLoader(std::shared_ptr<ProcessLog> log, QObject *parent)
    : QObject(parent)
    , m_log(std::move(log))
    , m_hop(std::make_shared<InterfaceHop<HistoryLoader>>(this))
    , m_workers(new WorkerThreads(this))
{
}

HistoryLoader::~HistoryLoader()
{
    m_hop->detach();
    m_workers->close();
}

bool HistoryLoader::load()
{
    if (m_loading)
        return false;
    const bool started = m_workers->start(
        [log = m_log, hop = m_hop] {
            History history = log->history({});
            // A log that could not answer is not asked again at once.
            ManualHistory manual = history.readable ? log->manualHistory() : ManualHistory{false, history.problem, {}};
            hop->queue([history = std::move(history), manual = std::move(manual)](HistoryLoader &loader) {
                loader.finish(history, manual);
            });
        },
        QStringLiteral("history"));
    if (!started)
        return false;
    m_loading = true;
    Q_EMIT loadingChanged(true);
    return true;
}

void HistoryLoader::finish(const History &history, const ManualHistory &manual)
{
    // The rows are in place by the time the read counts as ended.
    m_loading = false;
    Q_EMIT manualLoaded(manual);
    Q_EMIT loaded(history);
    Q_EMIT loadingChanged(false);
}

} // namespace korvane
