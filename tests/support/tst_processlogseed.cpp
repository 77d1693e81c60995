// The seed that tests and benchmarks make their logs with: what it writes is
// what each engine reads back, escapes and times included, and a seed the
// log refuses leaves nothing behind.

#include "Diagnostics.h"
#include "PostgresLogFixture.h"
#include "ProcessLogSeed.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace korvane;
using namespace korvane::testing;

// The first two tests run once per engine with the same checks, so SQLite and PostgreSQL are held
// to the same behaviour. Rows do not share a log: init() gives SQLite a new folder, and
// addressFor() gives PostgreSQL a new database.
class TestProcessLogSeed : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void engineReadsWhatWasSeeded_data();
    void engineReadsWhatWasSeeded();
    void refusedRowLeavesTheLogAsItWas_data();
    void refusedRowLeavesTheLogAsItWas();
    void logThatCannotBeMadeFails();

private:
    void addEngines();
    QString addressFor(const QString &engine);

    // One server for the whole run, started in initTestCase(); the tests are kept apart by
    // databases and not by servers.
    PostgresLogFixture m_postgres{QStringLiteral("seed")};
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestProcessLogSeed::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    QString error;
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
}

void TestProcessLogSeed::init()
{
    // Replacing the pointer destroys the previous folder object, which removes its files from
    // disk.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// The names added here are what addressFor() compares: "sqlite" picks the file, and other names go
// to PostgreSQL.
void TestProcessLogSeed::addEngines()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("SQLite") << "sqlite";
    QTest::newRow("PostgreSQL") << "postgres";
}

// Call it once per test and keep the result, since for PostgreSQL a further call makes another
// database. The SQLite path is only a name at this point; nothing is created there yet.
QString TestProcessLogSeed::addressFor(const QString &engine)
{
    if (engine == u"sqlite")
        return m_dir->filePath(QStringLiteral("FileProcessLogDB.db"));
    QString error;
    // QVERIFY2 returns without a value, so it cannot be used in a function that returns one; the
    // problem is printed instead.
    if (!m_postgres.newDatabase(&error))
        qWarning("%s", qPrintable(error));
    return m_postgres.uri();
}

void TestProcessLogSeed::engineReadsWhatWasSeeded_data()
{
    addEngines();
}

