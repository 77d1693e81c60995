#include "Diagnostics.h"
#include "PostgresCluster.h"
#include "PostgresProcessLog.h"
#include "ProcessLogSeed.h"
#include "SubFolderEncryption.h"
#include "WrappedStandinPackager.h"
#include "tst_auto_support.h"
#include "tst_manual_support.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <libpq-fe.h>

#include <memory>
#include <thread>

using namespace korvane;
using namespace korvane::testing;

namespace {

// The automatic-mode state's side of a run, played by the test: a screen
// list in a given order and a record of what the run handed over.
class RecordingHost : public SubFolderHost
{
public:
    bool shouldStopEncryption() const override { return stop; }
    QList<QUuid> screenFileIds() override
    {
        // Counted so that tests can check that the order is asked for once in a run, and not at
        // all when nothing is waiting.
        ++idRequests;
        return screenOrder;
    }
    void fileStarted(const QUuid &id) override
    {
        // An id missing from nameOf gives an empty name, so a test that compares events has to
        // fill nameOf before the run.
        events << "started " + nameOf.value(id);
        // An empty optional equals no id, so without a chosen file the stop flag stays as it was.
        // Setting it here is like a user pressing stop while this file is being encrypted.
        if (stopAfterStarting == id)
            stop = true;
    }
    void fileFinished(const FileItem &item) override
    {
        events << "finished " + item.name + ' ' + rawValue(item.status);
    }
    void mergeIntoScreen(const QList<FileItem> &working) override
    {
        // The merge goes into the same list as the file events, so a test can see that it comes
        // after the last file.
        events << QStringLiteral("merge");
        merged = working;
    }

    bool stop = false;
    std::optional<QUuid> stopAfterStarting;
    QList<QUuid> screenOrder;
    QHash<QUuid, QString> nameOf;
    QStringList events;
    QList<FileItem> merged;
    int idRequests = 0;
};

// Fills in only the name and path. The status keeps FileItem's default, which the tests rely on
// being pending.
FileItem pendingItem(const QString &path)
{
    FileItem item;
    item.name = path.section(u'/', -1);
    item.inputPath = path;
    return item;
}

QList<FileStatus> statuses(const QList<FileItem> &items)
{
    QList<FileStatus> out;
    for (const FileItem &item : items)
        out << item.status;
    return out;
}

// One value a query gives through a connection of the test's own; empty on
// any error.
QString valueOf(const QString &uri, const char *sql)
{
    // libpq returns a connection object even when connecting failed, so PQfinish below runs in
    // both cases. The temporary UTF-8 copy of the address lives until the call returns.
    PGconn *connection = PQconnectdb(uri.toUtf8().constData());
    QString value;
    if (PQstatus(connection) == CONNECTION_OK) {
        PGresult *result = PQexec(connection, sql);
        // Exactly one row is required: none, several, a NULL or a failed query all give an empty
        // string. Tests use this to show that a table holds a single row. A failed query reports 0
        // rows, and its result still has to be cleared. Values arrive as text, so a true boolean
        // reads "t".
        if (PQntuples(result) == 1 && !PQgetisnull(result, 0, 0))
            value = QString::fromUtf8(PQgetvalue(result, 0, 0));
        PQclear(result);
    }
    PQfinish(connection);
    return value;
}

} // namespace

// The tests share their members, which init() sets up anew except for the PostgreSQL server and
// its database counter.
class TestAutoRun : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setDiagnosticsToStandardOutput(false); }
    void init();

    void autoOutputPath_data();
    void autoOutputPath();
    void successIsEncryptedAndRecorded_data();
    void successIsEncryptedAndRecorded();
    void failuresFailTheItemAndRecordNothing_data();
    void failuresFailTheItemAndRecordNothing();
    void outputFolderThatCannotBeMadeFailsTheItem();
    void licenceIdThatWouldLeaveTheOutputFolderIsRefused_data();
    void licenceIdThatWouldLeaveTheOutputFolderIsRefused();
    void successWithoutRecordStaysCompleted_data();
    void successWithoutRecordStaysCompleted();
    void filesRunInTheScreensOrder();
    void onlyPendingFilesOfTheFolderRun();
    void stopTakesEffectBeforeTheNextFile();
    void fileRecordedMeanwhileIsSkippedAndStaysPending();
    void nothingWaitingAsksNothing();
    void claimOfARunningFileIsRenewedAndEndsWithItsRecord();
    void fileClaimedByAnotherWorkerIsLeftPending();
    void anotherPackagerReachesTheRun_data();
    void anotherPackagerReachesTheRun();

