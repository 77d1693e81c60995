/*
 * Runs the batch executable's status command as a child process and checks its exit code, its text
 * and JSON output and its error text. The rows it reports come from real watcher processes started
 * on folders of the fixture, which write to the same log, a SQLite file or a PostgreSQL database.
 * The licence double and the PostgreSQL server are started once for the run and the folders are
 * made before each test. Watchers change their rows in their own time, so the tests mostly poll,
 * with a fresh status process per look, until the expected state appears.
 */
#include "LicenceServiceDouble.h"
#include "PostgresLogFixture.h"
#include "ShortLookWatchers.h"
#include "tst_manual_support.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace korvane::testing;

namespace {

// Upper limit for one wait, in milliseconds: 60000 is one minute. The waits end as soon as their
// condition holds, so a passing test seldom comes near it.
constexpr int kWaitMs = 60000;

struct Run
{
    // Stays -1 when the command did not finish in time, which matches none of the exit codes 0, 1
    // and 2 that the tests expect.
    int exitCode = -1;
    QString out;
    QString err;
};

// The watcher rows of `status --json`, by watched folder.
QHash<QString, QJsonObject> rowsByFolder(const QJsonObject &status)
{
    // A later row for the same folder replaces an earlier one here, so this cannot show
    // duplicates. An answer without "watchers" gives an empty hash.
    QHash<QString, QJsonObject> rows;
    for (const QJsonValue &row : status.value(QStringLiteral("watchers")).toArray())
        rows.insert(row.toObject().value(QStringLiteral("watched_folder")).toString(), row.toObject());
    return rows;
}

} // namespace

// korvane-batch status as an administrator runs it, over the registry real
// watcher processes keep: in a SQLite file and in a PostgreSQL server.
class TestStatusCommand : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls initTestCase() once before all tests and init() before each test, and before
    // each row of a data-driven one.
    void initTestCase();
    void init();

    void usageAndUnusableLogs_data();
    void usageAndUnusableLogs();
    void sqliteRowFollowsItsWatcher();
    void sqliteRefusesAnOverlappingWatcher();
    void goneShareIsSaidOnceAndShown();
    void postgresWatcherThatStopsLookingIsGone();
    void aRestartedWatcherTakesTheRowsOfThoseBeforeIt_data();
    void aRestartedWatcherTakesTheRowsOfThoseBeforeIt();

private:
    std::unique_ptr<WatchProcess> startWatch(const QString &folder, const QString &log,
                                             const QStringList &extraEnvironment = {});
    Run status(const QStringList &arguments);
    // `status --json` once the row of `folder` is in `state`; its last answer.
    QJsonObject waitForState(const QString &log, const QString &folder, const QString &state);
    QString sqliteLog() const { return m_folders.path(QStringLiteral("log.db")); }

    std::unique_ptr<LicenceServiceDouble> m_double;
    PostgresLogFixture m_postgres{QStringLiteral("status")};
    ShortLookWatchers m_folders;
    DoubleAccount m_account;
};

void TestStatusCommand::initTestCase()
{
    // The rights are set before the double is built from this account.
    m_account.rights = {{"5", "Standard"}};
    m_double = std::make_unique<LicenceServiceDouble>(m_account);
    QString error;
    // QVERIFY2 returns from the function on failure, so the environment is touched only once the
    // double has started. A failure in initTestCase() makes Qt Test skip all the tests.
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    m_double->applyToEnvironment();
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
}

void TestStatusCommand::init()
{
    QVERIFY(m_folders.makeFolders());
}

std::unique_ptr<WatchProcess> TestStatusCommand::startWatch(const QString &folder, const QString &log,
                                                            const QStringList &extraEnvironment)
{
    // The folder goes in as its short name, such as "a", while the rows in the log hold the full
    // path. The log may be a file path or a PostgreSQL URI. The caller owns the returned watcher.
    return m_folders.start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), {m_account.email, m_account.authString}, folder,
                           log, {}, extraEnvironment);
}

