// The exactly-once promise of a shared PostgreSQL log where the watched
// folders themselves are the trouble: two watchers over folders of which
// one contains the other, and one share mounted at two paths (a bindfs
// mount standing in for a second machine). Watched folders get a library
// identity (a marker file at their root) and the log keys its rows by it.

#include "FaultMatrixFixture.h"
#include "FileScanner.h"
#include "LibraryKeys.h"
#include "LibraryMarker.h"
#include "LicenceServiceDouble.h"
#include "PostgresCluster.h"
#include "PostgresProcessLog.h"
#include "ProcessLogSeed.h"
#include "tst_reliability_support.h"

#include <QHash>
#include <QSet>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTest>

#include <libpq-fe.h>

#include <csignal>
#include <memory>
#include <vector>

using namespace korvane;
using namespace korvane::testing;

namespace {

// Two limits: kDoneWaitMs is for watchers getting through work or deciding to refuse, kExitWaitMs
// for a single process starting or ending. They are upper bounds; the waits return as soon as
// their condition holds.
constexpr int kDoneWaitMs = 120000;
constexpr int kExitWaitMs = 60000;
// A second path to a folder marks the folder as reached through the second
// mount of the share, as another machine would reach it.
constexpr char16_t kOtherMount = u'@';

// Queries through a connection of the test's own, apart from the watchers'.
class LogDatabase
{
public:
    // PQconnectdb blocks until the attempt is over and hands back a connection object even when
    // the server refuses, so the constructor reports nothing. A caller has to check isOpen()
    // before relying on the answers.
    explicit LogDatabase(const QString &uri)
        : m_connection(PQconnectdb(uri.toUtf8().constData()))
    {
    }
    // libpq wants PQfinish for a failed connection too, so there is no status check here.
    ~LogDatabase() { PQfinish(m_connection); }
    // The object owns its connection; a copy would have PQfinish called twice on the same pointer.
    LogDatabase(const LogDatabase &) = delete;
    LogDatabase &operator=(const LogDatabase &) = delete;

    bool isOpen() const { return PQstatus(m_connection) == CONNECTION_OK; }

    // The first column of every row; nothing when the query fails.
    QStringList column(const char *sql) const
    {
        QStringList values;
        PGresult *result = PQexec(m_connection, sql);
        // A failed query and a query without rows both come back as an empty list. An SQL NULL
        // reads as an empty string, since PQgetvalue gives one for it.
        if (PQresultStatus(result) == PGRES_TUPLES_OK) {
            for (int r = 0; r < PQntuples(result); ++r)
                values << QString::fromUtf8(PQgetvalue(result, r, 0));
        }
        // A result that carries an error has to be released as well, so this stands outside the
        // condition.
        PQclear(result);
        return values;
    }
    // Gives -1 when the query fails, for instance while a table does not exist yet. Polling
    // conditions such as `== 1` or `>= 12` then simply stay false and are tried again.
    int count(const char *sql) const { return column(sql).value(0, QStringLiteral("-1")).toInt(); }
    bool execute(const char *sql) const
    {
        PGresult *result = PQexec(m_connection, sql);
        // Statements without rows (UPDATE, DELETE, DROP) end in COMMAND_OK, those with a row set
        // in TUPLES_OK; either counts as success.
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        PQclear(result);
        return ok;
    }

private:
    PGconn *m_connection;
};

// The share seen a second time through bindfs, at a path of its own, as a
// second machine mounting it would; unmounted when it goes.
class SecondMount
{
public:
    // Why a second mount cannot be made here; empty when it can.
    static QString unavailable()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("bindfs")).isEmpty())
            return QStringLiteral("bindfs is not installed (Debian package bindfs)");
        // FUSE needs the device opened for both reading and writing, so an existing /dev/fuse
        // without those rights also rules the mount out.
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            return QStringLiteral("/dev/fuse cannot be opened, so no FUSE mount can be made");
        return {};
    }

    // Shows `share` at `point`, creating `point` if needed. The share itself has to exist by then.
    bool mount(const QString &share, const QString &point)
    {
        if (!QDir().mkpath(point))
            return false;
        QProcess bindfs;
        bindfs.setProcessChannelMode(QProcess::ForwardedChannels);
        bindfs.start(QStringLiteral("bindfs"), {share, point});
        // bindfs goes to the background once the mount stands, so the started process ending with
        // 0 means that `point` can be used.
        if (!bindfs.waitForFinished(kExitWaitMs) || bindfs.exitCode() != 0)
            return false;
        // Set only after success: an empty m_point tells the destructor that there is nothing to
        // unmount.
        m_point = QFile::encodeName(point);
        return true;
    }
    // MNT_DETACH takes the mount out of the tree at once even if some process still has a file
    // open below it, where a plain unmount would fail as busy.
    ~SecondMount()
    {
        if (!m_point.isEmpty())
            ::umount2(m_point.constData(), MNT_DETACH);
    }

