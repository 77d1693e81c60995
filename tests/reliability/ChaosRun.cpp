/*
 * Puts a group of watcher processes under planned faults and collects evidence of how they coped.
 * run draws the fault plan, writes the tree, scripts slow licence replies and starts the watchers;
 * it then takes the faults one at a time, waiting for each threshold, before it stops the watchers
 * and gathers the results. The waits go through waitFor, which keeps Qt's events moving and notes
 * watchers that end on their own. Progress is read from the shared PostgreSQL log through a
 * separate connection, and what happens is collected in m_evidence.
 */
#include "ChaosRun.h"

#include "LicenceServiceDouble.h"
#include "PostgresCluster.h"
#include "tst_reliability_support.h"

#include <QDir>
#include <QTest>

#include <libpq-fe.h>

#include <algorithm>
#include <csignal>
#include <ctime>

namespace korvane::testing {

namespace {

constexpr qint64 kInFlightWaitMs = 20000;
// Bounds more than exits: starting a watcher, seeing it stopped and waiting for the last packagers
// use it too.
constexpr qint64 kExitWaitMs = 30000;
constexpr int kPollMs = 20;

const char kCountRecords[] = "SELECT count(*) FROM file_process_details";
const char kRecordedPaths[] = "SELECT file_path FROM file_process_details";
const char kRecords[] = "SELECT file_path, extract(epoch FROM process_time) FROM file_process_details";
const char kMappings[] = "SELECT folder_name, license_id FROM folder_license_map";
const char kClaimsOf[] = "SELECT file_path FROM korvane_file_claims WHERE worker LIKE $1";
// Terminating is a side effect of counting: the FILTER calls pg_terminate_backend for the rows
// that pass the WHERE, and the count is of the calls that returned true.
const char kTerminateWatchers[] = "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity "
                                  "WHERE application_name = 'korvane' AND pid <> pg_backend_pid()";

// Whole seconds are widened to 64 bits before scaling, so 5 s and 20 ns give 5000000020. Values
// from different clocks must not be subtracted from one another.
qint64 nowNs(clockid_t clock)
{
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The number keeps names apart once the letters wrap round: folder 0 is "12_Course A" and folder
// 26 is "38_Course A".
QString folderName(int folder)
{
    return QStringLiteral("%1_Course %2").arg(12 + folder).arg(QChar(u'A' + folder % 26));
}

// A stopped process shows "T" in /proc/PID/stat.
bool processStopped(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is looked for. The state letter follows it after one space. If there is no ')' at all, as
    // with empty text, the process counts as not stopped.
    const qsizetype close = stat.lastIndexOf(')');
    return close >= 0 && stat.mid(close + 2, 1) == "T";
}

} // namespace

ChaosSettings ChaosSettings::fromEnvironment(int defaultScale)
{
    ChaosSettings settings;
    bool given = false;
    settings.seed = qEnvironmentVariable("KORVANE_CHAOS_SEED").toULongLong(&given);
    // Missing or unparsable text gives a fresh seed, while a written 0 is kept. Two 32-bit draws
    // are joined, the first shifted up by 2^32, to fill all 64 bits.
    if (!given)
        settings.seed = std::random_device{}() * 4294967296ULL + std::random_device{}();
    settings.scale = qEnvironmentVariableIntValue("KORVANE_CHAOS_SCALE", &given);
    // Zero and negative scales fall back to the default as well, since the scale multiplies the
    // file count and the time bound.
    if (!given || settings.scale < 1)
        settings.scale = defaultScale;
    // A variable that is set but empty gives an empty list, and so a run without faults; one that
    // is unset keeps the default kinds.
    if (qEnvironmentVariableIsSet("KORVANE_CHAOS_FAULTS"))
        settings.faultKinds = qEnvironmentVariable("KORVANE_CHAOS_FAULTS").split(u',', Qt::SkipEmptyParts);
    return settings;
}

ChaosDatabase::ChaosDatabase(QString uri)
    : m_uri(std::move(uri))
{
}

ChaosDatabase::~ChaosDatabase()
{
    PQfinish(m_connection);
}

// Drops the old connection first; PQfinish accepts null, so the first call needs no special case.
// The new connection may have failed: callers see that from the status of their query.
void ChaosDatabase::connect()
{
    PQfinish(m_connection);
    const QByteArray uri = m_uri.toUtf8();
    // dbname carries the whole URI, which the last argument of PQconnectdbParams tells libpq to
    // expand. Later entries win over earlier ones, so an application_name or connect_timeout
    // inside the URI would replace those given here.
    const char *keywords[] = {"application_name", "connect_timeout", "dbname", nullptr};
    const char *values[] = {"korvane-chaos", "5", uri.constData(), nullptr};
    m_connection = PQconnectdbParams(keywords, values, 1);
}

std::optional<QList<QStringList>> ChaosDatabase::rows(const char *sql, const QStringList &parameters)
{
    // The second attempt is for a connection that broke unnoticed, as after a server restart:
    // PQstatus can still say OK until a query has failed on it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!m_connection || PQstatus(m_connection) != CONNECTION_OK)
            connect();
        QList<QByteArray> values;
        // These pointers borrow the bytes held in values, which therefore has to stay unchanged
        // until PQexecParams returns.
        std::vector<const char *> pointers;
        for (const QString &parameter : parameters)
            values << parameter.toUtf8();
        for (const QByteArray &value : values)
            pointers.push_back(value.constData());
        PGresult *result =
            PQexecParams(m_connection, sql, int(pointers.size()), nullptr, pointers.data(), nullptr, nullptr, 0);
        const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
        QList<QStringList> found;
        for (int r = 0; ok && r < PQntuples(result); ++r) {
            QStringList row;
            // PQgetvalue gives an empty string for an SQL NULL, so the rows don't tell the two
            // apart.
            for (int c = 0; c < PQnfields(result); ++c)
                row << QString::fromUtf8(PQgetvalue(result, r, c));
            found << row;
        }
        PQclear(result);
        if (ok)
            return found;
        // A query that failed on a working connection (no tables yet) is
        // not asked again.
        if (PQstatus(m_connection) == CONNECTION_OK)
            return std::nullopt;
    }
    return std::nullopt;
}

// An empty result gives -1 too, and text that isn't a number gives 0.
qint64 ChaosDatabase::number(const char *sql)
{
    const auto found = rows(sql);
    return found && !found->isEmpty() ? found->first().value(0).toLongLong() : -1;
}

// Both settings are moved into members, and the later initialisers read those members and not the
// parameters. This relies on m_settings and m_setting being declared ahead of m_random, m_db and
// m_runRecord.
ChaosRun::ChaosRun(ChaosSettings settings, ChaosSetting setting, PostgresCluster &cluster,
                   LicenceServiceDouble &service)
    : m_settings(std::move(settings))
    , m_setting(std::move(setting))
    , m_cluster(cluster)
    , m_service(service)
    , m_random(m_settings.seed)
    , m_db(m_setting.uri)
    , m_runRecord(m_setting.work + QStringLiteral("/runs"))
{
}

// Whatever still runs (a run cut short) is killed; the packagers left go on
// to their ends in folders that are about to go, which harms nothing.
ChaosRun::~ChaosRun()
{
    // Processes already replaced sit in m_killed and were waited for when they were killed, so the
    // current slots are enough here.
    for (Watcher &watcher : m_watchers) {
        if (watcher.process && watcher.process->state() != QProcess::NotRunning) {
            ::kill(pid_t(watcher.process->processId()), SIGCONT);
            watcher.process->kill();
            watcher.process->waitForFinished(kExitWaitMs);
        }
    }
}

// The draws come from m_random in a fixed order, so one seed with the same settings and standard
// library gives the same plan. Adding a draw or moving one changes the faults after it.
void ChaosRun::plan()
{
    const int files = m_settings.files();
    // Turns shares of the file count into a record count, both ends included: with 200 files, 0.05
    // to 0.8 draws from 10 to 160.
    const auto between = [this, files](double from, double to) {
        return std::uniform_int_distribution<int>(int(files * from), int(files * to))(m_random);
    };
    const auto victim = [this] { return std::uniform_int_distribution<int>(0, m_settings.watchers - 1)(m_random); };
    using Kind = PlannedFault::Kind;
    const auto wanted = [this](const char *kind) { return m_settings.faultKinds.contains(QLatin1String(kind)); };
    m_plan << PlannedFault{Kind::terminateWhileProvisioning,
                           std::uniform_int_distribution<int>(1, std::max(1, m_settings.folders / 2))(m_random), 0};
    for (int i = 0; i < 3 * m_settings.scale; ++i)
        m_plan << PlannedFault{Kind::terminate, between(0.05, 0.8), 0};
    for (int i = 0; i < m_settings.scale; ++i) {
        m_plan << PlannedFault{Kind::restart, between(0.2, 0.6), 0};
        const int killed = victim();
        m_plan << PlannedFault{Kind::kill, between(0.1, 0.5), killed};
        // Another watcher than the one killed.
        m_plan << PlannedFault{Kind::stop, between(0.3, 0.7),
                               (killed + 1 + victim() % (m_settings.watchers - 1)) % m_settings.watchers};
    }
    // Drawn whether made or not, so that leaving a kind out keeps the others' moments.
    m_plan.removeIf([&](const PlannedFault &fault) {
        switch (fault.kind) {
        case Kind::terminateWhileProvisioning:
        case Kind::terminate:
            return !wanted("terminate");
        case Kind::restart:
            return !wanted("restart");
        case Kind::kill:
            return !wanted("kill");
        case Kind::stop:
            return !wanted("stop");
        }
        return false;
    });
    // The provisioning fault goes first because its threshold counts profile requests and can't be
    // compared with record counts. The others rise by threshold, since run waits for them in turn;
    // equal ones keep the order they were drawn in.
    std::stable_sort(m_plan.begin(), m_plan.end(), [](const PlannedFault &a, const PlannedFault &b) {
        const bool aFirst = a.kind == Kind::terminateWhileProvisioning,
                   bFirst = b.kind == Kind::terminateWhileProvisioning;
        return aFirst != bFirst ? aFirst : a.threshold < b.threshold;
    });
}

void ChaosRun::writeTree()
{
    for (int folder = 0; folder < m_settings.folders; ++folder)
        m_evidence.folderNames << folderName(folder);
    // Files are dealt round the folders in turn. With 10 folders, file 7 becomes "19_Course
    // H/extras/lesson 0007.mp4", and its content is that path followed by 7 * 37 = 259 letters
    // "h". The path inside makes the contents differ even where the padding is equally long.
    for (int i = 0; i < m_settings.files(); ++i) {
        ChaosFile file;
        file.folder = i % m_settings.folders;
        // A few one level down; every name differs.
        file.relative = folderName(file.folder) + (i % 25 == 7 ? QStringLiteral("/extras") : QString())
                        + QStringLiteral("/lesson %1.mp4").arg(i, 4, 10, QChar(u'0'));
        file.content = "content of " + file.relative.toUtf8() + QByteArray((i * 37) % 4000, char('a' + i % 26));
        QVERIFY(writeFile(m_setting.watched + u'/' + file.relative, file.content));
        m_evidence.files << file;
    }
}

// Serves the first start and the start after a kill alike, with the same environment and
// arguments, which run must have set before.
void ChaosRun::startWatcher(size_t slot)
{
    Watcher &watcher = m_watchers.at(slot);
    if (watcher.process)
        m_killed.push_back(std::move(watcher.process));
    // The count of replaced processes goes into the name, so a restart doesn't write over the
    // earlier log: slot 1 starts with watcher1-0.log and, if it is the first one killed, goes on
    // in watcher1-1.log.
    watcher.logFile = m_setting.work + QStringLiteral("/watcher%1-%2.log").arg(slot).arg(m_killed.size());
    watcher.process = std::make_unique<QProcess>();
    watcher.process->setProcessEnvironment(m_environment);
    watcher.process->setProcessChannelMode(QProcess::MergedChannels);
    watcher.process->setStandardOutputFile(watcher.logFile);
    watcher.process->start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), m_arguments);
    QVERIFY2(watcher.process->waitForStarted(kExitWaitMs), qPrintable(watcher.process->errorString()));
    // Kept apart because QProcess reports 0 as the process id once the process has ended, and the
    // notes on ended watchers still need it.
    watcher.pid = watcher.process->processId();
}

