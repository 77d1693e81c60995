/*
 * Follows one AutoEncryptionState through its signals and keeps the figures that snapshot() copies
 * out. Changed rows and replaced lists both lead to noteItem, which turns changes of status into
 * run times and outcomes, while passFinished adds the length of a pass. pageAsked takes a separate
 * path: a worker reads the registry, and the result is queued back to the monitor for a later
 * snapshot.
 */
#include "WatchMonitor.h"

#include "AutoEncryptionState.h"
#include "Clock.h"
#include "InterfaceHop.h"
#include "WorkerThreads.h"

namespace korvane {

WatchMonitor::WatchMonitor(AutoEncryptionState &state, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_workers(new WorkerThreads(this))
    , m_hop(std::make_shared<InterfaceHop<WatchMonitor>>(this))
{
    connect(&state, &AutoEncryptionState::rowChanged, this, [this](int row, const QUuid &) { noteItem(row); });
    connect(&state, &AutoEncryptionState::filesReplaced, this, [this] {
        for (int row = 0; row < m_state.files().size(); ++row)
            noteItem(row);
    });
    connect(&state, &AutoEncryptionState::passFinished, this, &WatchMonitor::passFinished);
}

WatchMonitor::~WatchMonitor()
{
    // A queued reading writes to m_fleet, so the hop is detached and the workers are closed here,
    // while the members still exist. As a child, m_workers would otherwise be deleted only after
    // them.
    m_hop->detach();
    m_workers->close();
}

void WatchMonitor::noteItem(int row)
{
    if (row < 0 || row >= m_state.files().size())
        return;
    const FileItem &item = m_state.files().at(row);
    // A status already noted is ignored, so walking the whole list after a replacement does not
    // count a finished file twice.
    const auto last = m_lastStatus.constFind(item.id);
    if (last != m_lastStatus.cend() && *last == item.status)
        return;
    m_lastStatus.insert(item.id, item.status);
    const auto now = programClock()->steadyNow();
    if (item.status == FileStatus::processing) {
        m_runningSince.insert(item.id, now);
        return;
    }
    const auto started = m_runningSince.constFind(item.id);
    if (started == m_runningSince.cend())
        return; // never seen running: a row handed over as it was
    // The start is copied before erase() makes the iterator invalid. It is erased whatever the new
    // status is, so a file sent back to wait is timed afresh on its next run.
    const auto since = *started;
    m_runningSince.erase(started);
    if (item.status != FileStatus::completed && item.status != FileStatus::failed)
        return;
    // A file seen running at 10 s and completed at 14.5 s adds 4.5, which falls in the bucket up
    // to 5.
    m_packagerSeconds.observe(std::chrono::duration<double>(now - since).count());
    m_recentOutcomes.prepend({programClock()->wallNow(), item.inputPath, item.status,
                              item.status == FileStatus::failed ? item.errorMessage : QString()});
    if (m_recentOutcomes.size() > kRecentOutcomes)
        m_recentOutcomes.removeLast();
}

void WatchMonitor::passFinished()
{
    const WatchStatus status = m_state.status();
    if (status.lastLookStarted.isValid() && status.lastLookEnded.isValid())
        m_passSeconds.observe(double(status.lastLookStarted.msecsTo(status.lastLookEnded)) / 1000);
    // Rows cleared from the list are not seen again.
    if (m_lastStatus.size() > 2 * m_state.files().size() + 1000) {
        // With 100 rows listed this happens above 1200 entries; the slack saves rebuilding after
        // each pass.
        QHash<QUuid, FileStatus> kept;
        for (const FileItem &item : m_state.files())
            kept.insert(item.id, item.status);
        m_lastStatus.swap(kept);
    }
}

void WatchMonitor::pageAsked()
{
    const std::shared_ptr<ProcessLog> log = m_state.processLog();
    if (!log->registersWatchers() || m_workers->hasRunning())
        return;
    // At most once a look.
    const auto now = programClock()->steadyNow();
    if (m_lastFleetRead && now - *m_lastFleetRead < m_state.settings().lookInterval())
        return;
    // Noted before the reading starts, so a slow or failed one also counts towards the interval.
    m_lastFleetRead = now;
    m_workers->start(
        [log, hop = m_hop] {
            // The worker holds the log and the hop but not the monitor; m_fleet is changed only in
            // the queued task.
            FleetView fleet = log->fleet();
            hop->queue([fleet = std::move(fleet)](WatchMonitor &monitor) { monitor.m_fleet = fleet; });
        },
        QStringLiteral("registry reading"));
}

MonitorSnapshot WatchMonitor::snapshot() const
{
    MonitorSnapshot snapshot;
    snapshot.root = m_state.watchDirectory().value_or(QString());
    snapshot.logLocation = m_state.processLog()->location();
    snapshot.takenAt = programClock()->wallNow();
    snapshot.status = m_state.status();
    snapshot.packagerSeconds = m_packagerSeconds;
    snapshot.passSeconds = m_passSeconds;
    snapshot.recentOutcomes = m_recentOutcomes;
    snapshot.fleet = m_fleet;
    return snapshot;
}

} // namespace korvane
