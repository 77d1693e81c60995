// Two korvane-batch watchers sharing a processing log in a real PostgreSQL
// server while the link to it has a bad day: the server ends a watcher's
// connection while its packager runs, or the watchers reach the server
// through PgBouncer. Each file is still encrypted and recorded once, and
// each sub-folder gets one licence profile.

#include "FaultMatrixFixture.h"
#include "LicenceServiceDouble.h"
#include "PgBouncer.h"
#include "PostgresCluster.h"
#include "PostgresProcessLog.h"
#include "SubFolderEncryption.h"
#include "WatcherProcesses.h"
#include "tst_reliability_support.h"

#include <QHash>
#include <QSet>
#include <QTest>

#include <memory>
#include <optional>

using namespace korvane;
using namespace korvane::testing;

namespace {

// Also the expected number of new licence profiles and of rows in folder_license_map at the end of
// a row.
constexpr int kFolders = 3;
// Dealt out to the folders in turn, so 60 files over 3 folders makes 20 in each.
constexpr int kFiles = 60;
// Short on purpose: the terminated-backend row has to see a claim's end move on by more than three
// leases, here 6 s.
constexpr int kLeaseSeconds = 2;
// The limit of each polling wait, not a fixed delay; a wait returns as soon as its condition
// holds.
constexpr int kDoneWaitMs = 120000;

const char kCountRecords[] = "SELECT count(*) FROM file_process_details";
// Takes a library key, not a plain path. Column 0 is the worker, column 1 the lease's end in epoch
// seconds; there is no row when nobody claims the file.
const char kClaimOnFile[] =
    "SELECT worker, extract(epoch FROM lease_until) FROM korvane_file_claims WHERE file_path = $1";
// The first watcher's connections, told apart by their application name.
const char kFirstWatcherName[] = "korvane-first";
// The 60000 makes the server wait up to that many milliseconds for each backend to be gone.
// count() counts non-null results, a false one included, so the value is the number of connections
// matched. The name in the literal must stay equal to kFirstWatcherName.
const char kEndFirstWatcherConnections[] =
    "SELECT count(pg_terminate_backend(pid, 60000)) FROM pg_stat_activity WHERE application_name = 'korvane-first'";

enum class Link { direct, transactionPooler, sessionPooler };

struct TreeFile
{
    int folder = 0;
    QString path;
    QByteArray content;
};

// folderName(0) is "20_Lecture A" and folderName(2) is "22_Lecture C".
QString folderName(int folder)
{
    return QStringLiteral("%1_Lecture %2").arg(20 + folder).arg(QChar(u'A' + folder));
}

// Packager runs by input path, from the stand-in's record.
QHash<QString, int> runsByFile(const QString &record)
{
    QHash<QString, int> runs;
    for (const QByteArray &line : readFile(record).split('\n')) {
        const QList<QByteArray> arguments = line.split(' ');
        // Takes complete records only: the empty piece after the last newline has one field, not
        // eight. Field 5 holds the input path as base64 written in hex, hence the two decodings.
        if (arguments.size() == 8)
            ++runs[QString::fromUtf8(QByteArray::fromBase64(QByteArray::fromHex(arguments.at(5))))];
    }
    return runs;
}

} // namespace

// Lets the data column and QFETCH carry a Link. The macro has to stand at global scope, outside
// the unnamed namespace.
Q_DECLARE_METATYPE(Link)

class TestExactlyOnceLink
    : public QObject
    , private FaultMatrixFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void eachFileOnceOverABadLink_data();
    void eachFileOnceOverABadLink();
    void logFailingPartWayIsSaid();

private:
    QList<TreeFile> makeTree() const;

    // One server for the whole run; init() gives each row a database of its own in it.
    PostgresCluster m_cluster;
    QString m_database;
    // Not reset between rows, so that no two of them share a database name.
    int m_rows = 0;
};

void TestExactlyOnceLink::initTestCase()
{
    // Right "5" is the one the watchers are given with --right.
    m_account.rights = {{"5", "Standard"}};
    startService();
    QString error;
    QVERIFY2(m_cluster.start(&error), qPrintable(error));
}