// What is left of one budget shared by the threshold waits and the final wait. At scale 2 with 75
// s per scale it starts at 150000 ms; past that it stays at 0 and doesn't go negative.
qint64 ChaosRun::remainingMs() const
{
    return std::max<qint64>(0, qint64(m_settings.boundSecondsPerScale) * m_settings.scale * 1000 - m_clock.elapsed());
}

// The condition is tested before the time, so one that already holds succeeds even with a bound of
// 0. The bound is looked at between tests and doesn't cut short a slow condition.
bool ChaosRun::waitFor(const std::function<bool()> &condition, qint64 boundMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!condition()) {
        if (waited.elapsed() >= boundMs)
            return false;
        noteWatchersEndedUnasked();
        // qWait runs the event loop, which lets the QProcess objects notice that their processes
        // have ended; a plain sleep would leave their states stale.
        QTest::qWait(kPollMs);
    }
    return true;
}

// Every slot must hold a process by now, so this may be called only after run has started them
// all.
bool ChaosRun::allWatchersEnded() const
{
    return std::all_of(m_watchers.begin(), m_watchers.end(),
                       [](const Watcher &w) { return w.process->state() == QProcess::NotRunning; });
}

void ChaosRun::noteWatchersEndedUnasked()
{
    // Once stopAll has begun, an ended watcher is what was asked for and no longer a problem.
    if (m_stopping)
        return;
    for (size_t slot = 0; slot < m_watchers.size(); ++slot) {
        const Watcher &watcher = m_watchers.at(slot);
        // Remembered by process id and not by slot, so each end is reported once over many polls,
        // while a later process in the same slot could still be reported.
        if (watcher.process->state() != QProcess::NotRunning || m_endedUnasked.contains(watcher.pid))
            continue;
        m_endedUnasked << watcher.pid;
        m_evidence.watcherProblems << QStringLiteral("watcher %1 (pid %2) ended by itself (%3, status %4) after %5 s")
                                          .arg(slot)
                                          .arg(watcher.pid)
                                          .arg(watcher.process->exitStatus() == QProcess::CrashExit
                                                   ? QStringLiteral("crashed")
                                                   : QStringLiteral("exited"))
                                          .arg(watcher.process->exitCode())
                                          .arg(m_clock.elapsed() / 1000);
    }
}

