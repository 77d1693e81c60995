// The manual batches' files in a SQLite log: a table of their own, made by
// the first record, beside the two tables every copy of the tool reads.

#include "Diagnostics.h"
#include "SqliteProcessLog.h"
#include "tst_auto_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace korvane;
using namespace korvane::testing;

// Each test writes through SqliteProcessLog and then looks at the database file with plain SQL, so
// a mistake shared by the log's writing and reading cannot hide.
class TestSqliteManualBatches : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setDiagnosticsToStandardOutput(false); }
    void init();
    void firstRecordMakesTheTableBesideTheTwo_data();
    void firstRecordMakesTheTableBesideTheTwo();
    void readingAnOldLogChangesNothing();
    void rowsComeBackNewestFirst();
    void unusableLogSaysWhy();

private:
    QString dbPath() const { return m_dir->filePath(QStringLiteral("FileProcessLogDB.db")); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Runs before each test and each data row. Replacing m_dir deletes the previous folder, so a test
// starts with no database file at dbPath().
void TestSqliteManualBatches::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestSqliteManualBatches::firstRecordMakesTheTableBesideTheTwo_data()
{
    QTest::addColumn<bool>("prepared"); // false: the file does not exist yet
    QTest::newRow("a log watching made") << true;
    QTest::newRow("no log yet") << false;
}

void TestSqliteManualBatches::firstRecordMakesTheTableBesideTheTwo()
{
    QFETCH(bool, prepared);
    SqliteProcessLog log(dbPath());
    // Both rows expect the same four tables, so without prepare() the first record has to make the
    // shared tables as well as its own.
    if (prepared)
        log.prepare();
    QString problem;
    QVERIFY2(log.recordManualFile({"/in/a.mp4", "/out/a_P.mp4", "7", "Basic", true, "", ""}, &problem),
             qPrintable(problem));
    QCOMPARE(sqlRows(dbPath(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                               "ORDER BY name"),
             (QList<QStringList>{
                 {"File_Process_Details"}, {"Folder_License_Map"}, {"Korvane_Failed_Files"}, {"Manual_Batch_Files"}}));
    QStringList columns;
    // table_info gives name, type and the NOT NULL flag in columns 1 to 3, so "id INTEGER 0" is a
    // column declared without NOT NULL.
    for (const QStringList &row : sqlRows(dbPath(), "PRAGMA table_info(Manual_Batch_Files)"))
        columns << row.value(1) + u' ' + row.value(2) + u' ' + row.value(3);
    QCOMPARE(columns,
             (QStringList{"id INTEGER 0", "file_path TEXT 1", "output_path TEXT 1", "profile_id TEXT 1",
                          "license_profile TEXT 1", "outcome TEXT 1", "reason TEXT 1", "process_time TEXT 1"}));
    // The flag true is stored as the word "completed". process_time is left out because it depends
    // on the clock.
    QCOMPARE(sqlRows(dbPath(), "SELECT file_path, output_path, profile_id, license_profile, outcome, reason "
                               "FROM Manual_Batch_Files"),
             (QList<QStringList>{{"/in/a.mp4", "/out/a_P.mp4", "7", "Basic", "completed", ""}}));
    // The watched files' table is untouched.
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details"), QList<QStringList>{{"0"}});
}

void TestSqliteManualBatches::readingAnOldLogChangesNothing()
{
    SqliteProcessLog log(dbPath());
    log.prepare();
    const ManualHistory history = log.manualHistory();
    QVERIFY(history.readable);
    QVERIFY(history.records.isEmpty());
    // Looks in the schema itself: a history that is readable and empty would look the same if
    // reading had made the table.
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'Manual_Batch_Files'"),
             QList<QStringList>{{"0"}});
}

void TestSqliteManualBatches::rowsComeBackNewestFirst()
{
    SqliteProcessLog log(dbPath());
    QVERIFY(log.recordManualFile({"/in/a.mp4", "/out/a_P.mp4", "7", "Basic", true, "", ""}));
    // Empty fields and a reason with a line break have to come back unchanged.
    QVERIFY(log.recordManualFile({"/in/b.mp4", "", "12", "", false, "licence refused\nsee the log", ""}));
    // The same second: the row written later still comes first.
    const ManualHistory history = log.manualHistory();
    QVERIFY(history.readable);
    QCOMPARE(history.records.size(), 2);
    ManualBatchRecord newest = history.records.at(0);
    ManualBatchRecord oldest = history.records.at(1);
    // 19 characters are a date of 10, a separator and a time of 8. The times are then cleared so
    // that the whole records can be compared with literals.
    QCOMPARE(newest.time.size(), 19);
    QCOMPARE(oldest.time.size(), 19);
    newest.time.clear();
    oldest.time.clear();
    QCOMPARE(newest, (ManualBatchRecord{"/in/b.mp4", "", "12", "", false, "licence refused\nsee the log", ""}));
    QCOMPARE(oldest, (ManualBatchRecord{"/in/a.mp4", "/out/a_P.mp4", "7", "Basic", true, "", ""}));
    // Local time, as the watched files' records have it.
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM Manual_Batch_Files "
                               "WHERE process_time = datetime(process_time)"),
             QList<QStringList>{{"2"}});
}

void TestSqliteManualBatches::unusableLogSaysWhy()
{
    QFile garbage(dbPath());
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    // The file can be opened but lacks SQLite's header, so the failure comes from SQLite and not
    // from the file system.
    garbage.write(QByteArray(4096, 'x'));
    garbage.close();
    SqliteProcessLog log(dbPath());
    QString problem;
    QVERIFY(!log.recordManualFile({"/in/a.mp4", "/out/a_P.mp4", "7", "Basic", true, "", ""}, &problem));
    QVERIFY(!problem.isEmpty());
    // readable tells a log that cannot be read from one that has no records; both calls must give
    // a reason.
    const ManualHistory history = log.manualHistory();
    QVERIFY(!history.readable);
    QVERIFY(!history.problem.isEmpty());
}

QTEST_GUILESS_MAIN(TestSqliteManualBatches)
#include "tst_sqlitemanualbatches.moc"
