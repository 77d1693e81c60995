// Fault matrix, storage: each row is a place the tool writes to that fails
// (the output folder, its disk, the processing log, the home folder), met by
// watch passes, by the manual batch where it writes there, and by
// korvane-batch. For each: the items, the processing log, standard output
// and the exit status; and, once the fault has gone, that nothing was lost.

#include "AutoEncryptionState.h"
#include "FaultMatrixFixture.h"
#include "LicenceServiceDouble.h"
#include "ManualEncryptionState.h"
#include "PostgresCluster.h"
#include "ProcessLog.h"
#include "tst_auto_support.h"
#include "tst_reliability_support.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <csignal>
#include <memory>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kWaitMs = 180000;

enum class Storage {
    outputReadOnly,
    outputDiskFull,
    databaseReadOnly,
    databaseLockedBriefly,
    databaseLockedLonger,
    notADatabase,
    homeUnwritable,
};

// The fault is there from the start (before the first pass) rather than
// coming between the first pass and the second.
bool fromStart(Storage storage)
{
    return storage == Storage::outputDiskFull || storage == Storage::notADatabase || storage == Storage::homeUnwritable;
}

bool touchesOutput(Storage storage)
{
    return storage == Storage::outputReadOnly || storage == Storage::outputDiskFull;
}

const QByteArray kNotADatabase = QByteArray("These are somebody's notes, not a database.\n").repeated(50);
const QString kReady1 = QStringLiteral("✅ Folder license mapping table is ready");
const QString kReady2 = QStringLiteral("✅ File processing record table is ready");
const QString kCreated = QStringLiteral("✅ License Profile created: …");
const QString kObtained = QStringLiteral("✅ Encrypted Profile ID obtained");
const QString kInserted = QStringLiteral("✅ Insert record successfully");
const QString kDiskFull = QStringLiteral("mp4encrypt: cannot write output file: No space left on device\n");
const QString kUnusable = QStringLiteral("❌ The processing log cannot be used (…");
const QString kNotRecordedKept = QStringLiteral("❌ Encrypted but not recorded; not encrypted again while watching: …");

// What `process` writes to standard error until that holds `text`, the
// process ends or the wait is over.
QByteArray standardErrorUntil(QProcess &process, const QByteArray &text)
{
    QByteArray err;
    QElapsedTimer timer;
    timer.start();
    while (!err.contains(text) && timer.elapsed() < kWaitMs && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(200);
        err += process.readAllStandardError();
    }
    return err;
}

QStringList itemsOf(const QList<FileItem> &files)
{
    QStringList out;
    for (const FileItem &item : files)
        out << item.name + u' ' + rawValue(item.status);
    out.sort();
    return out;
}

} // namespace

class TestStorageFaults
    : public QObject
    , private FaultMatrixFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void faultInWatchPasses_data() { addRows(); }
    void faultInWatchPasses();
    void faultInManualBatch_data() { addRows(); }
    void faultInManualBatch();
    void faultInCommandLine_data() { addRows(); }
    void faultInCommandLine();
    void sharedDatabaseGoneInWatchPasses();
    void sharedDatabaseGoneForTheCommandLine();

private:
    void addRows();
    // Makes the fault; the reason when this machine cannot.
    std::optional<QString> make(Storage storage);
    void undo(Storage storage);
    // The processing log where the home folder puts it, as for a user.
    QString logPath() const { return home() + "/FileProcessLogDB.db"; }
    QByteArray rowContentOf(const QString &name) const
    {
        // b.mp4 (the disk-full row only) does not fit on the small disk.
        return name == "b.mp4" ? QByteArray(1024 * 1024, 'b') : "content of " + name.toUtf8();
    }

    // The shared log of the PostgreSQL rows: a database of its own each.
    QString newSharedLog(const QString &name);
    bool renameDatabase(const QString &from, const QString &to);

    std::unique_ptr<PostgresCluster> m_cluster;
    std::unique_ptr<Mounts> m_mounts;
    std::unique_ptr<ReadOnlyPlace> m_readOnly;
    std::unique_ptr<DatabaseLock> m_lock;
    QStringList m_files;
};