// Counts distinct files of the tree, so a file recorded twice counts once and foreign paths not at
// all. A failed query counts as 0; during a wait that just means another poll.
int ChaosRun::recordedFiles()
{
    QSet<QString> expected, recorded;
    for (const ChaosFile &file : std::as_const(m_evidence.files))
        expected << file.relative;
    for (const QStringList &row : m_db.rows(kRecordedPaths).value_or(QList<QStringList>())) {
        const QString relative = ChaosChecks::relativeOf(row.value(0), m_setting.watched);
        if (expected.contains(relative))
            recorded << relative;
    }
    return int(recorded.size());
}

QSet<QString> ChaosRun::claimsOf(qint64 pid)
{
    QSet<QString> claimed;
    // The slashes on both sides make the whole number match: "%/123/%" finds process 123 but not
    // 1234.
    const QString pattern = QStringLiteral("%/") + QString::number(pid) + QStringLiteral("/%");
    for (const QStringList &row : m_db.rows(kClaimsOf, {pattern}).value_or(QList<QStringList>()))
        claimed << row.value(0);
    return claimed;
}

bool ChaosRun::hasRunInFlight(size_t slot)
{
    return !childProcesses("mp4encrypt", m_watchers.at(slot).process->processId()).isEmpty();
}

// Stamped with the monotonic clock, as are atNs and untilNs of the faults, so the timeline can be
// laid beside them.
void ChaosRun::note(const QString &event)
{
    m_evidence.timeline
        << QStringLiteral("%1 s: %2").arg(QString::number(double(nowNs(CLOCK_MONOTONIC)) / 1e9, 'f', 3), event);
}