private:
    QByteArray m_point;
};

// Watchers as child processes, ended with SIGTERM (killed if need be) when
// the row ends.
class Watchers
{
public:
    // Catches tests that return early from a failed check: whatever still runs is killed outright,
    // without the orderly SIGTERM of terminateRunning(), and waited for, so no watcher runs on
    // into the next row.
    ~Watchers()
    {
        for (const auto &process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(kExitWaitMs);
            }
        }
    }
    // Returns at once, before the child is known to run; callers follow with waitForStarted(). The
    // reference stays good when later calls grow the vector, because the vector moves the pointers
    // and not the QProcess objects.
    QProcess &start(const QProcessEnvironment &environment, const QStringList &arguments)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), arguments);
        m_processes.push_back(std::move(process));
        return *m_processes.back();
    }
    // Stops the watchers one after the other and tells whether they ended in order. One that had
    // already ended is passed over and not judged, so a refused watcher with exit code 2 does not
    // make this false.
    bool terminateRunning()
    {
        bool ended = true;
        for (const auto &process : m_processes) {
            if (process->state() == QProcess::NotRunning)
                continue;
            ::kill(pid_t(process->processId()), SIGTERM);
            // `ended` comes last in the chain so that the wait still happens for the remaining
            // processes after one has failed. A watcher that dies of the signal instead of
            // handling it counts as a crash exit and gives false.
            ended = process->waitForFinished(kExitWaitMs) && process->exitStatus() == QProcess::NormalExit
                    && process->exitCode() == 0 && ended;
        }
        return ended;
    }
    // Reading takes the text out of the process's buffer, so a second call shows only what was
    // written since. Just the last 3000 bytes per watcher are kept, to hold failure messages to a
    // readable length.
    QByteArray report()
    {
        QByteArray text;
        for (const auto &process : m_processes)
            text += "\n--- watcher ---\n" + process->readAllStandardError().right(3000);
        return text;
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

// The input paths the stand-in packager ran on, as its record names them.
QStringList packagedInputs(const QString &recordFile)
{
    // A path appears once per run, duplicates included; the callers count on that to notice a file
    // that was packaged twice.
    QStringList inputs;
    for (const QByteArray &line : readFile(recordFile).split('\n')) {
        const QList<QByteArray> arguments = line.split(' ');
        // Lines without exactly eight fields are skipped, among them the empty piece after the
        // last newline. The sixth field holds the path as hex over base64, so blanks in names such
        // as `old 0.mp4` do not upset the split at spaces.
        if (arguments.size() == 8)
            inputs << QString::fromUtf8(QByteArray::fromBase64(QByteArray::fromHex(arguments.at(5))));
    }
    return inputs;
}

} // namespace

// The PostgreSQL server and the licence service double start once for the whole class, while
// init() gives each data row a database of its own. Some tests run real korvane-batch processes
// against that database, others drive PostgresProcessLog objects inside the test process, which is
// quicker and lets them look at the answers directly.
class TestExactlyOnceLibrary
    : public QObject
    , private FaultMatrixFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void watchersOverOneShare_data();
    void watchersOverOneShare();
    void overlapRefusal_data();
    void overlapRefusal();
    void libraryMarker_data();
    void libraryMarker();
    void versionOneRowsKeyed();
    void historyAndForgetAfterKeying();

