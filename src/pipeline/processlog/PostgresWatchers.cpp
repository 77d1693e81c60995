// The shared log's registry of watchers: who watches which folder of which
// library, so that a watcher whose folder overlaps a live one's refuses to
// start, and the library keys of the folders watched.

#include "PostgresConnection.h"
#include "PostgresProcessLog.h"
#include "PostgresStatements.h"

#include <QDateTime>
#include <QSysInfo>

#include <algorithm>

#include <unistd.h>

namespace korvane {

using namespace pgsql;

namespace {

// Reads the columns by position, so the order of kLiveWatchers' select list and the order of
// WatcherEntry's members must change together with this. The two times arrive as whole seconds
// since the epoch.
QList<WatcherEntry> entriesIn(const PostgresResult &result)
{
    QList<WatcherEntry> entries;
    entries.reserve(result.rows());
    for (int row = 0; row < result.rows(); ++row) {
        entries.append({result.text(row, 0), result.text(row, 1), result.text(row, 2).toLongLong(), result.text(row, 3),
                        result.text(row, 4), result.text(row, 5), result.text(row, 6),
                        QDateTime::fromSecsSinceEpoch(result.text(row, 7).toLongLong()),
                        QDateTime::fromSecsSinceEpoch(result.text(row, 8).toLongLong())});
    }
    return entries;
}

} // namespace

// Scales with the slower of the two beats: with a lease of 60 s and a look every 300 s, the 300 s
// count, so a watcher that looks rarely does not lapse between its looks.
std::chrono::milliseconds PostgresProcessLog::liveWindow(const WatcherPlan &plan) const
{
    return kLiveLooks * std::max<std::chrono::milliseconds>(m_options.claimLease, plan.lookInterval);
}

// The seventeen values stand in the order of kRegisterWatcher's $1 to $17; a value put in or moved
// here needs the same change in that statement. The live window is sent as a length in
// milliseconds, which the server adds to its own now(), so this host's clock plays no part in it.
QList<QByteArray> PostgresProcessLog::registration(const WatcherPlan &plan, const LibraryPlace &place)
{
    WatcherReport report;
    {
        // A copy taken under the lock gives the row one consistent report. This mutex is apart
        // from m_registrationMutex, which is held across database calls, so reportWatcher need not
        // wait for those.
        std::lock_guard lock(m_reportMutex);
        report = m_report;
    }
    return {text(m_worker),
            text(QSysInfo::machineHostName()),
            number(::getpid()),
            text(plan.watchedFolder),
            text(plan.outputFolder),
            text(place.libraryId),
            text(place.pathBelowRoot),
            number(liveWindow(plan).count()),
            text(watcherStateKey(report.state)),
            number(plan.lookInterval.count()),
            number(report.encryptedSinceStart),
            number(report.failedSinceStart),
            number(report.encryptedLastHour),
            number(report.failedLastHour),
            inFlightText(report.inFlight),
            text(report.lastFailureFile),
            text(report.lastFailureReason)};
}

// Only stores the report in memory; it reaches the database with the next registration or refresh,
// and of several reports in between only the last is written.
void PostgresProcessLog::reportWatcher(const WatcherReport &report)
{
    std::lock_guard lock(m_reportMutex);
    m_report = report;
}

// The view counts as readable only when both queries succeeded; otherwise it carries the problem
// and no watchers. The queries run without a common transaction, so the totals can be slightly
// newer than the rows.
FleetView PostgresProcessLog::fleet()
{
    FleetView view;
    std::unique_ptr<PostgresConnection> connection = take(&view.problem);
    if (!connection)
        return view;
    const PostgresResult rows = connection->run(kRegisteredWatchers);
    // After a failed first query the second is not sent, and the error told below is then the
    // first one's.
    const PostgresResult totals = rows.ok() ? connection->run(kLogTotals) : PostgresResult();
    giveBack(std::move(connection));
    if (!rows.ok() || !totals.ok()) {
        view.problem = rows.ok() ? totals.errorMessage() : rows.errorMessage();
        return view;
    }
    view.readable = true;
    // The server's clock, which also stamped the rows' times, so that an age worked out against
    // readAt does not suffer from a clock that is off on this host.
    view.readAt = QDateTime::fromSecsSinceEpoch(totals.text(0, 5).toLongLong());
    for (int row = 0; row < rows.rows(); ++row) {
        RegisteredWatcher watcher;
        watcher.host = rows.text(row, 0);
        watcher.processId = rows.text(row, 1).toLongLong();
        watcher.watchedFolder = rows.text(row, 2);
        watcher.outputFolder = rows.text(row, 3);
        watcher.started = QDateTime::fromSecsSinceEpoch(rows.text(row, 4).toLongLong());
        watcher.lastLook = QDateTime::fromSecsSinceEpoch(rows.text(row, 5).toLongLong());
        watcher.lookInterval = std::chrono::milliseconds(rows.text(row, 6).toLongLong());
        // The server's verdict outranks the stored state, because a watcher that died leaves its
        // last state behind. With looks every 5000 ms, a row not stopped reads as gone once its
        // last look is more than 15 s old. A state key unknown here reads as watching.
        const bool gone = rows.text(row, 15) == QLatin1String("t");
        watcher.report.state =
            gone ? WatcherState::gone : watcherStateFromKey(rows.text(row, 7)).value_or(WatcherState::watching);
        watcher.report.encryptedSinceStart = rows.text(row, 8).toInt();
        watcher.report.failedSinceStart = rows.text(row, 9).toInt();
        watcher.report.encryptedLastHour = rows.text(row, 10).toInt();
        watcher.report.failedLastHour = rows.text(row, 11).toInt();
        watcher.report.inFlight = inFlightFromText(rows.text(row, 12).toUtf8());
        watcher.report.lastFailureFile = rows.text(row, 13);
        watcher.report.lastFailureReason = rows.text(row, 14);
        view.watchers.append(watcher);
    }
    view.totals.foldersMapped = totals.text(0, 0).toLongLong();
    view.totals.filesRecorded = totals.text(0, 1).toLongLong();
    view.totals.claimsHeld = totals.text(0, 2).toLongLong();
    // The query gives -1 when no claim is held, and the age then stays unset; 0 is a real age, of
    // a claim just taken.
    if (const qint64 age = totals.text(0, 3).toLongLong(); age >= 0)
        view.totals.oldestClaimAge = std::chrono::seconds(age);
    view.totals.foldersProvisioning = totals.text(0, 4).toLongLong();
    return view;
}

// A folder without a library identity is refused before the database is asked. Otherwise the plan
// and place are kept unless the watcher is refused, since refreshWatcher and refreshAfterRenewal
// work from them.
WatcherStart PostgresProcessLog::registerWatcher(const WatcherPlan &plan)
{
    std::lock_guard lock(m_registrationMutex);
    WatcherStart start;
    QString why;
    const std::optional<LibraryPlace> place = libraryOf(plan.watchedFolder, true, &why);
    if (!place) {
        start.outcome = WatcherStart::Outcome::refused;
        start.refusal = WatcherRefusal{WatcherRefusal::Reason::noIdentity, plan.watchedFolder, {}, {}, why};
        return start;
    }
    m_keys.addRoot(place->libraryId, place->root);
    start = registerNow(plan, *place);
    if (start.outcome != WatcherStart::Outcome::refused) {
        // Unusable: the passes register it once the log answers.
        m_plan = plan;
        m_place = place;
    }
    return start;
}

// Checks for overlap and registers in one transaction, so a refusal or an error leaves no row and
// no moved path behind. Both callers hold m_registrationMutex, which guards the members set at the
// end.
WatcherStart PostgresProcessLog::registerNow(const WatcherPlan &plan, const LibraryPlace &place)
{
    WatcherStart start;
    const auto unusable = [&start](const QString &why) {
        start.outcome = WatcherStart::Outcome::unusable;
        start.problem = why;
        return start;
    };
    // Read before the registry is locked: the markers below take a walk
    // of the watched tree.
    const QList<LibraryPlace> around = librariesAround(plan.watchedFolder);
    const QList<LibraryPlace> below = librariesBelow(plan.watchedFolder);
    std::unique_ptr<PostgresConnection> connection = take(&start.problem);
    if (!connection)
        return unusable(start.problem);
    if (!connection->runOnce("BEGIN").ok())
        return unusable(connection->errorMessage());
    QString why;
    std::optional<WatcherEntry> overlap;
    // The advisory lock lasts until the transaction ends. The live rows are read by a separate
    // statement after it, so that under PostgreSQL's default isolation a watcher that had to wait
    // sees the row its predecessor has just committed.
    if (PostgresResult locked = connection->run(kLockWatchers); !locked.ok()) {
        why = locked.errorMessage();
    } else if (PostgresResult live = connection->run(kLiveWatchers); !live.ok()) {
        why = live.errorMessage();
    } else {
        QList<WatcherEntry> others = entriesIn(live);
        // This worker's own row may be there already, for instance when an earlier COMMIT took
        // effect but its answer was lost; without this the retry would be refused for overlapping
        // itself.
        others.removeIf([this](const WatcherEntry &entry) { return entry.workerId == m_worker; });
        overlap = overlappingWatcher(around, below, others);
    }
    if (why.isEmpty() && !overlap)
        why = replaceEarlierWatchers(*connection, plan);
    if (why.isEmpty() && !overlap) {
        // The rows' paths keep what follows the watched folder: for a watched folder /a/b, the
        // path /a/b/c.pdf becomes the key followed by /c.pdf, while /a/bc is left alone. The first
        // failure ends the loop, as PostgreSQL accepts no further work in a failed transaction.
        const QString key = LibraryKeys::key(place.libraryId, place.pathBelowRoot);
        for (const auto &[sql, parameters] :
             {std::pair{kRegisterWatcher, registration(plan, place)},
              std::pair{kKeyFolderPaths, QList<QByteArray>{text(plan.watchedFolder), text(key)}},
              std::pair{kKeyFilePaths, QList<QByteArray>{text(plan.watchedFolder), text(key)}}}) {
            if (PostgresResult done = connection->run(sql, parameters); !done.ok()) {
                why = done.errorMessage();
                break;
            }
        }
    }
    // A failing ROLLBACK does not replace an earlier error, and an overlap is looked at before the
    // error below, so a refusal stays a refusal even if the ROLLBACK fails.
    const bool keep = why.isEmpty() && !overlap;
    if (!connection->runOnce(keep ? "COMMIT" : "ROLLBACK").ok() && why.isEmpty())
        why = connection->errorMessage();
    giveBack(std::move(connection));
    if (overlap) {
        start.outcome = WatcherStart::Outcome::refused;
        start.refusal = WatcherRefusal{
            WatcherRefusal::Reason::overlap, plan.watchedFolder, overlap->host, overlap->watchedFolder, {}};
        return start;
    }
    if (!why.isEmpty())
        return unusable(why);
    // Set only once the COMMIT has succeeded; until then refreshWatcher goes through the whole
    // registration again.
    m_registered = true;
    m_lastRefresh = std::chrono::steady_clock::now();
    return start;
}

// Runs inside registerNow's transaction and under its registry lock, so the removals are undone if
// the registration fails later. An empty return means success.
QString PostgresProcessLog::replaceEarlierWatchers(PostgresConnection &connection, const WatcherPlan &plan)
{
    const PostgresResult rows = connection.run(
        kWatchersOfFolderHere, {text(QSysInfo::machineHostName()), text(plan.watchedFolder), text(m_worker)});
    if (!rows.ok())
        return rows.errorMessage();
    for (int row = 0; row < rows.rows(); ++row) {
        // The server tells whether the row is stopped or silent for more than three looks; that
        // and the process ID decide whether it goes.
        if (!replacedByANewWatcherHere(rows.text(row, 2) == QLatin1String("t"), rows.text(row, 1).toLongLong()))
            continue;
        if (const PostgresResult removed = connection.run(kRemoveWatcher, {text(rows.text(row, 0))}); !removed.ok())
            return removed.errorMessage();
    }
    return {};
}

// Writes the row without the registry lock or a new overlap check. As the statement inserts or
// updates, it also restores a row that was removed meanwhile. On failure m_lastRefresh stays as it
// was, so the next renewal may try again.
bool PostgresProcessLog::refreshNow(const WatcherPlan &plan, const LibraryPlace &place)
{
    std::unique_ptr<PostgresConnection> connection = take(nullptr);
    if (!connection)
        return false;
    const PostgresResult done = connection->run(kRegisterWatcher, registration(plan, place));
    giveBack(std::move(connection));
    if (done.ok())
        m_lastRefresh = std::chrono::steady_clock::now();
    return done.ok();
}

WatcherStart PostgresProcessLog::refreshWatcher()
{
    std::lock_guard lock(m_registrationMutex);
    if (!m_plan || !m_place)
        return {};
    // A registered watcher that cannot refresh runs its pass, which finds
    // the log's trouble for itself.
    if (m_registered) {
        refreshNow(*m_plan, *m_place);
        return {};
    }
    const WatcherStart start = registerNow(*m_plan, *m_place);
    // A refusal is final: without a plan, later calls do nothing. An unusable log keeps the plan,
    // and the next call tries again.
    if (start.outcome == WatcherStart::Outcome::refused) {
        m_plan.reset();
        m_place.reset();
    }
    return start;
}

// Keeps the row live between looks. With a lease of 60 s, renewals 15, 30 and 45 s after a refresh
// return early, and the first one from 60 s on writes.
void PostgresProcessLog::refreshAfterRenewal()
{
    std::lock_guard lock(m_registrationMutex);
    // A renewal comes every quarter lease; one look a lease is plenty.
    if (!m_plan || !m_place || !m_registered || std::chrono::steady_clock::now() - m_lastRefresh < m_options.claimLease)
        return;
    refreshNow(*m_plan, *m_place);
}

void PostgresProcessLog::unregisterWatcher()
{
    std::lock_guard lock(m_registrationMutex);
    // Cleared under the mutex, so that a refresh waiting for it finds no plan and cannot mark the
    // stopped row live again.
    m_plan.reset();
    m_place.reset();
    // A second call, or one for a watcher that never got registered, ends here without touching
    // the database.
    if (!std::exchange(m_registered, false))
        return;
    // The row stays, marked stopped, for the fleet view. A registration left
    // behind (the log unreachable now) lapses by itself.
    if (std::unique_ptr<PostgresConnection> connection = take(nullptr)) {
        connection->run(kUnregisterWatcher, {text(m_worker)});
        giveBack(std::move(connection));
    }
}

// No value means the log could not be read; an empty list means that no watcher is live. The list
// includes this worker's own row if it is live.
std::optional<QList<WatcherEntry>> PostgresProcessLog::liveWatchers(QString *problem)
{
    std::unique_ptr<PostgresConnection> connection = take(problem);
    if (!connection)
        return std::nullopt;
    const PostgresResult live = connection->run(kLiveWatchers);
    giveBack(std::move(connection));
    if (!live.ok()) {
        if (problem)
            *problem = live.errorMessage();
        return std::nullopt;
    }
    return entriesIn(live);
}

void PostgresProcessLog::learnRootsOfThisHost(PostgresConnection &connection)
{
    const PostgresResult rows = connection.run(kWatchersOfHost, {text(QSysInfo::machineHostName())});
    for (int row = 0; row < rows.rows(); ++row) {
        const QString watched = rows.text(row, 0);
        const QString below = rows.text(row, 2);
        // Cutting the recorded path below the root off the end of the watched folder leaves the
        // library's root: 20 characters less a path of 6 leave the first 14. A row whose two paths
        // do not fit together teaches no root.
        if (watched.endsWith(below))
            m_keys.addRoot(rows.text(row, 1), watched.left(watched.size() - below.size()));
    }
}

} // namespace korvane