void ChaosRun::terminateBackends()
{
    const qint64 ended = m_db.number(kTerminateWatchers);
    note(QStringLiteral("%1 backends terminated").arg(ended));
    ++m_evidence.terminations;
    // A failed query yields -1, which is noted as it is but adds nothing to the sum.
    m_evidence.backendsTerminated += int(std::max<qint64>(0, ended));
}

void ChaosRun::restartServer()
{
    QElapsedTimer took;
    took.start();
    QString error;
    // A restart that fails is recorded as a problem and still counted and timed. The connection of
    // m_db is cut as well; rows opens it again at the next query.
    if (!m_cluster.restart(&error))
        m_evidence.watcherProblems << QStringLiteral("the server did not restart: ") + error;
    ++m_evidence.restarts;
    note(QStringLiteral("server restarted in %1 ms").arg(took.elapsed()));
    m_evidence.longestRestartMs = std::max(m_evidence.longestRestartMs, took.elapsed());
}

// SIGKILL while a run is in flight (once one is, within a bound), and the
// watcher started again; the packager it leaves runs to its end.
void ChaosRun::killWatcher(size_t slot)
{
    // The result is deliberately not used: if no packager appears within the bound, the watcher is
    // killed all the same.
    waitFor([&] { return hasRunInFlight(slot); }, kInFlightWaitMs);
    QProcess &process = *m_watchers.at(slot).process;
    // A watcher that ended by itself is not this fault's doing; it gets no fault entry and isn't
    // started again.
    if (process.state() == QProcess::NotRunning)
        return;
    WatcherFault fault;
    fault.kind = WatcherFault::Kind::killed;
    // The id and both times are taken before the signal, as the id is gone once the process has
    // ended. From the kill to the new start nothing here calls waitFor, which would report this
    // watcher as ended unasked.
    fault.watcherPid = process.processId();
    fault.atRealNs = nowNs(CLOCK_REALTIME);
    fault.atNs = nowNs(CLOCK_MONOTONIC);
    process.kill();
    process.waitForFinished(kExitWaitMs);
    fault.untilNs = fault.atNs;
    // What it held stays in the log until the leases run out.
    fault.claimed = claimsOf(fault.watcherPid);
    m_evidence.faults << fault;
    note(QStringLiteral("watcher %1 (pid %2) killed, %3 claims left")
             .arg(slot)
             .arg(fault.watcherPid)
             .arg(fault.claimed.size()));
    startWatcher(slot);
    note(QStringLiteral("watcher %1 started again (pid %2)").arg(slot).arg(m_watchers.at(slot).pid));
}