private:
    QString share() const { return work() + QStringLiteral("/share"); }
    // Lies beside the share and not inside it, so the second mount does not show up within the
    // tree it mirrors.
    QString otherMount() const { return work() + QStringLiteral("/elsewhere"); }
    // `relative` below the share; "@..." through the second mount.
    QString shared(const QString &relative) const
    {
        // The mark is cut off and the rest is put below the other mount: `lib/ProdD` becomes
        // share()/lib/ProdD, `@lib/ProdD` becomes otherMount()/lib/ProdD. Both name the same
        // directory once the mount is made.
        return relative.startsWith(kOtherMount) ? otherMount() + u'/' + relative.mid(1) : share() + u'/' + relative;
    }
    // Watchers of one row differ in `folder` alone; they share the output folder, the log and the
    // account, which is what makes them compete for the same files.
    QStringList watchArguments(const QString &folder) const
    {
        return {"watch", "--watch", folder, "--output", output(),       "--process-log", m_uri, "--stable-seconds",
                "1",     "--right", "5",    "--email",  m_account.email};
    }
    QProcessEnvironment environment() const
    {
        return cliEnvironment(home(), m_account.authString, {"KORVANE_STANDIN_SLEEP=0.05"});
    }
    // Each call makes an independent log object on the row's database, with a worker name of its
    // own, so two of them act as two watchers within one process.
    std::shared_ptr<PostgresProcessLog> newLog() const
    {
        ProcessLogOptions options;
        options.claimLease = std::chrono::seconds(30);
        return std::make_shared<PostgresProcessLog>(m_uri, options);
    }

    PostgresCluster m_cluster;
    QString m_uri;
    // Raised before use in init(), so the databases are called library_row1, library_row2 and so
    // on.
    int m_rows = 0;
};

void TestExactlyOnceLibrary::initTestCase()
{
    // Has to include the right 5 that watchArguments() passes with --right.
    m_account.rights = {{"5", "Standard"}};
    startService();
    QString error;
    // A failure here ends the whole run: Qt Test calls no test function after initTestCase() has
    // failed.
    QVERIFY2(m_cluster.start(&error), qPrintable(error));
}

void TestExactlyOnceLibrary::init()
{
    startRow();
    QString error;
    // The tests count whole tables (`SELECT count(*)` without a row filter), so registrations or
    // records left by an earlier row would spoil them. A new name per row avoids that without any
    // clearing up.
    const QString database = QStringLiteral("library_row%1").arg(++m_rows);
    QVERIFY2(m_cluster.createDatabase(database, &error), qPrintable(error));
    m_uri = m_cluster.connectionUri(database);
    QVERIFY(QDir().mkpath(output()));
}

void TestExactlyOnceLibrary::cleanup()
{
    endRow();
}

void TestExactlyOnceLibrary::cleanupTestCase()
{
    m_cluster.stop();
}

void TestExactlyOnceLibrary::watchersOverOneShare_data()
{
    QTest::addColumn<QString>("second"); // the second watcher's folder; the first watches lib
    QTest::addColumn<bool>("refused");
    // The second folder lies inside the first one's tree at the same mount, so the second watcher
    // has to give up.
    QTest::newRow("overlapping watched folders") << QStringLiteral("lib/ProdD") << true;
    // Both watch the same folder under different paths. Neither is refused, so here both work on
    // the same files and the log alone has to keep them from doing one twice.
    QTest::newRow("same share at two mount paths") << QStringLiteral("@lib") << false;
}