private:
    // One level below the temporary folder, so that a path that climbs out
    // of the output folder still ends inside it, where the test looks.
    QString work() const { return m_dir->filePath("work"); }
    QString watched() const { return work() + "/watched"; }
    QString output() const { return work() + "/out"; }
    QString dbPath() const { return work() + "/FileProcessLogDB.db"; }
    FileItem makeFile(const QString &relative, const QByteArray &content = "media bytes");

    // A database of its own on the test's one PostgreSQL server.
    QString newSharedLog();

    // Declared before m_store, so at the end the log is closed before its folder is deleted.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LogSession> m_store;
    // Left empty until newSharedLog() is first called, so tests without a shared log do not wait
    // for a server. init() leaves it alone, and later tests reuse it.
    std::unique_ptr<PostgresCluster> m_cluster;
    int m_databases = 0;
    SubFolderSettings m_settings;
};

void TestAutoRun::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Also makes work(), the parent of the output folder. SQLite creates a missing database file
    // but not a missing folder, so this has to come before the log is opened.
    QVERIFY(QDir().mkpath(output()));
    m_store = std::make_unique<LogSession>(dbPath());
    m_store->log.prepare();
    // Assigning the whole structure drops a packager, job count or user that an earlier test or
    // data row had changed.
    m_settings = SubFolderSettings{watched(), User{"a@b.example", "code", false, "1"}};
}

FileItem TestAutoRun::makeFile(const QString &relative, const QByteArray &content)
{
    const QString path = watched() + u'/' + relative;
    writeFile(path, content);
    return pendingItem(path);
}

// The first folder below the watched one gets the licence ID in front, the folders under it are
// kept, and "_P" goes before the extension. With ID 345, /w/12_Movies/s1/ep1.mp4 loses /w,
// 12_Movies becomes 345_12_Movies, and the result is /o/345_12_Movies/s1/ep1_P.mp4.
void TestAutoRun::autoOutputPath_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("watch");
    QTest::addColumn<QString>("targetFolder");
    QTest::addColumn<QString>("outputPath");
    QTest::newRow("sub-folder of a sub-folder") << "/w/12_Movies/s1/ep1.mp4"
                                                << "/w"
                                                << "/o/345_12_Movies/s1"
                                                << "/o/345_12_Movies/s1/ep1_P.mp4";
    QTest::newRow("directly in the sub-folder, extension case kept") << "/w/12_Movies/intro.MP4"
                                                                     << "/w"
                                                                     << "/o/345_12_Movies"
                                                                     << "/o/345_12_Movies/intro_P.MP4";
    QTest::newRow("deep file") << "/w/12_Movies/a/b/c.mp4"
                               << "/w"
                               << "/o/345_12_Movies/a/b"
                               << "/o/345_12_Movies/a/b/c_P.mp4";
    // With no sub-folder to name the target after, the fixed word "files" takes its place.
    QTest::newRow("directly in the watched folder") << "/w/x.mp4"
                                                    << "/w"
                                                    << "/o/345_files"
                                                    << "/o/345_files/x_P.mp4";
    QTest::newRow("watched folder with a trailing slash") << "/w/12_A/x.mp4"
                                                          << "/w/"
                                                          << "/o/345_12_A"
                                                          << "/o/345_12_A/x_P.mp4";
    // With an empty watched folder nothing is cut off, so the path's own first folder, w, gets the
    // licence ID.
    QTest::newRow("no watched folder") << "/w/12_A/x.mp4"
                                       << ""
                                       << "/o/345_w/12_A"
                                       << "/o/345_w/12_A/x_P.mp4";
    // Only the leading /w may be removed. Removing it wherever it occurs would lose the inner w
    // folder here, and would damage /wow in the next row.
    QTest::newRow("watched folder's name again below it") << "/w/12_A/w/x.mp4"
                                                          << "/w"
                                                          << "/o/345_12_A/w"
                                                          << "/o/345_12_A/w/x_P.mp4";
    QTest::newRow("folder beginning with the watched folder's name") << "/w/12_A/wow/x.mp4"
                                                                     << "/w"
                                                                     << "/o/345_12_A/wow"
                                                                     << "/o/345_12_A/wow/x_P.mp4";
    // Only the last dot begins the extension: a.b.c.pdf becomes a.b.c_P.pdf.
    QTest::newRow("name with dots") << "/w/12_A/a.b.c.pdf"
                                    << "/w"
                                    << "/o/345_12_A"
                                    << "/o/345_12_A/a.b.c_P.pdf";
}