void TestExactlyOnceLink::init()
{
    startRow();
    // The first row gets link_row1, the next link_row2. A fresh database is what lets the tests
    // compare whole-table counts with exact numbers.
    m_database = QStringLiteral("link_row%1").arg(++m_rows);
    QString error;
    QVERIFY2(m_cluster.createDatabase(m_database, &error), qPrintable(error));
}

void TestExactlyOnceLink::cleanup()
{
    endRow();
}

void TestExactlyOnceLink::cleanupTestCase()
{
    m_cluster.stop();
}

// Only describes the tree; the caller writes the files.
QList<TreeFile> TestExactlyOnceLink::makeTree() const
{
    QList<TreeFile> files;
    for (int i = 0; i < kFiles; ++i) {
        TreeFile file;
        file.folder = i % kFolders;
        const QString relative = folderName(file.folder) + QStringLiteral("/part %1.mp4").arg(i, 2, 10, QChar(u'0'));
        file.path = watched() + u'/' + relative;
        // The filler varies size and bytes from file to file: none for i = 0, 53 times 'b' for i =
        // 1, and for i = 59 3127 % 3000 = 127 times 'h'.
        file.content = contentOf(relative) + QByteArray((i * 53) % 3000, char('a' + i % 26));
        files << file;
    }
    return files;
}

void TestExactlyOnceLink::eachFileOnceOverABadLink_data()
{
    QTest::addColumn<Link>("link");
    QTest::newRow("terminated backend during a file") << Link::direct;
    QTest::newRow("transaction pooler") << Link::transactionPooler;
    QTest::newRow("session pooler") << Link::sessionPooler;
}