// Whatever the second watcher's folder, each product folder of lib gets one
// profile and one mapping, and every file is encrypted once.
void TestExactlyOnceLibrary::watchersOverOneShare()
{
    QFETCH(QString, second);
    QFETCH(bool, refused);
    // Declared ahead of the Watchers below and so destroyed after them: the processes are gone
    // before the mount they read through is taken away.
    SecondMount mount;
    if (second.startsWith(kOtherMount)) {
        if (const QString why = SecondMount::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        // The share directory must be there before bindfs can mirror it; the files follow later
        // and show through both paths.
        QVERIFY(QDir().mkpath(share()));
        QVERIFY(mount.mount(share(), otherMount()));
    }
    // Three folders with four files each make 12 inputs. The folder is part of the file name with
    // `/` turned into `-`, as in `ProdD/Sub/ProdD-Sub lesson 0.mp4`, so no two files share a name.
    QStringList relatives;
    for (const QString &folder : {QStringLiteral("ProdA"), QStringLiteral("ProdD"), QStringLiteral("ProdD/Sub")}) {
        for (int i = 0; i < 4; ++i)
            relatives << folder + QStringLiteral("/%1 lesson %2.mp4").arg(QString(folder).replace(u'/', u'-')).arg(i);
    }
    for (const QString &relative : std::as_const(relatives))
        QVERIFY(writeFile(shared(QStringLiteral("lib/") + relative), contentOf(relative)));
    // The double lives through all rows, so its list may already hold profiles of earlier ones;
    // only the growth is compared.
    const qsizetype profilesBefore = m_double->createdProfiles().size();
    LogDatabase db(m_uri);
    QVERIFY(db.isOpen());

    Watchers watchers;
    // The first watcher must be registered before the second starts, or either could win and the
    // refusal might hit the wrong one. Until the watcher has created korvane_watchers the count is
    // -1, which keeps the wait going.
    QProcess &first = watchers.start(environment(), watchArguments(shared(QStringLiteral("lib"))));
    QVERIFY(first.waitForStarted(kExitWaitMs));
    // The second starts once the first is registered.
    QTRY_VERIFY2_WITH_TIMEOUT(db.count("SELECT count(*) FROM korvane_watchers") == 1, watchers.report().constData(),
                              kDoneWaitMs);
    QProcess &next = watchers.start(environment(), watchArguments(shared(second)));
    QVERIFY(next.waitForStarted(kExitWaitMs));
    if (refused) {
        QVERIFY2(next.waitForFinished(kDoneWaitMs), "the watcher over an overlapping folder kept running");
        // Exit code 2 stands for a refused start. The message has to name both folders as paths of
        // this machine, not as library keys.
        QCOMPARE(next.exitCode(), 2);
        const QString said = QString::fromUtf8(next.readAllStandardError());
        const QString expected = QStringLiteral("❌ Another watcher on %1 watches %2, which overlaps %3")
                                     .arg(QSysInfo::machineHostName(), shared(QStringLiteral("lib")), shared(second));
        QVERIFY2(said.contains(expected), qPrintable(said));
    }

    // Also ends when the first watcher has died, so a crash does not cost the full two minutes;
    // the counts below then fail. `>=` lets the wait end on surplus rows too, which the exact
    // comparison further down reports.
    QTRY_VERIFY2_WITH_TIMEOUT(first.state() == QProcess::NotRunning
                                  || db.count("SELECT count(*) FROM file_process_details") >= relatives.size(),
                              watchers.report().constData(), kDoneWaitMs);
    // The watchers are stopped before anything is counted, so the log and the packager's record no
    // longer change under the checks.
    QVERIFY2(watchers.terminateRunning(), watchers.report().constData());
    // Each row stays, marked stopped, for the fleet view.
    QCOMPARE(db.count("SELECT count(*) FROM korvane_watchers WHERE state <> 'stopped'"), 0);

    // One profile and one mapping per product folder of lib.
    QCOMPARE(m_double->createdProfiles().size() - profilesBefore, 2);
    const std::optional<QString> library = readLibraryMarker(shared(QStringLiteral("lib/.korvane-library")));
    QVERIFY(library);
    QStringList mapped = db.column("SELECT folder_path FROM folder_license_map");
    // The query has no ORDER BY, so PostgreSQL may return the rows in either order.
    mapped.sort();
    QCOMPARE(mapped, QStringList({*library + QStringLiteral(":/ProdA"), *library + QStringLiteral(":/ProdD")}));

    // Every file once, whichever path it was reached by.
    QCOMPARE(db.count("SELECT count(*) FROM file_process_details"), relatives.size());
    // A file may have been packaged through either mount. Paths below the other mount are
    // rewritten to the share, so otherMount()/lib/ProdA/x and share()/lib/ProdA/x add to the same
    // counter; the slash in the test keeps a folder whose name merely starts alike from matching.
    QHash<QString, int> runs;
    for (QString input : packagedInputs(record())) {
        if (input.startsWith(otherMount() + u'/'))
            input = share() + input.mid(otherMount().size());
        ++runs[input];
    }
    for (const QString &relative : std::as_const(relatives)) {
        const QString path = shared(QStringLiteral("lib/") + relative);
        QVERIFY2(runs.value(path) == 1, qPrintable(QStringLiteral("%1: %2 runs").arg(path).arg(runs.value(path))));
    }
    // The loop above looks up expected files only. Comparing the total as well catches a run on
    // something that is not among the 12, such as the marker file.
    QCOMPARE(packagedInputs(record()).size(), relatives.size());
}

void TestExactlyOnceLibrary::overlapRefusal_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("firstStale");
    QTest::addColumn<bool>("refused");
    QTest::newRow("parent of a live watcher's folder") << "lib/ProdD"
                                                       << "lib" << false << true;
    QTest::newRow("child of a live watcher's folder") << "lib"
                                                      << "lib/ProdD" << false << true;
    QTest::newRow("grandchild of a live watcher's folder") << "lib"
                                                           << "lib/ProdD/Sub" << false << true;
    QTest::newRow("the same folder (a fleet over one share)") << "lib"
                                                              << "lib" << false << false;
    QTest::newRow("sibling folders") << "lib/ProdA"
                                     << "lib/ProdD" << false << false;
    // `lib/Prod` is a text prefix of `lib/ProdD` but not its parent, so the overlap check has to
    // compare whole path components.
    QTest::newRow("a name that only begins the same") << "lib/Prod"
                                                      << "lib/ProdD" << false << false;
    QTest::newRow("a stale registration is not counted") << "lib"
                                                         << "lib/ProdD" << true << false;
    // From here on the two paths have different mount points. Comparing the paths as text would
    // find no overlap, yet the refusal is expected just as on one mount.
    QTest::newRow("child across machines") << "lib"
                                           << "@lib/ProdD" << false << true;
    QTest::newRow("parent across machines") << "lib/ProdD"
                                            << "@lib" << false << true;
    QTest::newRow("the same folder across machines") << "lib"
                                                     << "@lib" << false << false;
}