void TestStorageFaults::initTestCase()
{
    m_account.profiles = {{"7", "Basic"}};
    startService();
}

void TestStorageFaults::init()
{
    startRow();
    m_mounts = std::make_unique<Mounts>();
    m_files = {"a.mp4"};
    if (QByteArray(QTest::currentDataTag()).contains("disk full"))
        m_files << "b.mp4";
    for (const QString &name : std::as_const(m_files))
        QVERIFY(writeFile(watched() + "/12_A/" + name, rowContentOf(name)));
}

void TestStorageFaults::cleanup()
{
    m_lock.reset();
    if (m_readOnly)
        m_readOnly->undo();
    m_readOnly.reset();
    endRow();
    m_mounts.reset(); // before the folders under the mounts are removed
    m_dir.reset();
}

void TestStorageFaults::addRows()
{
    QTest::addColumn<int>("storage");
    QTest::addColumn<QStringList>("prepareLines");
    QTest::addColumn<QStringList>("sightingLines"); // first pass
    QTest::addColumn<QStringList>("faultLines");    // second pass, which admits and encrypts
    QTest::addColumn<QStringList>("autoItems");
    QTest::addColumn<int>("records");
    QTest::addColumn<int>("profiles"); // made on the service by the two passes
    QTest::addColumn<QStringList>("manualItems");
    QTest::addColumn<QStringList>("manualLines");
    QTest::addColumn<int>("cliExit");
    QTest::addColumn<QString>("cliSummary");

    const QStringList ready{kReady1, kReady2};
    const QStringList provisioned{kCreated, kObtained, kInserted};
    const QString recorded = QStringLiteral("✅ File processing record added successfully: ");
    const QString notRecorded = QStringLiteral("❌ Failed to add file processing record: a.mp4, Error: ");

    QTest::newRow("output folder read-only")
        << int(Storage::outputReadOnly) << ready << provisioned << QStringList{"Failed to create output directory: …"}
        << QStringList{"a.mp4 failed"} << 0 << 1 << QStringList{"a.mp4 pending"}
        << QStringList{"❌ Failed to create output subfolder: …"} << 1
        << "0 completed, 0 failed, 1 not encrypted, of 1 files";
    QTest::newRow("output disk full") << int(Storage::outputDiskFull) << ready << provisioned
                                      << QStringList{recorded + "a.mp4", "Encryption failed: " + kDiskFull}
                                      << QStringList{"a.mp4 completed", "b.mp4 failed"} << 1 << 1
                                      << QStringList{"a.mp4 completed", "b.mp4 failed"}
                                      << QStringList{"✅ Encryption completed: {W}/12_A/a.mp4",
                                                     "❌ Encryption failed: " + kDiskFull}
                                      << 1 << "1 completed, 1 failed, 0 not encrypted, of 2 files";
    // The encrypted file is there and shown; the record that keeps it from
    // being encrypted again could not be written, and the lines say so. The
    // file is kept as done while watching goes on.
    QTest::newRow("database file read-only")
        << int(Storage::databaseReadOnly) << ready << provisioned
        << QStringList{notRecorded + "attempt to write a readonly database", kNotRecordedKept}
        << QStringList{"a.mp4 completed"} << 0 << 1 << QStringList{} << QStringList{} << 0 << "";
    QTest::newRow("database locked by another process for a moment")
        << int(Storage::databaseLockedBriefly) << ready << provisioned << QStringList{recorded + "a.mp4"}
        << QStringList{"a.mp4 completed"} << 1 << 1 << QStringList{} << QStringList{} << 0 << "";
    // Longer than the lock wait: the log cannot be read. The pass says so and
    // leaves everything, so no second profile is made for the folder.
    QTest::newRow("database locked by another process for longer than the wait")
        << int(Storage::databaseLockedLonger) << ready << provisioned << QStringList{kUnusable} << QStringList{} << 0
        << 1 << QStringList{} << QStringList{} << 0 << "";
    // Unusable from the start: nothing is provisioned or encrypted, and the
    // line comes once, not every pass.
    QTest::newRow("database file that is not a database")
        << int(Storage::notADatabase)
        << QStringList{"❌ Failed to create folder license mapping table",
                       "❌ Failed to create file processing record table"}
        << QStringList{kUnusable} << QStringList{} << QStringList{} << 0 << 0 << QStringList{} << QStringList{} << 1
        << "";
    QTest::newRow("home folder unwritable")
        << int(Storage::homeUnwritable) << QStringList{"❌ Unable to open database"} << QStringList{kUnusable}
        << QStringList{} << QStringList{} << 0 << 0 << QStringList{} << QStringList{} << 1 << "";
}