Run TestStatusCommand::status(const QStringList &arguments)
{
    QProcess process;
    // A copy of this process's environment: the changes below reach the child but not the test or
    // the watchers it starts.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), m_folders.home());
    // No sign-in: nothing of the account reaches the command.
    environment.remove(QStringLiteral("KORVANE_AUTH_STRING"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), QStringList{QStringLiteral("status")} + arguments);
    // Closing the child's standard input gives it end of file, so a read there cannot block until
    // the timeout.
    process.closeWriteChannel();
    // Also false when the executable could not be started. The default Run is returned then, and
    // the QProcess destructor kills a child that is still running.
    if (!process.waitForFinished(kWaitMs))
        return {};
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

QJsonObject TestStatusCommand::waitForState(const QString &log, const QString &folder, const QString &state)
{
    // Kept outside the lambda so that the last answer survives the polling. The result of the wait
    // is dropped: after a timeout the caller gets that last answer, whatever state it shows.
    QJsonObject answer;
    (void)QTest::qWaitFor(
        [&] {
            const Run run = status({QStringLiteral("--process-log"), log, QStringLiteral("--json")});
            // Output that is no JSON, as when the log does not exist yet, parses to an empty
            // object. Its state then reads as an empty string, matches nothing, and the polling
            // goes on.
            answer = QJsonDocument::fromJson(run.out.toUtf8()).object();
            return rowsByFolder(answer).value(m_folders.path(folder)).value(QStringLiteral("state")).toString()
                   == state;
        },
        kWaitMs);
    return answer;
}

void TestStatusCommand::usageAndUnusableLogs_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    // Exit code 2 stands for a wrong command line, 1 for a well-formed one whose log cannot be
    // used.
    QTest::newRow("unknown argument") << QStringList{"--watch", "x"} << 2 << "unknown argument: --watch";
    QTest::newRow("an argument") << QStringList{"x"} << 2 << "unknown argument: x";
    QTest::newRow("empty log") << QStringList{"--process-log", ""} << 2 << "--process-log needs";
    // Qt Test runs this data function before init(), so the row carries the marker @D@ and the
    // test body puts the real folder in its place.
    QTest::newRow("no such file") << QStringList{"--process-log", "@D@/none.db"} << 1 << "there is no such file";
    // PostgreSQL clients take a host that is an absolute path as the directory of a Unix socket.
    // No server listens in the test folder, and connect_timeout limits the attempt to 2 seconds.
    QTest::newRow("server not there") << QStringList{"--process-log", "postgresql:///x?host=@D@&connect_timeout=2"} << 1
                                      << "cannot be used";
}

void TestStatusCommand::usageAndUnusableLogs()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    arguments.replaceInStrings(QStringLiteral("@D@"), m_folders.root());
    const Run run = status(arguments);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(said), qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
    // Asking made no log.
    QVERIFY(!QFile::exists(m_folders.path(QStringLiteral("none.db"))));
}