void TestExactlyOnceLibrary::overlapRefusal()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, firstStale);
    QFETCH(bool, refused);
    // The folders of every row are made each time, whichever two the row uses, so that the outcome
    // depends on the overlap and not on a missing directory.
    QVERIFY(QDir().mkpath(share() + QStringLiteral("/lib/ProdD/Sub")));
    QVERIFY(QDir().mkpath(share() + QStringLiteral("/lib/ProdA")));
    QVERIFY(QDir().mkpath(share() + QStringLiteral("/lib/Prod")));
    SecondMount mount;
    if (second.startsWith(kOtherMount)) {
        if (const QString why = SecondMount::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(mount.mount(share(), otherMount()));
    }

    const std::shared_ptr<PostgresProcessLog> one = newLog();
    const std::shared_ptr<PostgresProcessLog> two = newLog();
    const WatcherStart started = one->registerWatcher({shared(first), output(), std::chrono::seconds(5)});
    QCOMPARE(started.outcome, WatcherStart::Outcome::registered);
    LogDatabase db(m_uri);
    // Moves the end of the first registration one second into the past, which gives the state of a
    // watcher that stopped refreshing without having to wait for it.
    if (firstStale)
        QVERIFY(db.execute("UPDATE korvane_watchers SET live_until = now() - interval '1 second'"));

    const WatcherStart answer = two->registerWatcher({shared(second), output(), std::chrono::seconds(5)});
    // Read while both objects are still registered or refused; the checks on the list in both
    // branches use this one snapshot.
    const std::optional<QList<WatcherEntry>> live = two->liveWatchers();
    QVERIFY(live);
    if (refused) {
        QCOMPARE(answer.outcome, WatcherStart::Outcome::refused);
        QVERIFY(answer.refusal);
        QCOMPARE(answer.refusal->reason, WatcherRefusal::Reason::overlap);
        QCOMPARE(answer.refusal->otherHost, QSysInfo::machineHostName());
        QCOMPARE(answer.refusal->otherFolder, shared(first));
        QCOMPARE(answer.refusal->ourFolder, shared(second));
        // The refused attempt must leave no live entry behind, so the first watcher is the only
        // one listed.
        QCOMPARE(live->size(), 1);
        QCOMPARE(live->first().workerId, one->workerName());
        // Refused, it holds no registration that a look could refresh.
        two->refreshWatcher();
        QCOMPARE(two->liveWatchers()->size(), 1);
    } else {
        QCOMPARE(answer.outcome, WatcherStart::Outcome::registered);
        // A stale first registration is not listed, which leaves the second alone; otherwise both
        // are there. In either case the newcomer is the last entry.
        QCOMPARE(live->size(), firstStale ? 1 : 2);
        QCOMPARE(live->last().workerId, two->workerName());
        QCOMPARE(live->last().watchedFolder, shared(second));
        QCOMPARE(live->last().host, QSysInfo::machineHostName());
        // Both logs live in the test process, so host and process id are the same for the two and
        // the worker name is what tells them apart.
        QCOMPARE(live->last().processId, qint64(QCoreApplication::applicationPid()));
    }
    // Stopping marks the registration stopped: no longer live.
    one->unregisterWatcher();
    // Called for a refused log as well, where there is no registration to stop; that has to be
    // harmless.
    two->unregisterWatcher();
    // The stale row counts here too: its lease has run out, but its state must still become
    // `stopped` through unregisterWatcher().
    QCOMPARE(db.count("SELECT count(*) FROM korvane_watchers WHERE state <> 'stopped'"), 0);
    QCOMPARE(two->liveWatchers()->size(), 0);
}