std::optional<QString> TestStorageFaults::make(Storage storage)
{
    switch (storage) {
    case Storage::outputReadOnly:
        m_readOnly = std::make_unique<ReadOnlyPlace>(output(), *m_mounts);
        return m_readOnly->make();
    case Storage::outputDiskFull:
        if (!privateMountNamespace())
            return QString::fromLatin1(kNoMountSkip);
        if (!m_mounts->smallDisk(output(), 64 * 1024))
            return QStringLiteral("mounting a small tmpfs was refused");
        return std::nullopt;
    case Storage::databaseReadOnly:
        m_readOnly = std::make_unique<ReadOnlyPlace>(logPath(), *m_mounts);
        return m_readOnly->make();
    case Storage::databaseLockedBriefly:
    case Storage::databaseLockedLonger:
        m_lock = std::make_unique<DatabaseLock>();
        if (!m_lock->take(logPath()))
            return QStringLiteral("the helper could not lock the database");
        if (storage == Storage::databaseLockedBriefly)
            QTimer::singleShot(1500, this, [this] {
                if (m_lock)
                    m_lock->release();
            });
        return std::nullopt;
    case Storage::notADatabase:
        if (!writeFile(logPath(), kNotADatabase))
            return QStringLiteral("cannot write ") + logPath();
        return std::nullopt;
    case Storage::homeUnwritable:
        m_readOnly = std::make_unique<ReadOnlyPlace>(home(), *m_mounts);
        return m_readOnly->make();
    }
    return QStringLiteral("unknown fault");
}

void TestStorageFaults::undo(Storage storage)
{
    if (m_readOnly)
        m_readOnly->undo();
    m_readOnly.reset();
    m_lock.reset();
    if (storage == Storage::outputDiskFull)
        QVERIFY(m_mounts->resize(output(), 8 * 1024 * 1024));
    if (storage == Storage::notADatabase) // its owner takes it elsewhere
        QVERIFY(QFile::rename(logPath(), logPath() + ".notes"));
}