void TestStatusCommand::sqliteRowFollowsItsWatcher()
{
    const QString held = m_folders.path(QStringLiteral("a/12_Movies/held.mp4"));
    // The hold file is there before the watcher starts, so held.mp4 stays in flight until the test
    // removes it. Without it the film could be finished before status is asked.
    QVERIFY(writeFile(m_folders.path(QStringLiteral("holds/held.mp4.hold")), "held"));
    QVERIFY(writeFile(held, "film"));
    auto watcher = startWatch(QStringLiteral("a"), sqliteLog());
    QVERIFY2(watcher->waitForStderr(QStringLiteral("processing ")), qPrintable(watcher->stderrText()));

    // Watching, with the file in flight.
    const QJsonObject running = waitForState(sqliteLog(), QStringLiteral("a"), QStringLiteral("watching"));
    QJsonObject row = rowsByFolder(running).value(m_folders.path(QStringLiteral("a")));
    // The state can read "watching" before the file is listed in flight, so this polls again. The
    // assignment inside the macro leaves the matching row in `row` for the checks that follow.
    QTRY_COMPARE_WITH_TIMEOUT(
        (row = rowsByFolder(
                   QJsonDocument::fromJson(status({"--process-log", sqliteLog(), "--json"}).out.toUtf8()).object())
                   .value(m_folders.path(QStringLiteral("a"))))
            .value("in_flight")
            .toArray()
            .size(),
        1, kWaitMs);
    QCOMPARE(row.value("in_flight").toArray().at(0).toObject().value("file").toString(), held);
    QCOMPARE(row.value("host").toString(), QSysInfo::machineHostName());
    QCOMPARE(row.value("pid").toInteger(), watcher->processId());
    QCOMPARE(row.value("output_folder").toString(), m_folders.path(QStringLiteral("out-a")));
    QCOMPARE(row.value("look_interval_seconds").toDouble(), 1.0);
    QCOMPARE(running.value("log").toString(), sqliteLog());
    // The same question without --json gives the table for people; the spaces around " watching "
    // match it as a word of its own.
    const Run people = status({"--process-log", sqliteLog()});
    QCOMPARE(people.exitCode, 0);
    QVERIFY2(people.out.startsWith("HOST "), qPrintable(people.out));
    QVERIFY2(people.out.contains(" watching "), qPrintable(people.out));
    QVERIFY2(people.out.contains(held + " for "), qPrintable(people.out));

    // Done: counted, nothing in flight.
    QVERIFY(QFile::remove(m_folders.path(QStringLiteral("holds/held.mp4.hold"))));
    QVERIFY2(watcher->waitForStderr(QStringLiteral("completed ")), qPrintable(watcher->stderrText()));
    // The "completed" line on stderr and the count in the log are separate writes, so seeing the
    // first does not prove the second.
    QTRY_VERIFY_WITH_TIMEOUT(
        rowsByFolder(QJsonDocument::fromJson(status({"--process-log", sqliteLog(), "--json"}).out.toUtf8()).object())
                .value(m_folders.path(QStringLiteral("a")))
                .value("encrypted_since_start")
                .toInt()
            == 1,
        kWaitMs);
    const QJsonObject done =
        QJsonDocument::fromJson(status({"--process-log", sqliteLog(), "--json"}).out.toUtf8()).object();
    row = rowsByFolder(done).value(m_folders.path(QStringLiteral("a")));
    QCOMPARE(row.value("encrypted_last_hour").toInt(), 1);
    QVERIFY(row.value("in_flight").toArray().isEmpty());
    QCOMPARE(done.value("totals").toObject().value("files_recorded").toInt(), 1);
    QCOMPARE(done.value("totals").toObject().value("folders_mapped").toInt(), 1);

    // Stopped: the row stays, and a stopped watcher is no trouble.
    QCOMPARE(watcher->terminate(), 0);
    const Run stopped = status({"--process-log", sqliteLog(), "--json"});
    QCOMPARE(stopped.exitCode, 0);
    QCOMPARE(rowsByFolder(QJsonDocument::fromJson(stopped.out.toUtf8()).object())
                 .value(m_folders.path(QStringLiteral("a")))
                 .value("state")
                 .toString(),
             "stopped");
}

void TestStatusCommand::sqliteRefusesAnOverlappingWatcher()
{
    for (const char *folder : {"a/inner", "out-a/inner"})
        QVERIFY(QDir().mkpath(m_folders.path(QLatin1String(folder))));
    auto outer = startWatch(QStringLiteral("a"), sqliteLog());
    // The outer watcher's row must be in the log before the inner one starts, or the inner one
    // could find nothing to overlap with.
    waitForState(sqliteLog(), QStringLiteral("a"), QStringLiteral("watching"));
    auto inner = startWatch(QStringLiteral("a/inner"), sqliteLog());
    QVERIFY(inner->process().waitForFinished(kWaitMs));
    // The refused watcher ends by itself with 2, the code status uses for a wrong command line.
    QCOMPARE(inner->process().exitCode(), 2);
    const QString said = QString::fromUtf8(inner->process().readAllStandardError());
    QVERIFY2(said.contains(QStringLiteral("watches %1, which overlaps %2")
                               .arg(m_folders.path(QStringLiteral("a")), m_folders.path(QStringLiteral("a/inner")))),
             qPrintable(said));
    // A folder beside it is no overlap.
    auto beside = startWatch(QStringLiteral("b"), sqliteLog());
    const QJsonObject both = waitForState(sqliteLog(), QStringLiteral("b"), QStringLiteral("watching"));
    // The two rows are those of "a" and "b"; a row left by the refused watcher on "a/inner" would
    // make three.
    QCOMPARE(rowsByFolder(both).size(), 2);
    QCOMPARE(outer->terminate(), 0);
    QCOMPARE(beside->terminate(), 0);
}