void TestAutoRun::autoOutputPath()
{
    QFETCH(QString, input);
    QFETCH(QString, watch);
    QFETCH(QString, targetFolder);
    QFETCH(QString, outputPath);
    // The namespace is needed: inside this class the plain name means the test method, which hides
    // the function.
    const OutputLocation location = korvane::autoOutputPath(input, watch, "/o", "345");
    QCOMPARE(location.targetFolder, targetFolder);
    QCOMPARE(location.outputPath, outputPath);
}

// china has an effect only with a signed-in user. The last row has none and expects the
// international domain.
void TestAutoRun::successIsEncryptedAndRecorded_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("china");
    QTest::addColumn<bool>("mapped");
    QTest::newRow("international, folder mapped") << true << false << true;
    QTest::newRow("China, no mapping row") << true << true << false;
    QTest::newRow("no user signed in") << false << false << false;
}

void TestAutoRun::successIsEncryptedAndRecorded()
{
    QFETCH(bool, signedIn);
    QFETCH(bool, china);
    QFETCH(bool, mapped);
    // The first value given here, the folder's name, is what the file's record must later show as
    // license_profile. Without the row that column is expected to be empty.
    if (mapped)
        m_store->session->recordFolder({"12_Movies", watched() + "/12_Movies", "345", "12", "EP-345"});
    if (signedIn)
        m_settings.user->isChineseVersion = china;
    else
        m_settings.user.reset();
    ScopedEnvironment record("KORVANE_STANDIN_RECORD", QFile::encodeName(m_dir->filePath("record")));
    // Accents and spaces in the folder and file names check that the path survives the trip to the
    // packager, to the disk and into the log.
    FileItem item = makeFile("12_Movies/s1/été 1.mp4", "the film");
    DiagnosticCapture capture;
    encryptWatchedFile(item, *m_store, m_settings, "345", "EP-345", output());

    const QString expectedOutput = output() + "/345_12_Movies/s1/été 1_P.mp4";
    QCOMPARE(item.status, FileStatus::completed);
    QCOMPARE(item.outputPath, expectedOutput);
    QCOMPARE(item.errorMessage, QString());
    // Decrypting with the expected key ID shows that the output holds this file's content, which
    // its mere existence would not.
    QCOMPARE(decryptWithStandin("EP-345", expectedOutput), std::optional<QByteArray>("the film"));
    const QList<QByteArray> arguments = readFile(m_dir->filePath("record")).trimmed().split(' ');
    QCOMPARE(QByteArray::fromHex(arguments.value(1)), china ? "cn" : "com");
    // The whole list is compared, so an extra warning during a successful run would fail the test
    // too.
    QCOMPARE(capture.lines(), QStringList{"✅ File processing record added successfully: été 1.mp4"});
    QCOMPARE(sqlRows(dbPath(), "SELECT file_name, file_path, profile_id, license_profile FROM File_Process_Details"),
             (QList<QStringList>{{"été 1.mp4", item.inputPath, "345", mapped ? "12_Movies" : ""}}));
}

// Each row makes the packager fail in one way and gives the expected error on the item and the
// expected diagnostic line. An empty line means that nothing at all may be reported, which differs
// from "Encryption failed: " with nothing after it.
void TestAutoRun::failuresFailTheItemAndRecordNothing_data()
{
    QTest::addColumn<QByteArrayList>("environment"); // name=value pairs
    QTest::addColumn<QString>("resources");          // "standin", "none" or "unusable"
    QTest::addColumn<QString>("errorMessage");       // "*" : any non-empty text
    QTest::addColumn<QString>("line");               // "*" : "Encryption failed: " + the error
    QTest::newRow("exit 1 without output") << QByteArrayList{"KORVANE_STANDIN_EXIT=1"} << "standin"
                                           << ""
                                           << "Encryption failed: ";
    QTest::newRow("exit 3 with a message")
        << QByteArrayList{"KORVANE_STANDIN_MESSAGE=licence refused\n", "KORVANE_STANDIN_EXIT=3"} << "standin"
        << "licence refused\n"
        << "Encryption failed: licence refused\n";
    // Output that cannot be decoded is replaced by a fixed text, whereas no output at all, as in
    // the first row, leaves the error empty.
    QTest::newRow("output not valid UTF-8")
        << QByteArrayList{"KORVANE_STANDIN_INVALID_UTF8=1", "KORVANE_STANDIN_EXIT=1"} << "standin"
        << "Unknown error"
        << "Encryption failed: Unknown error";
    QTest::newRow("killed by a signal") << QByteArrayList{"KORVANE_STANDIN_SIGNAL=9"} << "standin"
                                        << ""
                                        << "Encryption failed: ";
    // Here the error is found only on the item; no diagnostic line is expected.
    QTest::newRow("no resource folder") << QByteArrayList{} << "none"
                                        << "Unable to find mp4encrypt executable"
                                        << "";
    QTest::newRow("packager cannot be started") << QByteArrayList{} << "unusable"
                                                << "*"
                                                << "*";
}