void TestStorageFaults::faultInWatchPasses()
{
    QFETCH(int, storage);
    QFETCH(QStringList, prepareLines);
    QFETCH(QStringList, sightingLines);
    QFETCH(QStringList, faultLines);
    QFETCH(QStringList, autoItems);
    QFETCH(int, records);
    QFETCH(int, profiles);
    const Storage fault = Storage(storage);

    const qsizetype profilesBefore = m_double->createdProfiles().size();
    if (fromStart(fault)) {
        if (const auto skip = make(fault))
            QSKIP(qPrintable(*skip));
    }
    // The processing log's place comes from the home folder, as for a user.
    ScopedEnvironment homeVariable("HOME", QFile::encodeName(home()));
    AutoEncryptionState state(m_user, openProcessLog(QString()));
    QCOMPARE(state.processLog()->location(), logPath());
    aimAtRow(state);

    DiagnosticCapture capture;
    state.prepareDatabase();
    QString mismatch = compareLines(capture.lines(), prepareLines);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    capture.clear();
    runPass(state); // first sighting; the folder is new
    mismatch = compareLines(capture.lines(), sightingLines);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QVERIFY(state.files().isEmpty());

    if (!fromStart(fault)) {
        if (const auto skip = make(fault))
            QSKIP(qPrintable(*skip));
    }
    capture.clear();
    runPass(state);
    mismatch = compareLinesAnyOrder(capture.lines(), faultLines);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(itemsOf(state.files()), autoItems);
    // The screen's line says why, for as long as the log cannot be used.
    const bool unusable = faultLines.contains(kUnusable) || sightingLines.contains(kUnusable);
    QCOMPARE(state.status().logProblem.has_value(), unusable);
    m_lock.reset();
    if (fault != Storage::notADatabase && fault != Storage::homeUnwritable)
        QCOMPARE(sqlRows(logPath(), "SELECT COUNT(*) FROM File_Process_Details"),
                 QList<QStringList>{{QString::number(records)}});
    QCOMPARE(m_double->createdProfiles().size() - profilesBefore, profiles);
    for (const FileItem &item : state.files()) {
        QCOMPARE(QFileInfo(item.outputPath).isFile(), item.status == FileStatus::completed);
        if (item.status == FileStatus::failed)
            QVERIFY2(!item.errorMessage.isEmpty(), qPrintable(item.name));
    }
    if (fault == Storage::outputDiskFull) // the failed copy left nothing behind
        QCOMPARE(treeOf(output()).filter(".partial").size(), 0);
    if (fault == Storage::notADatabase) // somebody's file is never overwritten
        QCOMPARE(readFile(logPath()), kNotADatabase);
    if (fault == Storage::homeUnwritable)
        QVERIFY(!QFile::exists(logPath()));

    // The fault has gone. A failed file is encrypted and recorded; a file
    // shown as completed is never encrypted again in this session.
    undo(fault);
    const int runs = packagerRuns(record());
    capture.clear();
    runPass(state);
    runPass(state);
    QVERIFY(!state.status().logProblem);
    QCOMPARE(capture.lines().filter("cannot be used").size(), 0);
    QStringList allCompleted;
    for (const QString &name : std::as_const(m_files))
        allCompleted << name + " completed";
    QCOMPARE(itemsOf(state.files()), allCompleted);
    // Each file that was not completed during the fault is encrypted once.
    int completedBefore = 0;
    for (const QString &item : std::as_const(autoItems))
        completedBefore += item.endsWith(" completed");
    QCOMPARE(packagerRuns(record()), runs + int(m_files.size()) - completedBefore);
    for (const FileItem &item : state.files())
        QVERIFY(QFileInfo(item.outputPath).isFile());
    // A record the log did not take is written by the first pass that can.
    QCOMPARE(sqlRows(logPath(), "SELECT COUNT(*) FROM File_Process_Details"),
             QList<QStringList>{{QString::number(m_files.size())}});
    QCOMPARE(capture.lines().filter("✅ Recorded 1 file(s) encrypted while the processing log could not take them").size(),
             fault == Storage::databaseReadOnly ? 1 : 0);
}

void TestStorageFaults::faultInManualBatch()
{
    QFETCH(int, storage);
    QFETCH(QStringList, manualItems);
    QFETCH(QStringList, manualLines);
    const Storage fault = Storage(storage);
    if (!touchesOutput(fault))
        QSKIP("the manual batch keeps no processing log and writes nothing to the home folder");
    if (const auto skip = make(fault))
        QSKIP(qPrintable(*skip));

    ManualEncryptionState state(m_user);
    state.setInputDirectory(watched());
    state.setOutputDirectory(output());
    state.setSelectedLicenseProfile(LicenseProfile{"7", "Basic"});
    state.loadFiles();
    DiagnosticCapture capture;
    state.startEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing() && !state.hasRunningWorker(), kWaitMs);

    QCOMPARE(itemsOf(state.files()), manualItems);
    QStringList expected = manualLines;
    for (QString &line : expected)
        line.replace("{W}", watched());
    const QString mismatch = compareLinesAnyOrder(withoutStartBlocks(capture.lines()), expected);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    for (const FileItem &item : state.files()) {
        if (item.status == FileStatus::completed) {
            QVERIFY(QFileInfo(item.outputPath).isFile());
        } else {
            QVERIFY(item.outputPath.isEmpty());
            if (item.status == FileStatus::failed)
                QCOMPARE(item.errorMessage, kDiskFull);
        }
    }
    if (fault == Storage::outputDiskFull)
        QCOMPARE(treeOf(output()), (QStringList{"7_watched", "7_watched/12_A", "7_watched/12_A/a_P.mp4"}));
}