// SIGSTOP while a run is in flight, held until its lease has run out (and
// a second more), then SIGCONT.
void ChaosRun::stopWatcher(size_t slot)
{
    waitFor([&] { return hasRunInFlight(slot); }, kInFlightWaitMs);
    Watcher &watcher = m_watchers.at(slot);
    if (watcher.process->state() == QProcess::NotRunning)
        return;
    WatcherFault fault;
    fault.kind = WatcherFault::Kind::stopped;
    fault.watcherPid = watcher.process->processId();
    fault.atRealNs = nowNs(CLOCK_REALTIME);
    fault.atNs = nowNs(CLOCK_MONOTONIC);
    ::kill(pid_t(fault.watcherPid), SIGSTOP);
    // SIGSTOP takes effect a little after kill returns. Claims are read once the process shows as
    // stopped, so that it can't send further statements in between.
    waitFor([&] { return processStopped(fault.watcherPid); }, kExitWaitMs);
    fault.claimed = claimsOf(fault.watcherPid);
    // With a lease of 8 s this is 9 s after the stop, and the wait is bounded at 10 s, so the
    // condition normally ends it and not the bound.
    const qint64 pastLeaseNs = fault.atNs + (m_settings.leaseSeconds + 1) * 1000000000LL;
    waitFor([&] { return nowNs(CLOCK_MONOTONIC) >= pastLeaseNs; }, (m_settings.leaseSeconds + 2) * 1000);
    // The second reading only adds: claims gone by now stay listed, and one the server committed
    // after the first reading is caught.
    fault.claimed += claimsOf(fault.watcherPid);
    // Taken before SIGCONT, so the recorded span ends while the watcher is still stopped.
    fault.untilNs = nowNs(CLOCK_MONOTONIC);
    ::kill(pid_t(fault.watcherPid), SIGCONT);
    m_evidence.faults << fault;
    note(QStringLiteral("watcher %1 (pid %2) stopped from %3 s, %4 claims, continued")
             .arg(slot)
             .arg(fault.watcherPid)
             .arg(QString::number(double(fault.atNs) / 1e9, 'f', 3))
             .arg(fault.claimed.size()));
}

