// The SQLite log's registry of watchers: the watchers on this machine that
// use the file, in a table of its own beside the two tables, whose format
// stays as it is. Times are milliseconds since the epoch.

#include "SqliteConnection.h"
#include "SqliteProcessLog.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSysInfo>

#include <sqlite3.h>

#include <unistd.h>

namespace korvane {

namespace {

// One row per worker: the primary key is what the ON CONFLICT clause in kWriteWatcher relies on to
// turn a repeated write into an update. The numbers are bound as text and stored as integers
// through the INTEGER columns.
const char kCreateWatchers[] = "CREATE TABLE IF NOT EXISTS Korvane_Watchers ("
                               "worker TEXT PRIMARY KEY, "
                               "host TEXT NOT NULL, "
                               "process_id INTEGER NOT NULL, "
                               "watched_folder TEXT NOT NULL, "
                               "output_folder TEXT NOT NULL, "
                               "started INTEGER NOT NULL, "
                               "last_look INTEGER NOT NULL, "
                               "live_until INTEGER NOT NULL, "
                               "look_interval_ms INTEGER NOT NULL, "
                               "state TEXT NOT NULL, "
                               "encrypted_total INTEGER NOT NULL, "
                               "failed_total INTEGER NOT NULL, "
                               "encrypted_hour INTEGER NOT NULL, "
                               "failed_hour INTEGER NOT NULL, "
                               "in_flight TEXT NOT NULL, "
                               "last_failure_file TEXT NOT NULL, "
                               "last_failure_reason TEXT NOT NULL)";

// A watcher counts as live only while its live_until lies ahead. Each written look moves that time
// forward, so a watcher that ends without unregistering drops out by itself.
const char kLiveWatchers[] = "SELECT worker, watched_folder FROM Korvane_Watchers "
                             "WHERE live_until > ?1 AND state <> 'stopped' AND host = ?2";

// One statement at every look; the start time stays the first one's.
const char kWriteWatcher[] =
    "INSERT INTO Korvane_Watchers (worker, host, process_id, watched_folder, output_folder, started, last_look, "
    "live_until, look_interval_ms, state, encrypted_total, failed_total, encrypted_hour, failed_hour, in_flight, "
    "last_failure_file, last_failure_reason) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
    "ON CONFLICT (worker) DO UPDATE SET host = excluded.host, process_id = excluded.process_id, "
    "watched_folder = excluded.watched_folder, output_folder = excluded.output_folder, "
    "last_look = excluded.last_look, live_until = excluded.live_until, "
    "look_interval_ms = excluded.look_interval_ms, state = excluded.state, "
    "encrypted_total = excluded.encrypted_total, failed_total = excluded.failed_total, "
    "encrypted_hour = excluded.encrypted_hour, failed_hour = excluded.failed_hour, "
    "in_flight = excluded.in_flight, last_failure_file = excluded.last_failure_file, "
    "last_failure_reason = excluded.last_failure_reason";

// The other rows of a folder on this host, for a watcher taking it up
// (which replaces those of earlier watchers that are no more).
const char kWatchersOfFolderHere[] =
    "SELECT worker, process_id, (state = 'stopped' OR ?4 - last_look > 3 * look_interval_ms) "
    "FROM Korvane_Watchers WHERE host = ?1 AND watched_folder = ?2 AND worker <> ?3";
const char kRemoveWatcher[] = "DELETE FROM Korvane_Watchers WHERE worker = ?1";

// Keeps the row, so that the fleet view can still show the watcher as stopped. Setting live_until
// to the present also ends its claim to be live.
const char kStopWatcher[] = "UPDATE Korvane_Watchers SET state = 'stopped', in_flight = '[]', last_look = ?2, "
                            "live_until = ?2 WHERE worker = ?1";

// fleet() reads these columns by number, from host as 0 to last_failure_reason as 14, so a change
// in the order has to be made there too.
const char kRegisteredWatchers[] =
    "SELECT host, process_id, watched_folder, output_folder, started, last_look, look_interval_ms, state, "
    "encrypted_total, failed_total, encrypted_hour, failed_hour, in_flight, last_failure_file, "
    "last_failure_reason FROM Korvane_Watchers ORDER BY host, started, worker";

// Two subqueries in one SELECT give both counts in a single row, so one step reads them.
const char kLogTotals[] =
    "SELECT (SELECT COUNT(*) FROM Folder_License_Map), (SELECT COUNT(*) FROM File_Process_Details)";

// `inner` lies strictly below `outer`.
bool strictlyInside(const QString &inner, const QString &outer)
{
    // The added slash makes the match stop at a folder boundary: "/data/in" lies inside "/data",
    // but "/database" does not. An outer "/" already ends in one and gets no second. Equal paths
    // are not inside each other.
    return inner != outer && inner.startsWith(outer.endsWith(u'/') ? outer : outer + u'/');
}

QString number(qint64 value)
{
    return QString::number(value);
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

// Used for the first registration and for each refresh. The caller holds m_registrationMutex; the
// report is copied under m_reportMutex, which is released before the database work so that
// reportWatcher() need not wait for the file.
bool SqliteProcessLog::writeRow(SqliteConnection &db, const WatcherPlan &plan)
{
    WatcherReport report;
    {
        std::lock_guard lock(m_reportMutex);
        report = m_report;
    }
    SqliteStatement statement = db.prepare(kWriteWatcher);
    if (!statement.isValid())
        return false;
    const qint64 now = nowMs();
    // The order must match ?1 to ?16 in kWriteWatcher. The sixth value, the present time, serves
    // as both started and last_look in a new row; an update leaves started alone. The seventh,
    // live_until, lies kGoneLooks look intervals ahead.
    const QStringList values{m_worker,
                             QSysInfo::machineHostName(),
                             number(::getpid()),
                             plan.watchedFolder,
                             plan.outputFolder,
                             number(now),
                             number(now + kGoneLooks * plan.lookInterval.count()),
                             number(plan.lookInterval.count()),
                             watcherStateKey(report.state),
                             number(report.encryptedSinceStart),
                             number(report.failedSinceStart),
                             number(report.encryptedLastHour),
                             number(report.failedLastHour),
                             QString::fromUtf8(inFlightText(report.inFlight)),
                             report.lastFailureFile,
                             report.lastFailureReason};
    // The list counts from 0, SQLite parameters from 1.
    for (int index = 0; index < values.size(); ++index)
        statement.bindText(index + 1, values.at(index));
    return statement.step() == SQLITE_DONE;
}

// Reads all candidates first and deletes afterwards, so no row goes away while the query is still
// running. It relies on the transaction opened by registerNow(): on false the caller rolls back,
// and rows already deleted return.
bool SqliteProcessLog::replaceEarlierWatchers(SqliteConnection &db, const WatcherPlan &plan)
{
    QStringList replaced;
    {
        SqliteStatement rows = db.prepare(kWatchersOfFolderHere);
        if (!rows.isValid())
            return false;
        const QStringList values{QSysInfo::machineHostName(), plan.watchedFolder, m_worker, number(nowMs())};
        for (int index = 0; index < values.size(); ++index)
            rows.bindText(index + 1, values.at(index));
        int step = SQLITE_ROW;
        while ((step = rows.step()) == SQLITE_ROW) {
            // Column 2 is 1 for a stopped watcher or one whose last look is more than three of its
            // intervals ago. With an interval of 10000 ms, a look 31000 ms ago gives 1 and one
            // exactly 30000 ms ago gives 0. The process id is the other half of the decision.
            if (replacedByANewWatcherHere(rows.columnInt64(2) != 0, rows.columnInt64(1)))
                replaced.append(rows.columnText(0));
        }
        if (step != SQLITE_DONE)
            return false;
    }
    for (const QString &worker : replaced) {
        SqliteStatement remove = db.prepare(kRemoveWatcher);
        // The bind is checked as well: an unbound parameter is NULL, which matches no row, and the
        // DELETE would still end in SQLITE_DONE.
        if (!remove.isValid() || !remove.bindText(1, worker) || remove.step() != SQLITE_DONE)
            return false;
    }
    return true;
}

WatcherStart SqliteProcessLog::registerNow(const WatcherPlan &plan)
{
    // A file that cannot take the row lets the watcher go on: the pass
    // finds the log's trouble for itself.
    const std::unique_ptr<SqliteConnection> db = openUsable(nullptr);
    // BEGIN IMMEDIATE takes the write lock before the overlap check. With a plain BEGIN, two
    // watchers starting together could both look, both see no overlap and then both register.
    // Returning here leaves m_registered as it is.
    if (!db || !db->execute(kCreateWatchers) || !db->execute("BEGIN IMMEDIATE"))
        return {};
    std::optional<QString> overlap;
    {
        SqliteStatement live = db->prepare(kLiveWatchers);
        if (live.isValid()) {
            // Bound as text but compared as a number, because live_until is an INTEGER column.
            live.bindText(1, number(nowMs()));
            live.bindText(2, QSysInfo::machineHostName());
            while (!overlap && live.step() == SQLITE_ROW) {
                const QString other = live.columnText(1);
                // Checks both directions, since either folder may contain the other. The same
                // folder is no overlap; its earlier rows are left to replaceEarlierWatchers().
                if (live.columnText(0) != m_worker
                    && (strictlyInside(other, plan.watchedFolder) || strictlyInside(plan.watchedFolder, other)))
                    overlap = other;
            }
        }
    }
    // Stops at the first thing that fails: with an overlap nothing is deleted or written, and
    // without the old rows cleared no new one is added. The rollback below then restores what was
    // there.
    const bool written = !overlap && replaceEarlierWatchers(*db, plan) && writeRow(*db, plan);
    db->execute(written ? "COMMIT" : "ROLLBACK");
    if (overlap) {
        WatcherStart start;
        start.outcome = WatcherStart::Outcome::refused;
        start.refusal = WatcherRefusal{
            WatcherRefusal::Reason::overlap, plan.watchedFolder, QSysInfo::machineHostName(), *overlap, {}};
        return start;
    }
    // False here makes refreshWatcher() go through the whole registration again, overlap check
    // included.
    m_registered = written;
    return {};
}

// The plan is kept even when the row could not be written, so that later refreshes can try again.
// Only a refusal leaves it unset.
WatcherStart SqliteProcessLog::registerWatcher(const WatcherPlan &plan)
{
    std::lock_guard lock(m_registrationMutex);
    const WatcherStart start = registerNow(plan);
    if (start.outcome != WatcherStart::Outcome::refused)
        m_plan = plan;
    return start;
}

// Without a plan this does nothing. With a row in place it just rewrites that row, without a new
// overlap check; otherwise it registers from the start, and that late attempt can still be
// refused.
WatcherStart SqliteProcessLog::refreshWatcher()
{
    std::lock_guard lock(m_registrationMutex);
    if (!m_plan)
        return {};
    if (m_registered) {
        // The result is not used: a write that fails is followed by another at the next refresh.
        // Since the statement inserts or updates, a row that has disappeared is made again, with a
        // new start time.
        if (const std::unique_ptr<SqliteConnection> db = openUsable(nullptr))
            writeRow(*db, *m_plan);
        return {};
    }
    const WatcherStart start = registerNow(*m_plan);
    // Dropping the plan turns later refreshes into no-ops, so a refused watcher does not register
    // after all.
    if (start.outcome == WatcherStart::Outcome::refused)
        m_plan.reset();
    return start;
}

// Clears the plan first, so that a refresh waiting for the mutex finds nothing to write and cannot
// mark the watcher as running again. Clearing the flag makes a second call return early.
void SqliteProcessLog::unregisterWatcher()
{
    std::lock_guard lock(m_registrationMutex);
    m_plan.reset();
    if (!std::exchange(m_registered, false))
        return;
    if (const std::unique_ptr<SqliteConnection> db = openUsable(nullptr)) {
        SqliteStatement statement = db->prepare(kStopWatcher);
        if (statement.isValid()) {
            statement.bindText(1, m_worker);
            statement.bindText(2, number(nowMs()));
            statement.step();
        }
    }
}

// Only replaces the copy in memory, without opening the file. The table gets it with the next
// writeRow(), and of several reports in between only the last is written.
void SqliteProcessLog::reportWatcher(const WatcherReport &report)
{
    std::lock_guard lock(m_reportMutex);
    m_report = report;
}

// Builds a snapshot of the registered watchers and the log's totals. readable is set last, so each
// early return leaves it unset, with the reason in problem.
FleetView SqliteProcessLog::fleet()
{
    FleetView view;
    view.readAt = QDateTime::fromMSecsSinceEpoch(nowMs());
    // Asking is no reason to make a log where there is none.
    if (!QFileInfo::exists(m_databasePath)) {
        view.problem = QStringLiteral("there is no such file");
        return view;
    }
    const std::unique_ptr<SqliteConnection> db = openUsable(&view.problem);
    if (!db)
        return view;
    // Creating the table here makes a log that no watcher has used yet read as an empty fleet and
    // not as an error.
    if (!db->execute(kCreateWatchers)) {
        view.problem = db->errorMessage();
        return view;
    }
    SqliteStatement rows = db->prepare(kRegisteredWatchers);
    SqliteStatement totals = db->prepare(kLogTotals);
    if (!rows.isValid() || !totals.isValid() || totals.step() != SQLITE_ROW) {
        view.problem = db->errorMessage();
        return view;
    }
    view.totals.foldersMapped = totals.columnInt64(0);
    view.totals.filesRecorded = totals.columnInt64(1);
    // Uses the time shown as readAt, so that all rows are judged against the same moment as the
    // one the view reports.
    const qint64 now = view.readAt.toMSecsSinceEpoch();
    int step = SQLITE_ROW;
    while ((step = rows.step()) == SQLITE_ROW) {
        RegisteredWatcher watcher;
        watcher.host = rows.columnText(0);
        watcher.processId = rows.columnInt64(1);
        watcher.watchedFolder = rows.columnText(2);
        watcher.outputFolder = rows.columnText(3);
        watcher.started = QDateTime::fromMSecsSinceEpoch(rows.columnInt64(4));
        watcher.lastLook = QDateTime::fromMSecsSinceEpoch(rows.columnInt64(5));
        watcher.lookInterval = std::chrono::milliseconds(rows.columnInt64(6));
        // A state text that is not recognised is taken as watching; the check for lateness below
        // still applies to it.
        const WatcherState state = watcherStateFromKey(rows.columnText(7)).value_or(WatcherState::watching);
        const bool late = now - rows.columnInt64(5) > kGoneLooks * watcher.lookInterval.count();
        // Worked out for the view only, and the row keeps its state. A late watcher is shown as
        // gone unless it was stopped: stopped stays stopped however long ago its last look was.
        watcher.report.state = state != WatcherState::stopped && late ? WatcherState::gone : state;
        watcher.report.encryptedSinceStart = int(rows.columnInt64(8));
        watcher.report.failedSinceStart = int(rows.columnInt64(9));
        watcher.report.encryptedLastHour = int(rows.columnInt64(10));
        watcher.report.failedLastHour = int(rows.columnInt64(11));
        watcher.report.inFlight = inFlightFromText(rows.columnText(12).toUtf8());
        watcher.report.lastFailureFile = rows.columnText(13);
        watcher.report.lastFailureReason = rows.columnText(14);
        view.watchers.append(watcher);
    }
    // A read that breaks off returns no watchers, since a partial list would pass for the whole
    // fleet.
    if (step != SQLITE_DONE) {
        view.problem = db->errorMessage();
        view.watchers.clear();
        return view;
    }
    view.readable = true;
    return view;
}

} // namespace korvane