void TestStorageFaults::faultInCommandLine()
{
    QFETCH(int, storage);
    QFETCH(QStringList, prepareLines);
    QFETCH(QStringList, manualLines);
    QFETCH(int, cliExit);
    QFETCH(QString, cliSummary);
    const Storage fault = Storage(storage);
    if (fault != Storage::outputReadOnly && fault != Storage::outputDiskFull && fault != Storage::notADatabase
        && fault != Storage::homeUnwritable)
        QSKIP("met in-process above: the moment of the fault is between two passes");
    if (const auto skip = make(fault))
        QSKIP(qPrintable(*skip));

    const QProcessEnvironment environment = cliEnvironment(home(), m_account.authString);
    if (touchesOutput(fault)) {
        const CliRun run = runCli(
            {"encrypt", "--profile", "7", "--input", watched(), "--output", output(), "--email", m_account.email},
            environment);
        QCOMPARE(run.exitCode, cliExit);
        QVERIFY(!run.err.isEmpty());
        QCOMPARE(elapsedMarked(run.err.last()), cliSummary + kElapsedMark);
        QStringList expected{"✅ Login successful, return user ID: 1001"};
        for (QString line : manualLines)
            expected << line.replace("{W}", watched());
        const QString mismatch = compareLinesAnyOrder(withoutStartBlocks(run.out), asOutputLines(expected));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        return;
    }

    // korvane-batch watch with its processing log unusable: it says so on
    // standard error, provisions and encrypts nothing, goes on watching, and
    // stops when asked with a failure status.
    const qsizetype profilesBefore = m_double->createdProfiles().size();
    QProcess watch;
    watch.setProcessEnvironment(environment);
    watch.start(QStringLiteral(KORVANE_BATCH_EXECUTABLE),
                {"watch", "--watch", watched(), "--output", output(), "--email", m_account.email});
    QByteArray err = standardErrorUntil(watch, "cannot be used");
    QVERIFY2(err.contains("korvane-batch: the processing log " + QFile::encodeName(logPath()) + " cannot be used: "),
             err.constData());
    QCOMPARE(::kill(pid_t(watch.processId()), SIGTERM), 0);
    QVERIFY(watch.waitForFinished(kWaitMs));
    err += watch.readAllStandardError();
    QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
    QCOMPARE(watch.exitCode(), cliExit);
    QVERIFY2(!err.contains("completed "), err.constData());
    QCOMPARE(m_double->createdProfiles().size(), profilesBefore);
    QCOMPARE(packagerRuns(record()), 0);
    const QStringList out = outputLines(watch.readAllStandardOutput());
    QVERIFY(out.size() > prepareLines.size() + 1);
    QCOMPARE(out.mid(0, 1), QStringList{"✅ Login successful, return user ID: 1001"});
    const QString mismatch = compareLines(out.mid(1, prepareLines.size()), prepareLines);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(out.filter("The processing log cannot be used").size(), 1);
    if (fault == Storage::notADatabase)
        QCOMPARE(readFile(logPath()), kNotADatabase);
}

QString TestStorageFaults::newSharedLog(const QString &name)
{
    if (!m_cluster) {
        m_cluster = std::make_unique<PostgresCluster>();
        QString error;
        if (!m_cluster->start(&error))
            qFatal("PostgreSQL: %s", qPrintable(error));
    }
    if (!m_cluster->createDatabase(name))
        qFatal("PostgreSQL: no database %s", qPrintable(name));
    return m_cluster->connectionUri(name);
}