// SIGTERM, as a service manager stops them, and the packagers they started
// waited for.
void ChaosRun::stopAll()
{
    // A last look before m_stopping silences the check, so that a watcher already gone isn't taken
    // for one that was stopped.
    noteWatchersEndedUnasked();
    m_stopping = true;
    // All are signalled before any is waited for, so they wind down side by side. SIGCONT goes
    // first because a stopped process doesn't handle SIGTERM until it continues.
    for (Watcher &watcher : m_watchers) {
        if (watcher.process->state() == QProcess::NotRunning)
            continue;
        ::kill(pid_t(watcher.process->processId()), SIGCONT);
        ::kill(pid_t(watcher.process->processId()), SIGTERM);
    }
    for (size_t slot = 0; slot < m_watchers.size(); ++slot) {
        QProcess &process = *m_watchers.at(slot).process;
        // The state is tested first because waitForFinished also returns false for a process that
        // has already ended.
        if (process.state() == QProcess::NotRunning || process.waitForFinished(int(kExitWaitMs)))
            continue;
        m_evidence.watcherProblems
            << QStringLiteral("watcher %1 did not end within %2 s of SIGTERM").arg(slot).arg(kExitWaitMs / 1000);
        process.kill();
        process.waitForFinished(int(kExitWaitMs));
    }
    // The record is shared by all watchers, so packagers left behind by a killed one are waited
    // for too. Runs still without an end after the bound go into the evidence like that.
    waitFor(
        [this] {
            const QList<StandinRun> runs = readStandinRuns(m_runRecord);
            return std::all_of(runs.begin(), runs.end(), [](const StandinRun &run) { return run.endNs.has_value(); });
        },
        kExitWaitMs);
}

// Called after stopAll, when the watchers no longer write. A failed query leaves its part of the
// evidence empty.
void ChaosRun::gather()
{
    m_evidence.watched = m_setting.watched;
    m_evidence.output = m_setting.output;
    m_evidence.runs = readStandinRuns(m_runRecord);
    m_evidence.profileRequests =
        m_service.requestCountsBy(QStringLiteral("AddLicenseProfile"), QStringLiteral("ProfileName"));
    for (const QStringList &row : m_db.rows(kRecords).value_or(QList<QStringList>()))
        m_evidence.records << qMakePair(row.value(0), row.value(1).toDouble());
    // Ids are added under the folder's name, so a folder mapped to two licences shows both.
    for (const QStringList &row : m_db.rows(kMappings).value_or(QList<QStringList>()))
        m_evidence.licensesOfFolder[row.value(0)] << row.value(1);
}