void TestStatusCommand::goneShareIsSaidOnceAndShown()
{
    const QString folder = m_folders.path(QStringLiteral("b"));
    auto watcher = startWatch(QStringLiteral("b"), sqliteLog());
    waitForState(sqliteLog(), QStringLiteral("b"), QStringLiteral("watching"));
    QVERIFY(QDir(folder).removeRecursively());
    // The text stops before the reason, which depends on the system's error, so the same string
    // serves for the wait and for the count at the end.
    const QString stalled = QStringLiteral("korvane-batch: the watched folder %1 cannot be listed: ").arg(folder);
    QVERIFY2(watcher->waitForStderr(stalled), qPrintable(watcher->stderrText()));
    const QJsonObject gone = waitForState(sqliteLog(), QStringLiteral("b"), QStringLiteral("share_gone"));
    // The watcher process is alive, yet its missing folder alone makes the command exit with 1.
    QCOMPARE(status({"--process-log", sqliteLog()}).exitCode, 1);
    QVERIFY2(status({"--process-log", sqliteLog()}).out.contains(" share gone "), "share gone not shown");
    QVERIFY(QDir().mkpath(folder));
    const QString recovered = QStringLiteral("korvane-batch: the watched folder %1 can be listed again").arg(folder);
    QVERIFY2(watcher->waitForStderr(recovered), qPrintable(watcher->stderrText()));
    waitForState(sqliteLog(), QStringLiteral("b"), QStringLiteral("watching"));
    QCOMPARE(status({"--process-log", sqliteLog()}).exitCode, 0);
    // The watcher is ended before the counting, so a message repeated late would be counted too.
    QCOMPARE(watcher->terminate(), 0);
    // Once each, though the folder was missing for several looks.
    QCOMPARE(watcher->stderrText().count(stalled), 1);
    QCOMPARE(watcher->stderrText().count(recovered), 1);
}

void TestStatusCommand::postgresWatcherThatStopsLookingIsGone()
{
    QString error;
    // A new database starts with no rows, so the totals checked below come from this test's one
    // film.
    QVERIFY2(m_postgres.newDatabase(&error), qPrintable(error));
    const QString uri = m_postgres.uri();
    QVERIFY(writeFile(m_folders.path(QStringLiteral("a/12_Movies/x.mp4")), "film"));
    auto first = startWatch(QStringLiteral("a"), uri);
    auto second = startWatch(QStringLiteral("b"), uri);
    waitForState(uri, QStringLiteral("a"), QStringLiteral("watching"));
    waitForState(uri, QStringLiteral("b"), QStringLiteral("watching"));
    // The film is finished before the watcher is halted, so no claim on it is left over: the
    // totals can expect one file recorded and no claims held.
    QVERIFY2(first->waitForStderr(QStringLiteral("completed ")), qPrintable(first->stderrText()));
    QCOMPARE(status({"--process-log", uri}).exitCode, 0);

    // A watcher that stops looking (stopped by a signal, a machine hung)
    // reads as gone once its heartbeat is three looks old.
    first->signal(SIGSTOP);
    // With the look interval of 1 second that the SQLite test reads from its row, three looks are
    // about 3 seconds.
    const QJsonObject gone = waitForState(uri, QStringLiteral("a"), QStringLiteral("gone"));
    // The other watcher keeps its state in the same answer, but one gone row is enough to make the
    // whole answer unhealthy.
    QCOMPARE(rowsByFolder(gone).value(m_folders.path(QStringLiteral("b"))).value("state").toString(), "watching");
    QCOMPARE(gone.value("healthy").toBool(), false);
    QCOMPARE(gone.value("totals").toObject().value("files_recorded").toInt(), 1);
    QCOMPARE(gone.value("totals").toObject().value("folders_mapped").toInt(), 1);
    QCOMPARE(gone.value("totals").toObject().value("claims_held").toInt(), 0);
    // With no claims the age must be an explicit JSON null: isNull() is false for a key that is
    // absent, and for 0.
    QVERIFY(gone.value("totals").toObject().value("oldest_claim_seconds").isNull());
    const Run people = status({"--process-log", uri});
    QCOMPARE(people.exitCode, 1);
    QVERIFY2(people.out.contains(" gone "), qPrintable(people.out));
    QVERIFY2(people.out.contains("Files recorded: 1\n"), qPrintable(people.out));

    // Going on, it is watching again.
    first->signal(SIGCONT);
    waitForState(uri, QStringLiteral("a"), QStringLiteral("watching"));
    QCOMPARE(status({"--process-log", uri}).exitCode, 0);
    QCOMPARE(first->terminate(), 0);
    QCOMPARE(second->terminate(), 0);
    const QJsonObject after = QJsonDocument::fromJson(status({"--process-log", uri, "--json"}).out.toUtf8()).object();
    QCOMPARE(rowsByFolder(after).value(m_folders.path(QStringLiteral("a"))).value("state").toString(), "stopped");
    QCOMPARE(rowsByFolder(after).value(m_folders.path(QStringLiteral("b"))).value("state").toString(), "stopped");
    // Both watchers were ended in order, and stopped rows do not count against health.
    QCOMPARE(after.value("healthy").toBool(), true);
}