void TestExactlyOnceLibrary::libraryMarker_data()
{
    QTest::addColumn<QByteArray>("marker"); // what the folder holds before; empty: none
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("refused");
    QTest::newRow("created once, then kept") << QByteArray() << false << false;
    // The comment line and the final newline matter: the test compares the file byte for byte, so
    // a marker rewritten with the same id would still fail.
    QTest::newRow("one made elsewhere is kept")
        << QByteArray("# made by hand\nlibrary-id=1b4e28ba-2fa1-11d2-883f-0016d3cca427\n") << false << false;
    QTest::newRow("an unreadable marker refuses") << QByteArray("not a library mark\n") << false << true;
    QTest::newRow("a read-only share without one refuses") << QByteArray() << true << true;
    // Has no newline at the end, so the reader must accept an id that runs up to the end of the
    // file. Nothing needs to be written here, which is why a read-only share will do.
    QTest::newRow("a read-only share with one watches")
        << QByteArray("library-id=1b4e28ba-2fa1-11d2-883f-0016d3cca427") << true << false;
}

void TestExactlyOnceLibrary::libraryMarker()
{
    QFETCH(QByteArray, marker);
    QFETCH(bool, readOnly);
    QFETCH(bool, refused);
    const QString lib = share() + QStringLiteral("/lib");
    const QString markerPath = lib + QStringLiteral("/.korvane-library");
    QVERIFY(QDir().mkpath(lib + QStringLiteral("/ProdA")));
    QVERIFY(writeFile(lib + QStringLiteral("/ProdA/a.mp4"), "a"));
    // Has to come before the read-only mount below, which would make this write fail.
    if (!marker.isEmpty())
        QVERIFY(writeFile(markerPath, marker));
    Mounts mounts;
    if (readOnly) {
        // Without a mount namespace of its own the test could not remount the folder, so the
        // read-only rows are skipped rather than failed.
        if (!privateMountNamespace())
            QSKIP(kNoMountSkip);
        QVERIFY(mounts.readOnly(lib));
    }

    const std::shared_ptr<PostgresProcessLog> one = newLog();
    const WatcherStart start = one->registerWatcher({lib, output(), std::chrono::seconds(5)});
    if (refused) {
        QCOMPARE(start.outcome, WatcherStart::Outcome::refused);
        QCOMPARE(start.refusal->reason, WatcherRefusal::Reason::noIdentity);
        // In the row that starts without a marker both sides are empty, so this also shows that no
        // marker content was left behind.
        QCOMPARE(readFile(markerPath), marker); // never replaced
        // The command says so and does not start.
        const CliRun run = runCli(watchArguments(lib), environment());
        QCOMPARE(run.exitCode, 2);
        const QString said = run.err.join(u'\n');
        QVERIFY2(said.contains(QStringLiteral("❌ The library mark (.korvane-library) of the watched folder %1 can be "
                                              "neither read nor written")
                                   .arg(lib)),
                 qPrintable(said));
        // ProdA/a.mp4 is lying there ready, so zero runs means that the command stopped before it
        // touched any input.
        QCOMPARE(packagerRuns(record()), 0);
        return;
    }
    QCOMPARE(start.outcome, WatcherStart::Outcome::registered);
    // For the row without a marker this is the content just created. It becomes the reference that
    // the second watcher must leave untouched.
    const QByteArray made = readFile(markerPath);
    const std::optional<QString> id = readLibraryMarker(markerPath);
    QVERIFY2(id, made.constData());
    if (!marker.isEmpty())
        QCOMPARE(made, marker);
    // Ends the first registration so that the second watcher is the only live one and value(0)
    // below is its entry.
    one->unregisterWatcher();
    // Another watcher, later or elsewhere, keeps it.
    const std::shared_ptr<PostgresProcessLog> two = newLog();
    QCOMPARE(two->registerWatcher({lib, output(), std::chrono::seconds(5)}).outcome, WatcherStart::Outcome::registered);
    QCOMPARE(readFile(markerPath), made);
    QCOMPARE(two->liveWatchers()->value(0).libraryId, *id);
    two->unregisterWatcher();
    // Never taken for a file to encrypt, nor for a product folder.
    QList<FileItem> scanned;
    scanDirectory(lib, scanned);
    QCOMPARE(scanned.size(), 1);
    QCOMPARE(scanned.first().name, QStringLiteral("a.mp4"));
    QCOMPARE(QDir(lib).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"ProdA"});
}