// As an administrator takes a database away (connections ended, then it is
// no longer there under its name), and brings it back.
bool TestStorageFaults::renameDatabase(const QString &from, const QString &to)
{
    const QString admin = m_cluster->connectionUri(QStringLiteral("postgres"));
    QProcess psql;
    psql.start(PostgresCluster::defaultBinDir() + "/psql",
               {"-X", "-q", "-v", "ON_ERROR_STOP=1", admin, "-c",
                QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '%1'").arg(from),
                "-c", QStringLiteral("ALTER DATABASE %1 RENAME TO %2").arg(from, to)});
    return psql.waitForFinished(60000) && psql.exitStatus() == QProcess::NormalExit && psql.exitCode() == 0;
}

// A watcher on a shared database that goes away does what it does with an
// unusable log file: it says so once, provisions and encrypts nothing, and
// picks up when the database is back, with one profile for the folder.
void TestStorageFaults::sharedDatabaseGoneInWatchPasses()
{
    const QString uri = newSharedLog("gone_in_passes");
    const qsizetype profilesBefore = m_double->createdProfiles().size();
    AutoEncryptionState state(m_user, openProcessLog(uri));
    aimAtRow(state);
    state.prepareDatabase();
    DiagnosticCapture capture;
    runPass(state); // first sighting; the folder is provisioned
    QCOMPARE(m_double->createdProfiles().size() - profilesBefore, 1);

    QVERIFY(renameDatabase("gone_in_passes", "away"));
    capture.clear();
    runPass(state);
    runPass(state);
    QCOMPARE(capture.lines().filter("❌ The processing log cannot be used (" + uri + "): ").size(), 1);
    QVERIFY(state.status().logProblem);
    QCOMPARE(packagerRuns(record()), 0);
    QCOMPARE(m_double->createdProfiles().size() - profilesBefore, 1);

    QVERIFY(renameDatabase("away", "gone_in_passes"));
    runPass(state);
    QVERIFY(!state.status().logProblem);
    QCOMPARE(itemsOf(state.files()), QStringList{"a.mp4 completed"});
    QCOMPARE(packagerRuns(record()), 1);
    QCOMPARE(m_double->createdProfiles().size() - profilesBefore, 1);
    const History history = state.processLog()->history({});
    QVERIFY(history.readable);
    QCOMPARE(history.records.size(), 1);
}

// korvane-batch watch with a database it cannot reach: the line on standard
// error shows the address without its password, and the end is a failure.
void TestStorageFaults::sharedDatabaseGoneForTheCommandLine()
{
    newSharedLog("reachable");
    const QString socket = QString::fromLatin1(QUrl::toPercentEncoding(m_cluster->folder()));
    const QString shown =
        QStringLiteral("postgresql://korvane@/missing?host=%1&port=%2").arg(socket).arg(PostgresCluster::kPort);
    const QString uri = QString(shown).replace("korvane@", "korvane:pa55word@");
    const qsizetype profilesBefore = m_double->createdProfiles().size();
    QProcess watch;
    watch.setProcessEnvironment(cliEnvironment(home(), m_account.authString));
    watch.start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), {"watch", "--watch", watched(), "--output", output(),
                                                           "--process-log", uri, "--email", m_account.email});
    QByteArray err = standardErrorUntil(watch, "cannot be used");
    QVERIFY2(err.contains("korvane-batch: the processing log " + shown.toUtf8() + " cannot be used: "),
             err.constData());
    QCOMPARE(::kill(pid_t(watch.processId()), SIGTERM), 0);
    QVERIFY(watch.waitForFinished(kWaitMs));
    err += watch.readAllStandardError();
    const QByteArray out = watch.readAllStandardOutput();
    QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
    QCOMPARE(watch.exitCode(), 1);
    QVERIFY(!err.contains("pa55word"));
    QVERIFY(!out.contains("pa55word"));
    QCOMPARE(m_double->createdProfiles().size(), profilesBefore);
    QCOMPARE(packagerRuns(record()), 0);
}

KORVANE_RELIABILITY_MAIN(TestStorageFaults)
#include "tst_faults_storage.moc"