void TestAutoRun::failuresFailTheItemAndRecordNothing()
{
    QFETCH(QByteArrayList, environment);
    QFETCH(QString, resources);
    QFETCH(QString, errorMessage);
    QFETCH(QString, line);
    std::vector<std::unique_ptr<ScopedEnvironment>> scoped;
    QByteArrayList names; // kept alive for the environment guards
    // Splits at the first '=': "KORVANE_STANDIN_EXIT=1" sets the variable KORVANE_STANDIN_EXIT to
    // "1". A value may therefore contain further '=' signs.
    for (const QByteArray &pair : environment) {
        names << pair.left(pair.indexOf('='));
        scoped.push_back(
            std::make_unique<ScopedEnvironment>(names.last().constData(), pair.mid(pair.indexOf('=') + 1)));
    }
    QTemporaryDir unusable;
    if (resources == u"none") {
        scoped.push_back(std::make_unique<ScopedEnvironment>("KORVANE_RESOURCE_DIR", "/nonexistent/korvane"));
    } else if (resources == u"unusable") {
        QVERIFY(writeFile(unusable.filePath("mp4encrypt"), "#!/bin/sh\nexit 0\n"));
        // The program is there but has no execute permission, so it is found and then cannot be
        // started. Root is refused as well, since running a file takes at least one execute bit.
        QFile::setPermissions(unusable.filePath("mp4encrypt"), QFile::ReadOwner);
        scoped.push_back(
            std::make_unique<ScopedEnvironment>("KORVANE_RESOURCE_DIR", QFile::encodeName(unusable.path())));
    }

    FileItem item = makeFile("12_A/a.mp4");
    DiagnosticCapture capture;
    encryptWatchedFile(item, *m_store, m_settings, "345", "EP", output());
    QCOMPARE(item.status, FileStatus::failed);
    // The path the encrypted file would have had is kept.
    QCOMPARE(item.outputPath, output() + "/345_12_A/a_P.mp4");
    if (errorMessage == u"*")
        QVERIFY(!item.errorMessage.isEmpty());
    else
        QCOMPARE(item.errorMessage, errorMessage);
    // For "*" the line is built from the item's own error, because the system's wording can
    // differ. The test then still checks that both places carry the same text.
    const QStringList expectedLines =
        line.isEmpty() ? QStringList{} : QStringList{line == u"*" ? "Encryption failed: " + item.errorMessage : line};
    QCOMPARE(capture.lines(), expectedLines);
    // A record would make later runs skip the file, as
    // fileRecordedMeanwhileIsSkippedAndStaysPending shows, so a failure must leave none.
    QVERIFY(!m_store->session->isFileRecorded(item.inputPath));
}

void TestAutoRun::outputFolderThatCannotBeMadeFailsTheItem()
{
    // A plain file where a folder should be (chmod would not stop root).
    QVERIFY(writeFile(m_dir->filePath("blocker"), "not a folder"));
    FileItem item = makeFile("12_A/a.mp4");
    DiagnosticCapture capture;
    // The output folder would lie below a plain file, so creating it fails for every user.
    encryptWatchedFile(item, *m_store, m_settings, "345", "EP", m_dir->filePath("blocker/out"));
    QCOMPARE(item.status, FileStatus::failed);
    QVERIFY2(item.errorMessage.startsWith("Failed to create directory: "), qPrintable(item.errorMessage));
    // The system's description may vary, so it is cut from the item's error and must be non-empty.
    // The diagnostic line has to repeat it after a slightly different prefix.
    const QString description = item.errorMessage.mid(QStringLiteral("Failed to create directory: ").size());
    QVERIFY(!description.isEmpty());
    QCOMPARE(capture.lines(), QStringList{"Failed to create output directory: " + description});
    // Unlike a failure of the packager, which keeps the planned path, a failure to make the folder
    // leaves the output path empty.
    QCOMPARE(item.outputPath, QString());
    QVERIFY(!m_store->session->isFileRecorded(item.inputPath));
}

// The first ID would lead from work/out up to a folder beside work, and the second to one beside
// out. Both places are still inside the temporary folder, so the test can list them and see that
// nothing was made.
void TestAutoRun::licenceIdThatWouldLeaveTheOutputFolderIsRefused_data()
{
    QTest::addColumn<QString>("licenseId");
    QTest::addColumn<QString>("relative");
    QTest::newRow("parent folders in a sub-folder's file") << "../../escaped"
                                                           << "12_A/a.mp4";
    QTest::newRow("parent folders, file directly in the watched folder") << "../escaped"
                                                                         << "a.mp4";
    // @TEMP@: this test's temporary folder.
    QTest::newRow("absolute-looking id") << "@TEMP@/escaped"
                                         << "12_A/a.mp4";
}