// A version-1 database holds absolute paths; the first watcher of the new
// version keys them, and encrypts none of those files again.
void TestExactlyOnceLibrary::versionOneRowsKeyed()
{
    const QString lib = share() + QStringLiteral("/lib");
    const QString folder = lib + QStringLiteral("/ProdA");
    const QString license = QStringLiteral("7001");
    ProcessLogSeed seed;
    // The folder is already mapped to licence 7001, so the new file in it must go under that
    // profile and the double must see no request for another.
    seed.folder({QStringLiteral("ProdA"), folder, license, QStringLiteral("p7001"),
                 LicenceServiceDouble::encryptedParamFor(license)});
    for (int i = 0; i < 3; ++i) {
        const QString path = folder + QStringLiteral("/old %1.mp4").arg(i);
        QVERIFY(writeFile(path, contentOf(path)));
        seed.file({QFileInfo(path).fileName(), path, license, QStringLiteral("ProdA"), QString()});
    }
    // An absolute path outside the watched folder stays as it is.
    seed.file({QStringLiteral("x.mp4"), QStringLiteral("/elsewhere/x.mp4"), license, QStringLiteral("ProdA"), {}});
    QString problem;
    // Writes the rows with absolute paths. The three statements that follow take the database back
    // to version 1 by removing the watcher table and replacing the version number, so they have to
    // come after it.
    QVERIFY2(seed.writeTo(m_uri, &problem), qPrintable(problem));
    LogDatabase db(m_uri);
    QVERIFY(db.execute("DROP TABLE korvane_watchers"));
    QVERIFY(db.execute("DELETE FROM korvane_schema"));
    QVERIFY(db.execute("INSERT INTO korvane_schema (version) VALUES (1)"));
    const QString fresh = folder + QStringLiteral("/new.mp4");
    QVERIFY(writeFile(fresh, "new"));
    const qsizetype profilesBefore = m_double->createdProfiles().size();

    Watchers watchers;
    QProcess &watcher = watchers.start(environment(), watchArguments(lib));
    QVERIFY(watcher.waitForStarted(kExitWaitMs));
    // Four rows are there from the start, three old files and the one outside the folder. The
    // fifth can only come from new.mp4, so reaching 5 means that the new file is done.
    QTRY_VERIFY2_WITH_TIMEOUT(watcher.state() == QProcess::NotRunning
                                  || db.count("SELECT count(*) FROM file_process_details") >= 5,
                              watchers.report().constData(), kDoneWaitMs);
    QVERIFY2(watchers.terminateRunning(), watchers.report().constData());

    const std::optional<QString> id = readLibraryMarker(lib + QStringLiteral("/.korvane-library"));
    QVERIFY(id);
    QCOMPARE(db.count("SELECT max(version) FROM korvane_schema"), PostgresProcessLog::kSchemaVersion);
    // Holds only if the old rows were keyed before the watcher looked for work; otherwise the
    // three old files would seem new and be packaged again.
    QCOMPARE(packagedInputs(record()), QStringList{fresh});
    QCOMPARE(m_double->createdProfiles().size(), profilesBefore);
    QCOMPARE(db.column("SELECT folder_path FROM folder_license_map"), QStringList{*id + QStringLiteral(":/ProdA")});
    QStringList files = db.column("SELECT file_path FROM file_process_details");
    files.sort();
    // The path outside the library is expected exactly as seeded, the other four as
    // `<id>:/ProdA/<name>`. Both lists are sorted, as the query gives no order.
    QStringList expected{QStringLiteral("/elsewhere/x.mp4")};
    for (const QString &name : {QStringLiteral("new.mp4"), QStringLiteral("old 0.mp4"), QStringLiteral("old 1.mp4"),
                                QStringLiteral("old 2.mp4")})
        expected << *id + QStringLiteral(":/ProdA/") + name;
    expected.sort();
    QCOMPARE(files, expected);
}