ChaosEvidence ChaosRun::run()
{
    plan();
    writeTree();
    // Each profile is answered a while after it is made, so that a watcher
    // is still provisioning when its backend goes.
    for (int i = 0; i < 3 * m_settings.folders; ++i) {
        // With ten folders this makes thirty slow replies, three per folder. They are queued
        // before the first watcher starts, so the first requests already meet them.
        ScriptedReply slow;
        slow.normalAnswer = true;
        slow.delayMs = m_settings.profileDelayMs;
        m_service.scriptNextReply(QStringLiteral("AddLicenseProfile"), slow);
    }
    m_environment = cliEnvironment(m_setting.home, m_setting.authString,
                                   {QStringLiteral("KORVANE_STANDIN_SLEEP=") + m_settings.packagerSeconds,
                                    QStringLiteral("KORVANE_STANDIN_RUN_RECORD=") + m_runRecord});
    m_arguments = QStringList{QStringLiteral("watch"),
                              QStringLiteral("--watch"),
                              m_setting.watched,
                              QStringLiteral("--output"),
                              m_setting.output,
                              QStringLiteral("--process-log"),
                              m_setting.uri,
                              QStringLiteral("--stable-seconds"),
                              QStringLiteral("1"),
                              QStringLiteral("--lease-seconds"),
                              QString::number(m_settings.leaseSeconds),
                              QStringLiteral("--jobs"),
                              QStringLiteral("2"),
                              QStringLiteral("--right"),
                              m_setting.rightId,
                              QStringLiteral("--email"),
                              m_setting.email};
    // Started after the tree is written, so the time bound covers the watchers and the faults
    // alone.
    m_clock.start();
    m_watchers.resize(size_t(m_settings.watchers));
    for (size_t slot = 0; slot < m_watchers.size(); ++slot) {
        startWatcher(slot);
        note(QStringLiteral("watcher %1 started (pid %2)").arg(slot).arg(m_watchers.at(slot).pid));
    }

    using Kind = PlannedFault::Kind;
    // The next threshold is looked at once the previous fault is over, so one passed in the
    // meantime fires at once. The waits also end when no watcher is left, as nothing could make
    // progress then.
    for (const PlannedFault &fault : std::as_const(m_plan)) {
        const bool reached =
            fault.kind == Kind::terminateWhileProvisioning
                ? waitFor(
                    [&] {
                        return m_service.requests(QStringLiteral("AddLicenseProfile")).size() >= fault.threshold
                               || allWatchersEnded();
                    },
                    remainingMs())
                : waitFor([&] { return recordedFiles() >= fault.threshold || allWatchersEnded(); }, remainingMs());
        // Running out of time or of watchers drops the rest of the plan; stopping and gathering
        // still follow.
        if (!reached || allWatchersEnded())
            break;
        switch (fault.kind) {
        case Kind::terminateWhileProvisioning:
        case Kind::terminate:
            terminateBackends();
            break;
        case Kind::restart:
            restartServer();
            break;
        case Kind::kill:
            killWatcher(size_t(fault.victim));
            break;
        case Kind::stop:
            stopWatcher(size_t(fault.victim));
            break;
        }
    }
    // The wait also succeeds when all watchers have ended, so the count is taken again to tell a
    // finished log from a dead run.
    m_evidence.allRecordedInTime =
        waitFor([this] { return recordedFiles() >= m_settings.files() || allWatchersEnded(); }, remainingMs())
        && recordedFiles() >= m_settings.files();
    stopAll();
    gather();
    return m_evidence;
}

QByteArray ChaosRun::watcherLogs() const
{
    // Takes up to 1500 bytes from the end of each log, those of replaced watchers included, in
    // name order.
    QByteArray text;
    QStringList logs = QDir(m_setting.work).entryList({QStringLiteral("watcher*.log")}, QDir::Files, QDir::Name);
    for (const QString &log : logs)
        text += "\n--- " + log.toUtf8() + " (last lines) ---\n" + readFile(m_setting.work + u'/' + log).right(1500);
    return text;
}

} // namespace korvane::testing