void TestAutoRun::licenceIdThatWouldLeaveTheOutputFolderIsRefused()
{
    QFETCH(QString, licenseId);
    QFETCH(QString, relative);
    // Filled in here because the data function runs before init() has made this row's folder.
    licenseId.replace("@TEMP@", m_dir->path());
    // The licence ID is the service's reply: it must not pick the folder.
    FileItem item = makeFile(relative);
    DiagnosticCapture capture;
    encryptWatchedFile(item, *m_store, m_settings, licenseId, "EP", output());
    QCOMPARE(item.status, FileStatus::failed);
    QVERIFY2(item.errorMessage.startsWith("Failed to create directory: "), qPrintable(item.errorMessage));
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY(capture.lines().first().startsWith("Failed to create output directory: "));
    QVERIFY(item.outputPath.isEmpty());
    // Beside the log while it is open: its write-ahead log and shared memory.
    QStringList outside = QDir(work()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    // removeOne does nothing when the name is absent, so the check holds whether or not SQLite has
    // these files at the moment.
    outside.removeOne("FileProcessLogDB.db-shm");
    outside.removeOne("FileProcessLogDB.db-wal");
    QCOMPARE(outside, (QStringList{"FileProcessLogDB.db", "out", "watched"}));
    // Catches an ID that climbs two levels, which the listing of work() would miss.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"work"});
    // Catches an ID that ends up below the output folder after all, as the absolute-looking one
    // would if it were simply appended.
    QVERIFY(QDir(output()).isEmpty());
    QVERIFY(!m_store->session->isFileRecorded(item.inputPath));
}

// In both rows the encryption succeeds and only the record is missing. A file that was recorded
// already is passed over silently, while a refused insert is reported.
void TestAutoRun::successWithoutRecordStaysCompleted_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("recorded already") << "recorded" << QStringList{};
    QTest::newRow("record refused")
        << "refused" << QStringList{"❌ Failed to add file processing record: a.mp4, Error: refused by a trigger"};
}

void TestAutoRun::successWithoutRecordStaysCompleted()
{
    QFETCH(QString, situation);
    QFETCH(QStringList, lines);
    FileItem item = makeFile("12_A/a.mp4");
    // Written with another profile ID, 999, so that the last check can tell the old record from a
    // new one with 345.
    if (situation == u"recorded")
        QVERIFY(recordFile(dbPath(), item.inputPath, "999"));
    else
        QVERIFY(sqlExec(dbPath(), "CREATE TRIGGER refuse BEFORE INSERT ON File_Process_Details "
                                  "BEGIN SELECT RAISE(ABORT, 'refused by a trigger'); END;"));
    DiagnosticCapture capture;
    encryptWatchedFile(item, *m_store, m_settings, "345", "EP", output());
    // The encrypted file exists, so a problem with the log must not turn the item into a failed
    // one.
    QCOMPARE(item.status, FileStatus::completed);
    QVERIFY(QFile::exists(item.outputPath));
    QCOMPARE(capture.lines(), lines);
    QCOMPARE(sqlRows(dbPath(), "SELECT profile_id FROM File_Process_Details"),
             situation == u"recorded" ? QList<QStringList>{{"999"}} : QList<QStringList>{});
}

void TestAutoRun::filesRunInTheScreensOrder()
{
    QList<FileItem> working = {makeFile("12_A/a.mp4"), makeFile("12_A/b.mp4"), makeFile("12_A/c.mp4"),
                               makeFile("12_A/d.mp4")};
    RecordingHost host;
    for (const FileItem &item : working)
        host.nameOf.insert(item.id, item.name);
    // The screen shows c, then a; b and d are not on it and keep their order.
    host.screenOrder = {QUuid::createUuid(), working[2].id, working[0].id};
    encryptSubFolderFiles(host, *m_store, m_settings, watched() + "/12_A", "345", "EP", output(), working);
    QCOMPARE(host.events, (QStringList{"started c.mp4", "finished c.mp4 completed", "started a.mp4",
                                       "finished a.mp4 completed", "started b.mp4", "finished b.mp4 completed",
                                       "started d.mp4", "finished d.mp4 completed", "merge"}));
    QCOMPARE(host.idRequests, 1);
    QCOMPARE(statuses(working), QList<FileStatus>(4, FileStatus::completed));
    // The list handed to mergeIntoScreen has to carry the final statuses, the same as those
    // written into the caller's list.
    QCOMPARE(statuses(host.merged), statuses(working));
    for (const FileItem &item : working)
        QVERIFY(m_store->session->isFileRecorded(item.inputPath));
}