void TestExactlyOnceLink::eachFileOnceOverABadLink()
{
    QFETCH(Link, link);
    // The direct row is the one with the fault in it; the pooled rows run the same checks without
    // holding a file or ending a connection.
    const bool terminate = link == Link::direct;

    const QList<TreeFile> files = makeTree();
    for (const TreeFile &file : files)
        QVERIFY(writeFile(file.path, file.content));
    // The double outlives a row, so profiles made in earlier rows must be left out of the count.
    const qsizetype profilesBefore = m_double->createdProfiles().size();
    // The test's own queries take this direct connection in the pooled rows too, so they do not
    // depend on the pooler.
    const QString directUri = m_cluster.connectionUri(m_database);
    LogDatabase db(directUri);
    QVERIFY(db.isOpen());

    // Destroyed in this order: the held runs let go, the watchers end, then
    // the pooler.
    std::unique_ptr<PgBouncer> pooler;
    QString uri = directUri;
    if (!terminate) {
        pooler =
            std::make_unique<PgBouncer>(m_cluster, link == Link::transactionPooler ? PgBouncer::PoolMode::transaction
                                                                                   : PgBouncer::PoolMode::session);
        QString error;
        QVERIFY2(pooler->start(&error), qPrintable(error));
        uri = pooler->connectionUri(m_database);
    }
    WatcherGroup watchers(work());
    HeldRuns held(work() + QStringLiteral("/holds"));
    QVERIFY(QDir().mkpath(held.folder()));
    if (terminate) {
        // Which file the first watcher takes first is not known beforehand, so each name is held.
        for (const TreeFile &file : files)
            QVERIFY(held.hold(QFileInfo(file.path).fileName()));
    }
    for (int i = 0; i < 2; ++i) {
        QStringList extra{"KORVANE_STANDIN_SLEEP=0.05"};
        QString watcherUri = uri;
        if (terminate && i == 0) {
            // The second watcher gets no hold folder and can go on with other files meanwhile. The
            // name appended to the first one's URI is what the terminating statement looks for;
            // joining it with '&' relies on the URI already having a query part.
            extra << "KORVANE_STANDIN_HOLD_EACH=" + held.folder();
            watcherUri += QStringLiteral("&application_name=") + QLatin1String(kFirstWatcherName);
        }
        watchers.start(cliEnvironment(home(), m_account.authString, extra),
                       {"watch", "--watch", watched(), "--output", output(), "--process-log", watcherUri,
                        "--stable-seconds", "1", "--right", "5", "--email", m_account.email, "--jobs", "1",
                        "--lease-seconds", QString::number(kLeaseSeconds)});
    }
    QVERIFY(watchers.allStarted());

    if (terminate) {
        // The first watcher's run waits, so that it is surely mid-file when
        // the server ends its connections.
        QTRY_VERIFY2_WITH_TIMEOUT(watchers.anyEndedUnasked() || held.waiting(), watchers.report().constData(),
                                  kDoneWaitMs);
        // Has to come before held.waiting() is dereferenced: the wait above also ends when a
        // watcher has gone, and then there may be no held run.
        QVERIFY2(!watchers.anyEndedUnasked(), watchers.report().constData());
        const QString heldName = *held.waiting();
        QString heldPath;
        for (const TreeFile &file : files) {
            // The base name is enough to find the file, since the part number is unique across the
            // folders.
            if (QFileInfo(file.path).fileName() == heldName)
                heldPath = file.path;
        }
        // The slashes keep process 123 from matching a worker that contains 1234.
        const QString first = u'/' + QString::number(watchers.at(0).processId()) + u'/';
        // Queries afresh at each call. Without a claim it yields an empty list, whose value(0) is
        // an empty string, so the worker comparison is simply false.
        const auto claimOnHeldFile = [&] { return db.rows(kClaimOnFile, libraryKeyOf(watched(), heldPath)).value(0); };
        QVERIFY2(claimOnHeldFile().value(0).contains(first), qPrintable(claimOnHeldFile().join(u' ')));
        // Read before the connections are ended, as the mark the renewals are measured from: with
        // 1000 here, the wait below needs an end later than 1006.
        const double takenUntil = claimOnHeldFile().value(1).toDouble();
        QVERIFY(db.count(kEndFirstWatcherConnections) >= 1);

        // Its renewals go on over a new connection: the claim outlives the
        // lease it was taken with several times, and the other watcher
        // never starts the file.
        QTRY_VERIFY2_WITH_TIMEOUT(!claimOnHeldFile().value(0).contains(first)
                                      || claimOnHeldFile().value(1).toDouble() > takenUntil + 3 * kLeaseSeconds,
                                  watchers.report().constData(), kDoneWaitMs);
        // The wait also ends when the claim changes hands, so this tells a renewed claim from a
        // lost one.
        QVERIFY2(claimOnHeldFile().value(0).contains(first), qPrintable(claimOnHeldFile().join(u' ')));
        // The stand-in records a run as it starts: the held one alone.
        QCOMPARE(runsByFile(record()).value(heldPath), 1);
        // The packager itself outlived the lost connection and is still the first watcher's child.
        QCOMPARE(childProcesses("mp4encrypt", watchers.at(0).processId()).size(), 1);
        held.release();
    }

    QTRY_VERIFY2_WITH_TIMEOUT(watchers.anyEndedUnasked() || db.count(kCountRecords) >= kFiles,
                              watchers.report().constData(), kDoneWaitMs);
    QVERIFY2(!watchers.anyEndedUnasked(), watchers.report().constData());
    QVERIFY2(watchers.terminateAll(), watchers.report().constData());
    for (size_t i = 0; i < 2; ++i) {
        QVERIFY2(watchers.at(i).exitStatus() == QProcess::NormalExit, watchers.report().constData());
        QVERIFY2(watchers.at(i).exitCode() == 0, watchers.report().constData());
    }
    // The phrase logFailingPartWayIsSaid() expects for a log that fails; a lost connection or a
    // pooler must not be reported that way.
    QVERIFY2(!watchers.report().contains("cannot be used"), watchers.report().constData());

    // One profile per sub-folder, each mapped once.
    const QList<CreatedProfile> profiles = m_double->createdProfiles().mid(profilesBefore);
    QCOMPARE(profiles.size(), kFolders);
    QHash<QString, QString> licenseOfFolder;
    // A second row for one folder would overwrite the first in the hash and go unnoticed there, so
    // the table's rows are counted separately below.
    for (const QStringList &row : db.rows("SELECT folder_path, license_id FROM folder_license_map"))
        licenseOfFolder.insert(row.value(0), row.value(1));
    QCOMPARE(db.count("SELECT count(*) FROM folder_license_map"), kFolders);
    QCOMPARE(licenseOfFolder.size(), kFolders);

    // Every file recorded once under its folder's profile, through the
    // packager once, its copy where the layout puts it; no claim left.
    QHash<QString, QString> recordedProfile;
    // Duplicates collapse here as well; the row count that follows would show them.
    for (const QStringList &row : db.rows("SELECT file_path, profile_id FROM file_process_details"))
        recordedProfile.insert(row.value(0), row.value(1));
    QCOMPARE(db.count(kCountRecords), kFiles);
    const QHash<QString, int> runs = runsByFile(record());
    // Counts distinct inputs; the loop then checks that each had a single run.
    QCOMPARE(runs.size(), kFiles);
    for (const TreeFile &file : files) {
        // The map is keyed by the folder's library key, so the folder path goes through the same
        // conversion as the files.
        const QString license =
            licenseOfFolder.value(libraryKeyOf(watched(), watched() + u'/' + folderName(file.folder)));
        QCOMPARE(recordedProfile.value(libraryKeyOf(watched(), file.path)), license);
        QVERIFY2(runs.value(file.path) == 1,
                 qPrintable(QStringLiteral("%1: %2 runs").arg(file.path).arg(runs.value(file.path))));
        QVERIFY(QFileInfo(autoOutputPath(file.path, watched(), output(), license).outputPath).isFile());
    }
    // Asked after both watchers have ended, so a claim still here would be one they left behind.
    QCOMPARE(db.count("SELECT count(*) FROM korvane_file_claims"), 0);
}