// The history shows a keyed row by its path where this machine knows the
// library's root, else by its key; forget finds it by the path.
void TestExactlyOnceLibrary::historyAndForgetAfterKeying()
{
    const QString lib = share() + QStringLiteral("/lib");
    const QString path = lib + QStringLiteral("/ProdA/a.mp4");
    QVERIFY(writeFile(path, "a"));
    const std::shared_ptr<PostgresProcessLog> watcher = newLog();
    QCOMPARE(watcher->registerWatcher({lib, output(), std::chrono::seconds(5)}).outcome,
             WatcherStart::Outcome::registered);
    const QString id = *readLibraryMarker(lib + QStringLiteral("/.korvane-library"));
    const QString key = id + QStringLiteral(":/ProdA/a.mp4");
    // Takes the file through a whole session: claim, record, then look it up. The calls are given
    // the absolute path and recordedFilesBelow() answers in paths, although the table holds the
    // key. It runs three times, each time after the previous row was forgotten, so a forgotten
    // file must be claimable again.
    const auto recordIt = [&] {
        std::unique_ptr<ProcessLogSession> session = watcher->openSession();
        QVERIFY(session);
        QCOMPARE(session->claimFile(path), FileClaim::granted);
        QVERIFY(session->holdsClaim(path));
        QVERIFY(session->recordFile({QStringLiteral("a.mp4"), path, QStringLiteral("7"), QStringLiteral("ProdA")}));
        QVERIFY(session->isFileRecorded(path));
        QCOMPARE(*session->recordedFilesBelow(lib + QStringLiteral("/ProdA")), QSet<QString>{path});
    };
    recordIt();
    LogDatabase db(m_uri);
    QCOMPARE(db.column("SELECT file_path FROM file_process_details"), QStringList{key});
    QCOMPARE(watcher->history({}).records.value(0).filePath, path);

    // Another copy of the tool on this machine learns the root from the registry.
    const std::shared_ptr<PostgresProcessLog> other = newLog();
    // `other` never registered a watcher, so it can know the library's root only from the
    // database, where the first watcher is still live.
    QCOMPARE(other->history({}).records.value(0).filePath, path);
    QCOMPARE(other->forget(path), ForgetResult::removed);
    QCOMPARE(db.count("SELECT count(*) FROM file_process_details"), 0);

    // Once nobody here watches the library, the key as stored; the command
    // line forgets it by the path all the same (the marker names the library).
    recordIt();
    // With the registration stopped, no live watcher on this machine ties the library to a path
    // any more, so the next log object has to show the bare key.
    watcher->unregisterWatcher();
    const std::shared_ptr<PostgresProcessLog> later = newLog();
    QCOMPARE(later->history({}).records.value(0).filePath, key);
    // A separate process that shares nothing with the objects above but the database and the
    // folder on disk.
    const CliRun forget = runCli({"forget", "--process-log", m_uri, path}, environment());
    QCOMPARE(forget.exitCode, 0);
    QCOMPARE(db.count("SELECT count(*) FROM file_process_details"), 0);
    // And by the key, as the history showed it.
    recordIt();
    // Same object and same file as before, now named by the key. The row was recorded after the
    // watcher had unregistered, and it must still have been stored under that key.
    QCOMPARE(later->forget(key), ForgetResult::removed);
    QCOMPARE(db.count("SELECT count(*) FROM file_process_details"), 0);
}

KORVANE_RELIABILITY_MAIN(TestExactlyOnceLibrary)
#include "tst_exactlyonce_library.moc"