void TestAutoRun::onlyPendingFilesOfTheFolderRun()
{
    // 12_AB begins with the name 12_A, so its file would be taken by mistake if the folder were
    // compared without its closing slash. deep.mp4 shows that files at any depth below the folder
    // belong to it, and other.mp4 lies in no sub-folder.
    QList<FileItem> working = {makeFile("12_A/a.mp4"),      makeFile("12_AB/b.mp4"),   makeFile("12_A/x/y/deep.mp4"),
                               makeFile("12_A/failed.mp4"), makeFile("12_A/done.mp4"), makeFile("other.mp4")};
    // Files that have failed or are completed are not run again, and their statuses must stay as
    // they are.
    working[3].status = FileStatus::failed;
    working[4].status = FileStatus::completed;
    RecordingHost host;
    for (const FileItem &item : working)
        host.nameOf.insert(item.id, item.name);
    encryptSubFolderFiles(host, *m_store, m_settings, watched() + "/12_A", "345", "EP", output(), working);
    QCOMPARE(host.events, (QStringList{"started a.mp4", "finished a.mp4 completed", "started deep.mp4",
                                       "finished deep.mp4 completed", "merge"}));
    QCOMPARE(statuses(working), (QList<FileStatus>{FileStatus::completed, FileStatus::pending, FileStatus::completed,
                                                   FileStatus::failed, FileStatus::completed, FileStatus::pending}));
    QCOMPARE(working[2].outputPath, output() + "/345_12_A/x/y/deep_P.mp4");
    QVERIFY(!QFile::exists(output() + "/345_12_AB"));

    // The sibling folder's run uses its own licence.
    encryptSubFolderFiles(host, *m_store, m_settings, watched() + "/12_AB", "346", "EP2", output(), working);
    QCOMPARE(working[1].outputPath, output() + "/346_12_AB/b_P.mp4");
    QCOMPARE(sqlRows(dbPath(),
                     "SELECT profile_id FROM File_Process_Details WHERE file_path = " + sqlQuote(working[1].inputPath)),
             QList<QStringList>{{"346"}});
}

void TestAutoRun::stopTakesEffectBeforeTheNextFile()
{
    QList<FileItem> working = {makeFile("12_A/a.mp4"), makeFile("12_A/b.mp4"), makeFile("12_A/c.mp4")};
    RecordingHost host;
    for (const FileItem &item : working)
        host.nameOf.insert(item.id, item.name);
    host.stopAfterStarting = working[0].id; // pressed while a.mp4 is encrypted
    encryptSubFolderFiles(host, *m_store, m_settings, watched() + "/12_A", "345", "EP", output(), working);
    // The file in progress is finished and recorded as usual. The stop is noticed before b.mp4,
    // and the merge still takes place so that the screen learns about a.mp4.
    QCOMPARE(host.events, (QStringList{"started a.mp4", "finished a.mp4 completed", "merge"}));
    QCOMPARE(statuses(working), (QList<FileStatus>{FileStatus::completed, FileStatus::pending, FileStatus::pending}));
}

void TestAutoRun::fileRecordedMeanwhileIsSkippedAndStaysPending()
{
    QList<FileItem> working = {makeFile("12_A/a.mp4"), makeFile("12_A/b.mp4")};
    // Recorded after the list was made, so the item still says pending and only a look into the
    // log just before the file's turn can notice it.
    QVERIFY(recordFile(dbPath(), working[0].inputPath)); // by another copy of the tool
    RecordingHost host;
    for (const FileItem &item : working)
        host.nameOf.insert(item.id, item.name);
    encryptSubFolderFiles(host, *m_store, m_settings, watched() + "/12_A", "345", "EP", output(), working);
    // A skipped file causes no event at all. It also stays pending rather than completed, since
    // this run did not encrypt it.
    QCOMPARE(host.events, (QStringList{"started b.mp4", "finished b.mp4 completed", "merge"}));
    QCOMPARE(working[0].status, FileStatus::pending);
    QVERIFY(!QFile::exists(output() + "/345_12_A/a_P.mp4"));
}

void TestAutoRun::nothingWaitingAsksNothing()
{
    // Lies in another sub-folder, so the run for 12_A finds nothing to do and must not even merge.
    QList<FileItem> working = {makeFile("12_B/a.mp4")};
    RecordingHost host;
    encryptSubFolderFiles(host, *m_store, m_settings, watched() + "/12_A", "345", "EP", output(), working);
    QVERIFY(host.events.isEmpty());
    QCOMPARE(host.idRequests, 0);
}