void TestExactlyOnceLink::logFailingPartWayIsSaid()
{
    for (int i = 0; i < 3; ++i)
        QVERIFY(writeFile(watched() + QStringLiteral("/%1/part %2.mp4").arg(folderName(0)).arg(i), "content"));
    // The log opens and answers, but refuses every claim.
    const QString uri = m_cluster.connectionUri(m_database);
    // Must run before the trigger is created, which needs the claims table to exist.
    PostgresProcessLog(uri).prepare();
    LogDatabase db(uri);
    QVERIFY(db.execute("CREATE FUNCTION refuse_claims() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN RAISE EXCEPTION 'claims are refused today'; END$$"));
    // Raising an error before the row is written aborts the statement, so neither a new claim nor
    // a change to one gets through, while reads still work.
    QVERIFY(db.execute("CREATE TRIGGER refuse_claims BEFORE INSERT OR UPDATE ON korvane_file_claims "
                       "FOR EACH ROW EXECUTE FUNCTION refuse_claims()"));

    WatcherGroup watchers(work());
    watchers.start(cliEnvironment(home(), m_account.authString),
                   {"watch", "--watch", watched(), "--output", output(), "--process-log", uri, "--stable-seconds", "1",
                    "--right", "5", "--email", m_account.email});
    QVERIFY(watchers.allStarted());
    // Said on standard error with its cause, as for a log that cannot be
    // opened, and the command ends with 1.
    QTRY_VERIFY2_WITH_TIMEOUT(watchers.anyEndedUnasked()
                                  || watchers.report().contains("korvane-batch: the processing log "),
                              watchers.report().constData(), kDoneWaitMs);
    // The wait can end on the message alone, with the process still running; the exit status and
    // the full report are read after this.
    QVERIFY2(watchers.terminateAll(), watchers.report().constData());
    const QByteArray report = watchers.report();
    // The two spaces after "ERROR:" are how libpq lays out a server message.
    QVERIFY2(report.contains("cannot be used: ERROR:  claims are refused today"), report.constData());
    // Checked first because an exit code means something only after a normal exit.
    QCOMPARE(watchers.at(0).exitStatus(), QProcess::NormalExit);
    QCOMPARE(watchers.at(0).exitCode(), 1);
    QCOMPARE(db.count(kCountRecords), 0);
    // No packager was started: a file whose claim is refused is not encrypted.
    QVERIFY(runsByFile(record()).isEmpty());
}

QTEST_GUILESS_MAIN(TestExactlyOnceLink)
#include "tst_exactlyonce_link.moc"