void TestStatusCommand::aRestartedWatcherTakesTheRowsOfThoseBeforeIt_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::newRow("SQLite") << false;
    QTest::newRow("PostgreSQL") << true;
}

void TestStatusCommand::aRestartedWatcherTakesTheRowsOfThoseBeforeIt()
{
    QFETCH(bool, postgres);
    QString log = sqliteLog();
    if (postgres) {
        QString error;
        QVERIFY2(m_postgres.newDatabase(&error), qPrintable(error));
        log = m_postgres.uri();
    }
    const QString folder = m_folders.path(QStringLiteral("a"));
    // Gives a list where rowsByFolder() gives a hash, so two rows for one folder stay visible as
    // two.
    const auto rowsOfFolder = [&](const QJsonObject &answer) {
        QList<QJsonObject> rows;
        for (const QJsonValue &row : answer.value(QStringLiteral("watchers")).toArray())
            if (row.toObject().value(QStringLiteral("watched_folder")).toString() == folder)
                rows.append(row.toObject());
        return rows;
    };
    // Each call runs the command anew, so the polling macros below see the log as it is at that
    // moment.
    const auto json = [&] {
        return QJsonDocument::fromJson(status({"--process-log", log, "--json"}).out.toUtf8()).object();
    };

    // Killed, and started again at once (as its service does): the new
    // watcher's row replaces the dead one's before it ever reads as gone.
    auto first = startWatch(QStringLiteral("a"), log);
    waitForState(log, QStringLiteral("a"), QStringLiteral("watching"));
    first->signal(SIGKILL);
    // Waits until the first process is really dead, so that the second one does not meet a live
    // watcher on its folder.
    QVERIFY(first->process().waitForFinished(kWaitMs));
    auto second = startWatch(QStringLiteral("a"), log);
    // One row alone proves nothing, as the dead watcher's row also makes one; the process id shows
    // that it is now the second watcher's.
    QTRY_VERIFY_WITH_TIMEOUT(rowsOfFolder(json()).size() == 1
                                 && rowsOfFolder(json()).first().value("pid").toInteger() == second->processId(),
                             kWaitMs);
    // Exit code 0 shows that the killed watcher left no row behind that reads as gone.
    QCOMPARE(status({"--process-log", log}).exitCode, 0);

    // Stopped, then another: still one row for the folder.
    QCOMPARE(second->terminate(), 0);
    auto third = startWatch(QStringLiteral("a"), log);
    QTRY_VERIFY_WITH_TIMEOUT(rowsOfFolder(json()).size() == 1
                                 && rowsOfFolder(json()).first().value("pid").toInteger() == third->processId()
                                 && rowsOfFolder(json()).first().value("state").toString() == "watching",
                             kWaitMs);

    // A live watcher of the same folder keeps its row beside the new one.
    auto fourth = startWatch(QStringLiteral("a"), log);
    // Two watchers on the very same folder are accepted, unlike one on a folder inside another's.
    // The count of 2 shows that the new one did not take the live one's row.
    QTRY_COMPARE_WITH_TIMEOUT(rowsOfFolder(json()).size(), 2, kWaitMs);
    QCOMPARE(status({"--process-log", log}).exitCode, 0);
    QCOMPARE(third->terminate(), 0);
    QCOMPARE(fourth->terminate(), 0);
}

// Makes a main() with QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestStatusCommand)
#include "tst_statuscommand.moc"