// Starts the server on the first call and gives each caller an empty database, named run1, run2
// and so on, so rows of one test cannot reach another. Failures end the program through qFatal,
// because QVERIFY returns without a value and cannot be used in a function that returns a string.
QString TestAutoRun::newSharedLog()
{
    if (!m_cluster) {
        m_cluster = std::make_unique<PostgresCluster>();
        QString error;
        if (!m_cluster->start(&error))
            qFatal("PostgreSQL: %s", qPrintable(error));
    }
    const QString name = QStringLiteral("run%1").arg(++m_databases);
    if (!m_cluster->createDatabase(name))
        qFatal("PostgreSQL: no database %s", qPrintable(name));
    return m_cluster->connectionUri(name);
}

// While the packager runs longer than a claim's lease, the claim is renewed,
// so another worker never takes the file; the record ends the claim.
void TestAutoRun::claimOfARunningFileIsRenewedAndEndsWithItsRecord()
{
    const QString uri = newSharedLog();
    // A lease of one second lets the test see a renewal after a short wait. The other worker keeps
    // the default options.
    PostgresProcessLog log(uri, ProcessLogOptions{std::chrono::seconds(1)});
    PostgresProcessLog otherWorker(uri);
    log.prepare();
    QList<FileItem> working = {makeFile("12_A/a.mp4")};
    PackagerHoldEach hold(work() + "/holds");
    QVERIFY(hold.hold("a.mp4"));
    RecordingHost host;
    // The run blocks while the packager is held, so it needs a thread of its own. Its session is
    // opened there too, which keeps that database connection within one thread.
    std::thread pass([&] {
        const auto session = log.openSession();
        encryptSubFolderFiles(host, *session, m_settings, watched() + "/12_A", "345", "EP", output(), working);
    });
    // Also when a check fails: the run ends before the test leaves.
    auto endRun = qScopeGuard([&] {
        hold.release("a.mp4");
        pass.join();
    });
    QTRY_VERIFY_WITH_TIMEOUT(hold.hasStarted("a.mp4"), 60000);
    // The end of the first lease, in seconds of the server's clock. It is compared with the
    // server's now() below, so the test machine's clock plays no part.
    const QString firstEnd = valueOf(uri, "SELECT extract(epoch FROM lease_until) FROM korvane_file_claims");
    QVERIFY(!firstEnd.isEmpty());
    // The first lease is over in the server's time, and the claim still holds.
    const QByteArray over = "SELECT now() > to_timestamp(" + firstEnd.toLatin1()
                            + ") + interval '500 milliseconds' AND lease_until > now() FROM korvane_file_claims";
    // If the first lease ended at 1000.0, this turns true once the server's time is past 1000.5
    // and lease_until lies ahead again, which only a renewal can bring about.
    QTRY_COMPARE_WITH_TIMEOUT(valueOf(uri, over.constData()), QStringLiteral("t"), 20000);
    // Asks as another worker would: with the first lease over, a claim that had not been renewed
    // could be taken here.
    QCOMPARE(otherWorker.openSession()->claimFile(working[0].inputPath), FileClaim::taken);
    QVERIFY(hold.release("a.mp4"));
    pass.join();
    // The thread is joined already, and joining it a second time would throw. From here on the
    // statuses can be read, as the run no longer writes them.
    endRun.dismiss();
    QCOMPARE(working[0].status, FileStatus::completed);
    QCOMPARE(valueOf(uri, "SELECT count(*) FROM korvane_file_claims"), QStringLiteral("0"));
    // A value comes back only for a single row, so this also shows that the file was recorded
    // once.
    QCOMPARE(valueOf(uri, "SELECT file_path FROM file_process_details"), working[0].inputPath);
}

void TestAutoRun::fileClaimedByAnotherWorkerIsLeftPending()
{
    const QString uri = newSharedLog();
    PostgresProcessLog log(uri);
    PostgresProcessLog otherWorker(uri);
    log.prepare();
    QList<FileItem> working = {makeFile("12_A/a.mp4"), makeFile("12_A/b.mp4")};
    // Kept in a variable so that the other worker's session stays open during the whole run.
    const auto other = otherWorker.openSession();
    QCOMPARE(other->claimFile(working[0].inputPath), FileClaim::granted);
    RecordingHost host;
    for (const FileItem &item : working)
        host.nameOf.insert(item.id, item.name);
    // The temporary session lives until the end of this statement, which covers the whole run.
    encryptSubFolderFiles(host, *log.openSession(), m_settings, watched() + "/12_A", "345", "EP", output(), working);
    QCOMPARE(host.events, (QStringList{"started b.mp4", "finished b.mp4 completed", "merge"}));
    QCOMPARE(working[0].status, FileStatus::pending);
    QVERIFY(!QFile::exists(output() + "/345_12_A/a_P.mp4"));
    // The other worker's claim must be the one row left. That shows both that the run did not take
    // it over and that its own claim on b.mp4 ended.
    QCOMPARE(valueOf(uri, "SELECT worker FROM korvane_file_claims"), otherWorker.workerName());
}