void TestProcessLogSeed::engineReadsWhatWasSeeded()
{
    QFETCH(QString, engine);
    const QString address = addressFor(engine);
    // A tab, a backslash and a line break are what COPY's text form escapes.
    const QString odd = QStringLiteral("/w/1_A/it's\t\\odd\n.mp4");
    QString problem;
    QVERIFY2(
        ProcessLogSeed()
            .folder({"1_A", "/w/1_A", "7", "1", "EP7"})
            .folders({{"2_B", "/w/2_B", "8", "2", ""}})
            .file({"a.mp4", "/w/1_A/a.mp4", "7", "1_A", "2026-03-01 09:00:00"})
            .files({{"odd.mp4", odd, "7", "1_A", ""}, {"c.mp4", "/w/2_B/c.mp4", "8", "2_B", "2026-03-02 23:59:59"}})
            .writeTo(address, &problem),
        qPrintable(problem));

    // Taken right after the write, as the reference for the row seeded without a time.
    const QDateTime seeded = QDateTime::currentDateTime();
    const std::shared_ptr<ProcessLog> log = openProcessLog(address);
    // Reading goes through the product's own log and session, so the seed is judged by what the
    // engine makes of it.
    const std::unique_ptr<ProcessLogSession> session = log->openSession(&problem);
    QVERIFY2(session, qPrintable(problem));
    QCOMPARE(session->lookUpFolder("/w/1_A").license, (FolderLicense{"7", "EP7"}));
    const FolderLookup second = session->lookUpFolder("/w/2_B");
    // The folder was seeded with an empty last value. It must still count as mapped, with that
    // value read back empty.
    QVERIFY(second.mapped);
    QCOMPARE(second.license, (FolderLicense{"8", ""}));
    QCOMPARE(session->folderNameForLicense("8"), "2_B");
    // The c.mp4 row lies under another folder and must be left out. The expected value is a filled
    // optional, so a lookup that gives none fails the comparison too.
    QCOMPARE(session->recordedFilesBelow("/w/1_A"), std::optional<QSet<QString>>(QSet<QString>{"/w/1_A/a.mp4", odd}));
    QVERIFY(session->isFileRecorded("/w/2_B/c.mp4"));

    const History history = log->history({});
    QVERIFY2(history.readable, qPrintable(history.problem));
    QCOMPARE(history.records.size(), 3);
    // Newest first: the row seeded without a time has the seeding's.
    QCOMPARE(history.records.at(0).filePath, odd);
    // The text carries no time zone and is parsed as local time, like `seeded`.
    const QDateTime untimed = QDateTime::fromString(history.records.at(0).time, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // Up to a minute either way is accepted, which covers the dropped fraction of a second and a
    // slow write.
    QVERIFY2(qAbs(untimed.secsTo(seeded)) <= 60, qPrintable(history.records.at(0).time));
    QCOMPARE((QStringList{history.records.at(1).filePath, history.records.at(1).folderName,
                          history.records.at(1).licenseProfileId, history.records.at(1).time}),
             (QStringList{"/w/2_B/c.mp4", "2_B", "8", "2026-03-02 23:59:59"}));
    QCOMPARE(history.records.at(2).time, "2026-03-01 09:00:00");
}

void TestProcessLogSeed::refusedRowLeavesTheLogAsItWas_data()
{
    addEngines();
}

void TestProcessLogSeed::refusedRowLeavesTheLogAsItWas()
{
    QFETCH(QString, engine);
    const QString address = addressFor(engine);
    // Puts one row in the log before the seed runs; its values are the ones compared at the end of
    // the test.
    QVERIFY(recordFile(address, "/w/1_A/a.mp4"));
    // The second row's path is recorded already: the first goes too.
    QString problem;
    // The folder and b.mp4 are acceptable by themselves and come before the duplicate a.mp4, so
    // the test shows that rows already accepted are undone with the refused one.
    QVERIFY(!ProcessLogSeed()
                 .folder({"1_A", "/w/1_A", "7", "1", "EP7"})
                 .files({{"b.mp4", "/w/1_A/b.mp4", "7", "1_A", ""}, {"a.mp4", "/w/1_A/a.mp4", "7", "1_A", ""}})
                 .writeTo(address, &problem));
    QVERIFY(!problem.isEmpty());
    const std::shared_ptr<ProcessLog> log = openProcessLog(address);
    const std::unique_ptr<ProcessLogSession> session = log->openSession();
    QVERIFY(session);
    // The folder mapping came from the refused seed and must be gone as well.
    QVERIFY(!session->lookUpFolder("/w/1_A").mapped);
    QCOMPARE(session->recordedFilesBelow("/w/1_A"), std::optional<QSet<QString>>(QSet<QString>{"/w/1_A/a.mp4"}));
    const History history = log->history({});
    QCOMPARE(history.records.size(), 1);
    // The refused row would have brought the name "a.mp4" and licence "7". Finding "x" and "1"
    // shows that the existing row was not overwritten.
    QCOMPARE((QStringList{history.records.at(0).fileName, history.records.at(0).licenseProfileId,
                          history.records.at(0).time}),
             (QStringList{"x", "1", "2000-01-01 00:00:00"}));
}

void TestProcessLogSeed::logThatCannotBeMadeFails()
{
    // Its folder is a plain file.
    QFile blocker(m_dir->filePath("home"));
    // Opening for writing creates the file, so the log path below runs through something that is
    // not a folder.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    QString problem;
    QVERIFY(
        !ProcessLogSeed().file({"a.mp4", "/w/a.mp4", "1", "A", ""}).writeTo(blocker.fileName() + "/log.db", &problem));
    QVERIFY(!problem.isEmpty());
    // This seed has no rows, so the failure can come only from the address.
    QVERIFY(!ProcessLogSeed().writeTo(QString(), &problem));
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestProcessLogSeed)
#include "tst_processlogseed.moc"