// The rows cover success, a packager that is not installed, and one that reports success without
// writing a copy. The expected status applies to all three files, so a failure on the first must
// not keep the others from being tried.
void TestAutoRun::anotherPackagerReachesTheRun_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QByteArray>("fault"); // a switch of the stand-in, or none
    QTest::addColumn<QString>("status");   // of every file afterwards
    QTest::addColumn<QString>("errorMessage");
    QTest::addColumn<QString>("line"); // for each file, {output}: its output path
    QTest::newRow("copies written") << true << QByteArray() << "completed" << QString()
                                    << "✅ File processing record added successfully: {name}";
    // Unlike the manual batch, the run goes on to the next file.
    QTest::newRow("its program missing") << false << QByteArray() << "failed"
                                         << QString::fromLatin1(WrappedStandinPackager::kNotFound) << QString();
    // An exit status of 0 is not enough: without an output file the item fails, and the diagnostic
    // line names the path that is missing.
    QTest::newRow("status 0 without a copy")
        << true << QByteArray("KORVANE_STANDIN_SKIP_OUTPUT") << "failed"
        << QString::fromLatin1(WrappedStandinPackager::kNoOutput)
        << "Encryption failed: " + QString::fromLatin1(WrappedStandinPackager::kNoOutput) + ": {output}";
}

// A packager other than mp4encrypt in the run's settings: the sub-folder's
// files go through its program, and its outcomes reach the host and the log.
void TestAutoRun::anotherPackagerReachesTheRun()
{
    QFETCH(bool, installed);
    QFETCH(QByteArray, fault);
    QFETCH(QString, status);
    QFETCH(QString, errorMessage);
    QFETCH(QString, line);
    QTemporaryDir programs;
    const auto packager = std::make_shared<const WrappedStandinPackager>(programs.path());
    if (installed)
        QVERIFY(packager->install());
    // Set on the shared settings; init() removes it again before the next row.
    m_settings.packager = packager;
    // With three files and two jobs, two can run side by side and the third has to wait for a free
    // place.
    m_settings.jobs = 2;
    // Holds the switch only when the row names one, and keeps it set until the test ends, after
    // the run.
    std::optional<ScopedEnvironment> faultSwitch;
    if (!fault.isEmpty())
        faultSwitch.emplace(fault.constData(), "1");
    QList<FileItem> working = {makeFile("12_A/a.mp4", "film a"), makeFile("12_A/b.mp4", "film b"),
                               makeFile("12_A/c.mp4", "film c")};
    RecordingHost host;
    for (const FileItem &item : working)
        host.nameOf.insert(item.id, item.name);
    DiagnosticCapture capture;
    encryptSubFolderFiles(host, *m_store, m_settings, watched() + "/12_A", "345", "EP", output(), working);

    // Two at once: they may end in either order.
    QStringList finished = host.events.filter(QStringLiteral("finished "));
    finished.sort();
    QCOMPARE(finished,
             (QStringList{"finished a.mp4 " + status, "finished b.mp4 " + status, "finished c.mp4 " + status}));
    // The items keep their places in the list whatever order they ended in, so each can be checked
    // against its own file.
    for (const FileItem &item : std::as_const(working)) {
        QCOMPARE(rawValue(item.status), status);
        QCOMPARE(item.errorMessage, errorMessage);
        QCOMPARE(m_store->session->isFileRecorded(item.inputPath), status == u"completed");
        // The expected text comes from the name: a.mp4 must decrypt to "film a". Files mixed up
        // between the two jobs would show here.
        if (item.status == FileStatus::completed)
            QCOMPARE(decryptWithStandin("EP", item.outputPath),
                     std::optional<QByteArray>("film " + item.name.left(1).toUtf8()));
        if (!line.isEmpty())
            QVERIFY(capture.contains(QString(line).replace("{output}", item.outputPath).replace("{name}", item.name)));
    }
    // For a missing program the message stays on the items, so the run must not print anything for
    // any of the three files.
    if (line.isEmpty())
        QVERIFY(capture.lines().isEmpty());
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestAutoRun)
#include "tst_autorun.moc"
