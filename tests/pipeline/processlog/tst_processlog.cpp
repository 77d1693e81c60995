/*
 * Exercises the SQLite process log through its public calls and checks the results against the
 * database file, read with separate SQL. Tests that write usually prepare the log, open a session
 * on it and work through that session. A DiagnosticCapture is placed just before the calls whose
 * messages matter, so its position decides which lines a test sees. Data-driven tests name their
 * situations and operations as text; makeUnusableLog() turns the first into broken files and
 * runOperation() the second into calls. The database lies in a temporary folder that is replaced
 * before each test.
 */
#include "Diagnostics.h"
#include "ProcessLogSeed.h"
#include "SqliteProcessLog.h"
#include "tst_auto_support.h"

#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

using namespace korvane;
using namespace korvane::testing;

namespace {

// Captured lines are compared whole and in order, so these texts must match the log's messages
// character for character.
const QString kMapReady = QStringLiteral("✅ Folder license mapping table is ready");
const QString kRecordsReady = QStringLiteral("✅ File processing record table is ready");
const QString kUnableToOpen = QStringLiteral("❌ Unable to open database");

// The table's columns as "name type notnull pk".
QStringList columnsOf(const QString &databasePath, const QString &table)
{
    QStringList columns;
    for (const QStringList &row : sqlRows(databasePath, QStringLiteral("PRAGMA table_info(%1)").arg(table)))
        columns << QStringList{row.value(1), row.value(2), row.value(3), row.value(5)}.join(u' ');
    return columns;
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Runs one log operation by name and renders its result as text: in
// `session` when given (one pass's), else in a session of its own.
QString runOperation(ProcessLog &log, ProcessLogSession *session, const QString &operation)
{
    // Handled before a session is looked for: opening one can create the tables itself and would
    // change the captured lines. prepare() shows its outcome only in those lines, hence the fixed
    // "none".
    if (operation == u"prepareDatabase") {
        log.prepare();
        return QStringLiteral("none");
    }
    // Owns a session opened here until the function returns; `session` merely points at it, or at
    // the caller's.
    std::unique_ptr<ProcessLogSession> own;
    if (!session) {
        own = log.openSession();
        session = own.get();
    }
    // openSession() gives null when the log cannot be used. Stopping here turns that into a
    // comparable text and keeps the calls below from using a null pointer.
    if (!session)
        return QStringLiteral("no session");
    if (operation == u"isFolderMapped")
        return yesNo(session->lookUpFolder("/w/12_A").mapped);
    if (operation == u"insertFolderMapping")
        return yesNo(session->recordFolder({"12_A", "/w/12_A", "345", "12", "EP"}));
    if (operation == u"folderMapping") {
        const auto mapping = session->lookUpFolder("/w/12_A").license;
        // Joined as licence id and parameter, for example "345|EP". A folder can be mapped and
        // still have no licence, which reads "absent".
        return mapping ? mapping->licenseId + u'|' + mapping->packagerParameter : QStringLiteral("absent");
    }
    if (operation == u"isFileProcessed")
        return yesNo(session->isFileRecorded("/w/12_A/a.mp4"));
    if (operation == u"recordedFilesBelow") {
        const auto paths = session->recordedFilesBelow("/w/12_A");
        if (!paths)
            return QStringLiteral("absent");
        // A QSet has no dependable order, so the paths are sorted; otherwise two equal sets could
        // give different texts.
        QStringList sorted(paths->begin(), paths->end());
        sorted.sort();
        return u'[' + sorted.join(u',') + u']';
    }
    // The quotes make an empty name visible as "" in a failure message.
    if (operation == u"folderNameForLicense")
        return u'"' + session->folderNameForLicense("345") + u'"';
    if (operation == u"insertFileRecord")
        return yesNo(session->recordFile({"a.mp4", "/w/12_A/a.mp4", "345", "12_A"}));
    return QStringLiteral("unknown operation");
}

// A session of the log at `path` (its tables made first) with the log it
// came from.
struct Session
{
    // The comma expression runs prepare() first and then yields the new session, so the tables
    // exist by the time it opens. The session may still be null; operator-> does not check.
    explicit Session(const QString &path)
        : log(path)
        , session((log.prepare(), log.openSession()))
    {
    }
    ProcessLogSession *operator->() { return session.get(); }
    // Must stay declared before `session`: members are initialised in this order and destroyed in
    // reverse, so the log is there when the session is opened and outlives it.
    SqliteProcessLog log;
    std::unique_ptr<ProcessLogSession> session;
};

} // namespace

// A slot with a partner ending in _data runs once for each row of that partner. Qt Test calls
// init() before each of those runs too, so rows cannot see each other's database.
class TestProcessLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setDiagnosticsToStandardOutput(false); }
    void init();

    void firstUseCreatesTheFileAndBothTables();
    void tablesHaveTheSharedFormat_data();
    void tablesHaveTheSharedFormat();
    void preparingAgainKeepsTheRows();
    void folderMappingIsStoredAndFoundByExactPath();
    void seededMappingRows_data();
    void seededMappingRows();
    void fileRecordIsStoredWithLocalTime();
    void duplicateFileRecordKeepsTheFirstRow();
    void recordedFilesBelowAFolderAreItsPathsOnly();
    void failureTable_data();
    void failureTable();
    void sessionSaysWhyTheLogCannotBeUsed_data();
    void sessionSaysWhyTheLogCannotBeUsed();
    void passConnectionGivesTheSameAnswers_data();
    void passConnectionGivesTheSameAnswers();
    void passConnectionSeesRowsOfOtherCopies();
    void insertWaitsForAnotherCopyHoldingTheLock_data();
    void insertWaitsForAnotherCopyHoldingTheLock();
    void historyIsNewestFirstAndFiltered_data();
    void historyIsNewestFirstAndFiltered();
    void forgetRemovesExactlyThatRecord_data();
    void forgetRemovesExactlyThatRecord();
    void historyAndForgetFailWhenTheLogIsUnusable_data();
    void historyAndForgetFailWhenTheLogIsUnusable();

private:
    // Gives only the path; whether a file exists there is up to the test, and some tests depend on
    // its absence.
    QString dbPath() const { return m_dir->filePath("FileProcessLogDB.db"); }
    QString makeUnusableLog(const QString &situation);
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestProcessLog::init()
{
    // Assigning the new folder destroys the previous QTemporaryDir, which removes the last run's
    // files with it.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// The query for table names skips those beginning with "sqlite_", because SQLite adds its own
// sqlite_sequence table as soon as one uses AUTOINCREMENT.
void TestProcessLog::firstUseCreatesTheFileAndBothTables()
{
    QVERIFY(!QFile::exists(dbPath()));
    SqliteProcessLog log(dbPath());
    // Starts after the log is constructed, so the lines compared are those of prepare().
    DiagnosticCapture capture;
    log.prepare();
    // Two lines for three tables: the table of failing files is made without a message.
    QCOMPARE(capture.lines(), (QStringList{kMapReady, kRecordsReady}));
    QVERIFY(QFile::exists(dbPath()));
    // Beside the two every copy of the tool reads, watching's failing files.
    QCOMPARE(sqlRows(dbPath(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                               "ORDER BY name"),
             (QList<QStringList>{{"File_Process_Details"}, {"Folder_License_Map"}, {"Korvane_Failed_Files"}}));
    // The path itself is the primary key here, so a file has at most one row. Its notnull flag is
    // 0 because SQLite does not imply NOT NULL for a text primary key.
    QCOMPARE(columnsOf(dbPath(), "Korvane_Failed_Files"),
             (QStringList{"file_path TEXT 0 1", "file_size INTEGER 1 0", "modified_ns INTEGER 1 0", "inode INTEGER 1 0",
                          "failures INTEGER 1 0", "next_try TEXT 1 0"}));
}

void TestProcessLog::tablesHaveTheSharedFormat_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QStringList>("columns");
    // Apart from the id, the columns of this table accept NULL, which is why seededMappingRows()
    // has rows with missing values. In File_Process_Details they are NOT NULL.
    QTest::newRow("Folder_License_Map") << "Folder_License_Map" << QStringList{"id INTEGER 0 1",
                                                                               "folder_name TEXT 0 0",
                                                                               "folder_path TEXT 0 0",
                                                                               "license_id TEXT 0 0",
                                                                               "license_name TEXT 0 0",
                                                                               "product_id TEXT 0 0",
                                                                               "encrypted_profile_id TEXT 0 0"};
    QTest::newRow("File_Process_Details")
        << "File_Process_Details"
        << QStringList{"file_id INTEGER 0 1", "file_name TEXT 1 0",       "file_path TEXT 1 0",
                       "profile_id TEXT 1 0", "license_profile TEXT 1 0", "process_time TEXT 1 0"};
}

void TestProcessLog::tablesHaveTheSharedFormat()
{
    QFETCH(QString, table);
    QFETCH(QStringList, columns);
    // A temporary log is enough: the tables are in the file once prepare() returns, and the checks
    // read them from there.
    SqliteProcessLog(dbPath()).prepare();
    QCOMPARE(columnsOf(dbPath(), table), columns);
    const QString sql =
        sqlRows(dbPath(), "SELECT sql FROM sqlite_master WHERE name = " + sqlQuote(table)).value(0).value(0);
    QVERIFY2(sql.contains("PRIMARY KEY AUTOINCREMENT"), qPrintable(sql));
    // Only file_path is unique, through its own automatic index.
    const QList<QStringList> indexes = sqlRows(dbPath(), QStringLiteral("PRAGMA index_list(%1)").arg(table));
    // In index_list column 2 is the unique flag and column 1 the index name; index_info then gives
    // the indexed column's name, again in column 2.
    if (table == u"File_Process_Details") {
        QCOMPARE(indexes.size(), 1);
        QCOMPARE(indexes.first().value(2), "1");
        QCOMPARE(sqlRows(dbPath(), "PRAGMA index_info(" + sqlQuote(indexes.first().value(1)) + ")").value(0).value(2),
                 "file_path");
    } else {
        // An INTEGER PRIMARY KEY is the rowid and needs no index. With no unique index either, one
        // folder path can have several mapping rows.
        QVERIFY(indexes.isEmpty());
    }
}

void TestProcessLog::preparingAgainKeepsTheRows()
{
    Session store(dbPath());
    // The Session has prepared the log once already. This call meets empty tables, the one further
    // down tables with rows, and neither may change what is there.
    store.log.prepare();
    QVERIFY(store->recordFolder({"12_A", "/w/12_A", "345", "12", "EP"}));
    QVERIFY(store->recordFile({"a.mp4", "/w/12_A/a.mp4", "345", "12_A"}));
    DiagnosticCapture capture;
    store.log.prepare();
    // The lines are the same as on first use: they say that the tables are ready, not that they
    // were just made.
    QCOMPARE(capture.lines(), (QStringList{kMapReady, kRecordsReady}));
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM Folder_License_Map"), QList<QStringList>{{"1"}});
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details"), QList<QStringList>{{"1"}});
}

void TestProcessLog::folderMappingIsStoredAndFoundByExactPath()
{
    Session store(dbPath());
    store.log.prepare();
    DiagnosticCapture capture;
    // The apostrophe would end a string literal if the name were pasted into the SQL, so it shows
    // that values arrive unchanged.
    QVERIFY(store->recordFolder({"12_Mo'vies", "/w/12_Mo'vies", "345", "12", "EP="}));
    QCOMPARE(capture.lines(), QStringList{"✅ Insert record successfully"});
    // Five fields go in and six columns come out: the folder name is stored a second time as
    // license_name.
    QCOMPARE(sqlRows(dbPath(), "SELECT folder_name, folder_path, license_id, license_name, product_id, "
                               "encrypted_profile_id FROM Folder_License_Map"),
             (QList<QStringList>{{"12_Mo'vies", "/w/12_Mo'vies", "345", "12_Mo'vies", "12", "EP="}}));

    const FolderLookup lookup = store->lookUpFolder("/w/12_Mo'vies");
    QVERIFY(lookup.readable && lookup.mapped);
    QCOMPARE(lookup.license, (FolderLicense{"345", "EP="}));
    QCOMPARE(store->folderNameForLicense("345"), "12_Mo'vies");
    // Paths are compared byte for byte: another spelling is another key.
    for (const QString &other :
         {QString("/w/12_Mo'vies/"), QString("/w//12_Mo'vies"), QString("/W/12_Mo'vies"), QString("/w/12_Mo'")}) {
        // `readable` is checked with `mapped` to tell a path without a row from a lookup that
        // failed; both would leave `mapped` false.
        const FolderLookup elsewhere = store->lookUpFolder(other);
        QVERIFY2(elsewhere.readable && !elsewhere.mapped, qPrintable(other));
        QVERIFY2(!elsewhere.license, qPrintable(other));
    }
    // "34" is the beginning of the stored "345", so a prefix match would wrongly find the folder.
    // An unknown licence gives an empty name.
    QCOMPARE(store->folderNameForLicense("34"), QString());
    // Still only the insert's line: lookups print nothing, whether they find a row or not.
    QVERIFY(capture.lines().size() == 1);
}

void TestProcessLog::seededMappingRows_data()
{
    QTest::addColumn<QString>("rows");
    QTest::addColumn<bool>("mapped");
    QTest::addColumn<QStringList>("acceptedMappings"); // "license|encrypted"; empty: absent
    QTest::addColumn<QString>("folderName");
    // The values are folder_name, folder_path, license_id and encrypted_profile_id. A row without
    // a licence id counts as mapped but yields no licence, so the two answers must be kept apart.
    QTest::newRow("NULL licence id") << "(NULL, '/w/A', NULL, 'EP')" << true << QStringList{} << "";
    QTest::newRow("empty licence id") << "('A', '/w/A', '', 'EP')" << true << QStringList{} << "A";
    // NULL and empty profile ids are treated alike: the licence is still given, with an empty
    // parameter, hence "7|".
    QTest::newRow("NULL encrypted profile id") << "('A', '/w/A', '7', NULL)" << true << QStringList{"7|"} << "A";
    QTest::newRow("empty encrypted profile id") << "('A', '/w/A', '7', '')" << true << QStringList{"7|"} << "A";
    // Either row is a valid answer, so the test does not fix which one the log picks. Both carry
    // the same folder name, which keeps the reverse lookup unambiguous.
    QTest::newRow("two rows for one path")
        << "('A', '/w/A', '7', 'E7'), ('A', '/w/A', '8', 'E8')" << true << QStringList{"7|E7", "8|E8"} << "A";
    QTest::newRow("NULL folder name") << "(NULL, '/w/A', '7', 'E7')" << true << QStringList{"7|E7"} << "";
}

void TestProcessLog::seededMappingRows()
{
    QFETCH(QString, rows);
    QFETCH(bool, mapped);
    QFETCH(QStringList, acceptedMappings);
    QFETCH(QString, folderName);
    QVERIFY(ProcessLogSeed().writeTo(dbPath()));
    // Plain SQL can put in NULLs and set the columns one by one; license_name and product_id are
    // not named and stay NULL.
    QVERIFY(sqlExec(dbPath(), "INSERT INTO Folder_License_Map (folder_name, folder_path, license_id, "
                              "encrypted_profile_id) VALUES "
                                  + rows + ";"));
    Session store(dbPath());
    DiagnosticCapture capture;
    const FolderLookup lookup = store->lookUpFolder("/w/A");
    QVERIFY(lookup.readable);
    QCOMPARE(lookup.mapped, mapped);
    const auto mapping = lookup.license;
    // An empty list stands for "no licence expected", not for "anything goes".
    if (acceptedMappings.isEmpty()) {
        QVERIFY(!mapping);
    } else {
        QVERIFY(mapping);
        QVERIFY(!mapping->licenseId.isEmpty());
        QVERIFY2(acceptedMappings.contains(mapping->licenseId + u'|' + mapping->packagerParameter),
                 qPrintable(mapping->licenseId));
        // The name is asked for with the licence id just found, so this check applies only to rows
        // that gave a licence.
        QCOMPARE(store->folderNameForLicense(mapping->licenseId), folderName);
    }
    // Incomplete or doubled rows are read without any message.
    QVERIFY(capture.lines().isEmpty());
}

void TestProcessLog::fileRecordIsStoredWithLocalTime()
{
    // A zone far from UTC, so that local time and UTC cannot be mistaken.
    const QByteArray oldTz = qgetenv("TZ");
    // POSIX writes the offset with the sign reversed: -05:30 means five and a half hours ahead of
    // UTC. tzset() makes the C library take up the new value.
    qputenv("TZ", "KVT-05:30");
    tzset();
    // QVERIFY and QCOMPARE return from the function when they fail, so the zone is restored by a
    // guard; otherwise a failure here would shift the times of later tests.
    const auto restore = qScopeGuard([&] {
        // A null array means that TZ was not set at all. It is then removed again, since an empty
        // TZ is a setting of its own.
        if (oldTz.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", oldTz);
        tzset();
    });

    Session store(dbPath());
    store.log.prepare();
    QVERIFY(!store->isFileRecorded("/w/A/été 1.mp4"));
    DiagnosticCapture capture;
    QVERIFY(store->recordFile({"été 1.mp4", "/w/A/été 1.mp4", "345", "A"}));
    QCOMPARE(capture.lines(), QStringList{"✅ File processing record added successfully: été 1.mp4"});
    QVERIFY(store->isFileRecorded("/w/A/été 1.mp4"));
    // Only the case of the extension differs, and that already makes it another file.
    QVERIFY(!store->isFileRecorded("/w/A/été 1.MP4"));

    // The last column is the stored time minus the present UTC time. julianday() reads the stored
    // local time as if it were UTC, so the difference in days, times 24 * 60, is the zone's offset
    // in minutes: 5 * 60 + 30 = 330. Rounding absorbs the moment between insert and query.
    const QList<QStringList> rows =
        sqlRows(dbPath(), "SELECT file_name, file_path, profile_id, license_profile, process_time, "
                          "CAST(ROUND((julianday(process_time) - julianday('now')) * 24 * 60) AS INTEGER) "
                          "FROM File_Process_Details");
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().mid(0, 4), (QStringList{"été 1.mp4", "/w/A/été 1.mp4", "345", "A"}));
    // The form is pinned to the second, with a space and no zone. Text of this form sorts in order
    // of time.
    QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$").match(rows.first().at(4)).hasMatch(),
             qPrintable(rows.first().at(4)));
    QCOMPARE(rows.first().at(5), "330"); // 5 h 30 min ahead of UTC
}

void TestProcessLog::duplicateFileRecordKeepsTheFirstRow()
{
    Session store(dbPath());
    store.log.prepare();
    QVERIFY(store->recordFile({"a.mp4", "/w/A/a.mp4", "345", "A"}));
    DiagnosticCapture capture;
    // The same path with another profile and folder is refused, not merged: the call returns false
    // and the values 345 and A remain.
    QVERIFY(!store->recordFile({"a.mp4", "/w/A/a.mp4", "999", "B"}));
    // The file name comes from the record and the text after "Error: " is SQLite's own, naming the
    // column whose constraint failed.
    QCOMPARE(capture.lines(), QStringList{"❌ Failed to add file processing record: a.mp4, Error: UNIQUE "
                                          "constraint failed: File_Process_Details.file_path"});
    QCOMPARE(sqlRows(dbPath(), "SELECT profile_id, license_profile FROM File_Process_Details"),
             (QList<QStringList>{{"345", "A"}}));
}

void TestProcessLog::recordedFilesBelowAFolderAreItsPathsOnly()
{
    Session store(dbPath());
    store.log.prepare();
    // The last name consists of the LIKE wildcards % and _ and must be treated as plain text.
    // Around the folder's "/" (0x2F), "." (0x2E) sorts just before and "0" (0x30) just after, so
    // the names with those bytes, which are not below the folder, test both ends of a range
    // search.
    const QStringList below{"/w/12_A/a.mp4", "/w/12_A/x/y/deep.mp4", "/w/12_A/été.mp4", "/w/12_A/%_.mp4"};
    // Neighbours in byte order on both sides of "/w/12_A/", and other spellings.
    const QStringList elsewhere{"/w/12_A",       "/w/12_A.mp4",   "/w/12_A0/c.mp4", "/w/12_AB/b.mp4",
                                "/W/12_A/a.mp4", "/w/12_a/a.mp4", "/w/12_/A/a.mp4", "/x/w/12_A/a.mp4"};
    // All twelve paths are recorded, so the eight outside the folder are really there to be
    // returned by mistake.
    for (const QString &path : below + elsewhere)
        QVERIFY(store->recordFile({QFileInfo(path).fileName(), path, "345", "12_A"}));
    const auto recorded = store->recordedFilesBelow("/w/12_A");
    QVERIFY(recorded);
    QCOMPARE(*recorded, QSet<QString>(below.begin(), below.end()));
    // A folder without records gives an empty set, which is not the same as an optional without a
    // value.
    QCOMPARE(store->recordedFilesBelow("/w/none"), std::optional<QSet<QString>>(QSet<QString>{}));
}

void TestProcessLog::failureTable_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("lines");

    // A log that cannot be opened or has no tables gives no session at all,
    // so no operation is tried (the pass says so once).
    for (const char *operation : {"isFolderMapped", "insertFolderMapping", "folderMapping", "isFileProcessed",
                                  "recordedFilesBelow", "folderNameForLicense", "insertFileRecord"}) {
        // The empty list also demands silence: opening a session on an unusable log prints nothing
        // by itself.
        QTest::addRow("home not writable: %s", operation) << "unopenable" << operation << "no session" << QStringList{};
        QTest::addRow("tables missing: %s", operation) << "no tables" << operation << "no session" << QStringList{};
        QTest::addRow("not a database: %s", operation)
            << "not a database" << operation << "no session" << QStringList{};
    }
    // When the file cannot be opened, one line says so and no table is attempted, so the two
    // creation errors of the next case do not appear.
    QTest::newRow("home not writable: prepareDatabase") << "unopenable"
                                                        << "prepareDatabase"
                                                        << "none" << QStringList{kUnableToOpen};
    // SQLite opens such a file without complaint and reads its header only when a statement runs.
    // The failure therefore shows up at each of the two tables.
    QTest::newRow("not a database: prepareDatabase") << "not a database"
                                                     << "prepareDatabase"
                                                     << "none"
                                                     << QStringList{"❌ Failed to create folder license mapping table",
                                                                    "❌ Failed to create file processing record table"};
    // Only the message for a file record carries SQLite's reason; the one for a folder mapping
    // does not.
    QTest::newRow("insert refused: insertFolderMapping") << "inserts refused"
                                                         << "insertFolderMapping"
                                                         << "false" << QStringList{"❌ Failed to insert record"};
    QTest::newRow("insert refused: insertFileRecord")
        << "inserts refused"
        << "insertFileRecord"
        << "false" << QStringList{"❌ Failed to add file processing record: a.mp4, Error: refused by a trigger"};
}

// A log that cannot be used, as `situation` says ("unopenable", "no tables",
// "not a database"); its path, or nothing when it could not be made.
QString TestProcessLog::makeUnusableLog(const QString &situation)
{
    if (situation == u"unopenable") {
        // A home folder that cannot hold the file: its parent is a plain file
        // (chmod would not stop root).
        QFile blocker(m_dir->filePath("home"));
        if (!blocker.open(QIODevice::WriteOnly))
            return {};
        return m_dir->filePath("home/FileProcessLogDB.db");
    }
    if (situation == u"no tables") // somebody else's database in its place
        return sqlExec(dbPath(), "CREATE TABLE notes (text TEXT);") ? dbPath() : QString();
    // Reached for any name other than the two above. The 4096 bytes lack the header a SQLite file
    // begins with, so it is rejected once it is read. A short write counts as failure and gives
    // the empty path callers test for.
    QFile garbage(dbPath());
    if (!garbage.open(QIODevice::WriteOnly) || garbage.write(QByteArray(4096, 'x')) != 4096)
        return {};
    return dbPath();
}

void TestProcessLog::failureTable()
{
    QFETCH(QString, situation);
    QFETCH(QString, operation);
    QFETCH(QString, result);
    QFETCH(QStringList, lines);

    QString path = dbPath();
    // This is the one situation with a usable log: the seed makes the tables, and triggers then
    // block inserts only, so a session can be opened.
    if (situation != u"inserts refused") {
        path = makeUnusableLog(situation);
        QVERIFY(!path.isEmpty());
    } else {
        QVERIFY(ProcessLogSeed().writeTo(path));
        // RAISE(ABORT) cancels the insert and passes its text on as the error message, which the
        // expected line for the file record ends with.
        QVERIFY(sqlExec(path, "CREATE TRIGGER refuse_map BEFORE INSERT ON Folder_License_Map "
                              "BEGIN SELECT RAISE(ABORT, 'refused by a trigger'); END;"
                              "CREATE TRIGGER refuse_file BEFORE INSERT ON File_Process_Details "
                              "BEGIN SELECT RAISE(ABORT, 'refused by a trigger'); END;"));
    }
    // Each operation runs twice, first with a session of its own and then in one opened
    // beforehand, and must give the same result and lines. A refused insert leaves no row, so the
    // first round does not influence the second. On an unusable log the held session is null too
    // and runOperation() tries again.
    for (const bool held : {false, true}) {
        SqliteProcessLog log(path);
        std::unique_ptr<ProcessLogSession> session;
        if (held && operation != u"prepareDatabase")
            session = log.openSession();
        // Placed after the session is opened, so in the held round only the operation's own lines
        // are compared.
        DiagnosticCapture capture;
        QCOMPARE(runOperation(log, session.get(), operation), result);
        QCOMPARE(capture.lines(), lines);
    }
    // The failed attempts must not have left a file behind.
    if (situation == u"unopenable")
        QVERIFY(!QFile::exists(path));
}

void TestProcessLog::sessionSaysWhyTheLogCannotBeUsed_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("problem"); // empty: a session
    QTest::addColumn<QStringList>("lines");
    // "missing" has no branch in the test: nothing is written, so openSession() meets a path
    // without a file.
    QTest::newRow("no file yet: its tables are made") << "missing"
                                                      << "" << QStringList{kMapReady, kRecordsReady};
    QTest::newRow("removed while watching: made again") << "empty"
                                                        << "" << QStringList{kMapReady, kRecordsReady};
    // A database that holds some other table is not filled in: no tables are made, and the reason
    // names the first one that is lacking. Compare the case above, where a database with no tables
    // at all is set up again.
    QTest::newRow("somebody else's database") << "other tables"
                                              << "no such table: Folder_License_Map" << QStringList{};
    QTest::newRow("not a database") << "garbage"
                                    << "file is not a database" << QStringList{};
}

// Opening a session is where a pass learns that it cannot use the log, and why.
void TestProcessLog::sessionSaysWhyTheLogCannotBeUsed()
{
    QFETCH(QString, situation);
    QFETCH(QString, problem);
    QFETCH(QStringList, lines);
    if (situation == u"empty") {
        // Creating a table and dropping it leaves a valid database file without tables, which
        // differs from a file that does not exist.
        QVERIFY(sqlExec(dbPath(), "CREATE TABLE t (x); DROP TABLE t;"));
    } else if (situation == u"other tables") {
        QVERIFY(sqlExec(dbPath(), "CREATE TABLE notes (text TEXT);"));
    } else if (situation == u"garbage") {
        QFile garbage(dbPath());
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(4096, 'x'));
    }
    SqliteProcessLog log(dbPath());
    // No prepare() here on purpose: the tables and their two lines must come from openSession(),
    // so the capture starts before it.
    DiagnosticCapture capture;
    QString why;
    const std::unique_ptr<ProcessLogSession> session = log.openSession(&why);
    QCOMPARE(capture.lines(), lines);
    if (problem.isEmpty()) {
        QVERIFY(session);
        // Writing a record and reading it back shows that the session works and is not merely
        // non-null.
        QVERIFY(session->recordFile({"a.mp4", "/w/12_A/a.mp4", "345", "12_A"}));
        QVERIFY(session->isFileRecorded("/w/12_A/a.mp4"));
    } else {
        QVERIFY(!session);
        QCOMPARE(why, problem);
    }
}

void TestProcessLog::passConnectionGivesTheSameAnswers_data()
{
    QTest::addColumn<QStringList>("operations");
    // Questions are asked before and after the inserts to catch answers that do not change with
    // the rows. The second insertFileRecord repeats the path, so it must fail in both ways of
    // running.
    QTest::newRow("new folder, then its files") << QStringList{
        "isFolderMapped",     "folderMapping",      "insertFolderMapping",  "isFolderMapped",   "folderMapping",
        "isFileProcessed",    "recordedFilesBelow", "folderNameForLicense", "insertFileRecord", "isFileProcessed",
        "recordedFilesBelow", "insertFileRecord",   "isFileProcessed"};
    // The mapping is inserted twice because its path is not unique, unlike that of a file record;
    // the lookups after it then face two equal rows.
    QTest::newRow("file record before any mapping")
        << QStringList{"folderNameForLicense", "insertFileRecord", "insertFolderMapping",
                       "insertFolderMapping",  "folderMapping",    "folderNameForLicense"};
}

void TestProcessLog::passConnectionGivesTheSameAnswers()
{
    QFETCH(QStringList, operations);
    // Indexed by `held`: 0 collects the answers of one session per operation, 1 those of a single
    // session kept throughout.
    QStringList answers[2];
    for (const bool held : {false, true}) {
        // Two database files, so that rows written in the first round cannot change the answers of
        // the second.
        const QString path = m_dir->filePath(held ? "held.db" : "single.db");
        SqliteProcessLog log(path);
        log.prepare();
        std::unique_ptr<ProcessLogSession> session;
        // Without this the pointer stays null, and runOperation() opens and closes a session for
        // each operation.
        if (held)
            session = log.openSession();
        DiagnosticCapture capture;
        for (const QString &operation : operations)
            answers[held] << operation + u'=' + runOperation(log, session.get(), operation);
        // The messages join the answers, so a difference in what is printed fails the comparison
        // as well.
        answers[held] << capture.lines();
        // The held session ends before the file is read by other means.
        session.reset();
        // value(0) takes the mapping row with the lowest id, or an empty list if there is none.
        answers[held] << sqlRows(path, "SELECT folder_name, folder_path, license_id, license_name, product_id, "
                                       "encrypted_profile_id FROM Folder_License_Map ORDER BY id")
                             .value(0);
    }
    QCOMPARE(answers[1], answers[0]);
}

void TestProcessLog::passConnectionSeesRowsOfOtherCopies()
{
    Session store(dbPath());
    store.log.prepare();
    // Asking before the rows exist matters: a session that remembered its first answers would fail
    // the same questions below.
    QVERIFY(!store->isFileRecorded("/w/A/a.mp4"));
    QVERIFY(!store->lookUpFolder("/w/A").mapped);
    // Another copy of the tool writes while this pass holds its connection.
    QVERIFY(recordFile(dbPath(), "/w/A/a.mp4"));
    QVERIFY(sqlExec(dbPath(), "INSERT INTO Folder_License_Map (folder_name, folder_path, license_id, "
                              "encrypted_profile_id) VALUES ('A', '/w/A', '9', 'E9');"));
    QVERIFY(store->isFileRecorded("/w/A/a.mp4"));
    QCOMPARE(store->recordedFilesBelow("/w/A"), std::optional<QSet<QString>>(QSet<QString>{"/w/A/a.mp4"}));
    QCOMPARE(store->lookUpFolder("/w/A").license, (FolderLicense{"9", "E9"}));
    // Removal must be seen as well, so a mapping found once may not be kept by the session.
    QVERIFY(sqlExec(dbPath(), "DELETE FROM Folder_License_Map;"));
    QVERIFY(!store->lookUpFolder("/w/A").mapped);
}

void TestProcessLog::insertWaitsForAnotherCopyHoldingTheLock_data()
{
    QTest::addColumn<bool>("held");
    // With false, `early` stays null and the writer thread opens the session itself.
    QTest::newRow("session opened for the insert") << false;
    QTest::newRow("session opened before the lock") << true;
}

void TestProcessLog::insertWaitsForAnotherCopyHoldingTheLock()
{
    QFETCH(bool, held);
    // The tables are made before the lock is taken, so what has to wait later is the insert and
    // not their creation.
    SqliteProcessLog(dbPath()).prepare();

    sqlite3 *other = nullptr;
    // A raw connection plays the other copy, so its transaction can be opened and ended at chosen
    // moments.
    QCOMPARE(sqlite3_open_v2(QFile::encodeName(dbPath()).constData(), &other, SQLITE_OPEN_READWRITE, nullptr),
             SQLITE_OK);
    // Declared before the transaction begins, so the connection is closed even if a check returns
    // early.
    const auto closeOther = qScopeGuard([&] { sqlite3_close(other); });
    // An exclusive transaction keeps other connections from writing until it ends.
    QCOMPARE(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);

    DiagnosticCapture capture;
    SqliteProcessLog log(dbPath());
    std::unique_ptr<ProcessLogSession> early = held ? log.openSession() : nullptr;
    // The insert needs a thread of its own: it blocks until the lock is released, and this thread
    // is the one that releases it.
    std::thread writer([&] {
        // The session is moved into the thread and destroyed there, before join() returns.
        const std::unique_ptr<ProcessLogSession> session = early ? std::move(early) : log.openSession();
        session->recordFile({"a.mp4", "/w/A/a.mp4", "345", "A"});
    });
    // The other copy keeps its lock for a moment, well within the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Ending the transaction releases the lock and lets the waiting insert go on.
    QCOMPARE(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    // The thread uses local variables by reference and prints the line checked next, so it must
    // have finished first.
    writer.join();
    // Exactly one line: the wait may not show up as a failure followed by a successful retry.
    QCOMPARE(capture.lines(), QStringList{"✅ File processing record added successfully: a.mp4"});
    QCOMPARE(sqlRows(dbPath(), "SELECT file_path FROM File_Process_Details"), QList<QStringList>{{"/w/A/a.mp4"}});
}

namespace {

// Rows by path, seeded with their times as another copy would have written them.
bool seedHistory(const QString &path)
{
    // Each row has a purpose. e.mp4 is added last but has the oldest time, so order by id and
    // order by time differ. c.mp4 and d.mp4 share a second, and b.mp4 lies one second before them,
    // across midnight. The folder "AB" contains "A", which would expose a filter that matches
    // parts of names.
    return ProcessLogSeed()
        .files({{"a.mp4", "/w/1_A/a.mp4", "1", "A", "2026-03-01 09:00:00"},
                {"b.mp4", "/w/2_B/b.mp4", "2", "B", "2026-03-02 23:59:59"},
                {"c.mp4", "/w/1_A/c.mp4", "1", "A", "2026-03-03 00:00:00"},
                {"d.mp4", "/w/1_A/d.mp4", "1", "A", "2026-03-03 00:00:00"},
                {"e.mp4", "/w/3_AB/e.mp4", "3", "AB", "2026-02-28 12:00:00"}})
        .writeTo(path);
}

} // namespace

void TestProcessLog::historyIsNewestFirstAndFiltered_data()
{
    QTest::addColumn<QString>("folder"); // empty: no folder filter
    QTest::addColumn<QString>("since");  // empty: no day
    QTest::addColumn<QStringList>("files");
    // Rows of one second keep the order they were recorded in, newest first.
    QTest::newRow("everything") << ""
                                << "" << QStringList{"d.mp4", "c.mp4", "b.mp4", "a.mp4", "e.mp4"};
    // e.mp4 is missing because its folder is "AB", not "A".
    QTest::newRow("one folder, by its exact name") << "A"
                                                   << "" << QStringList{"d.mp4", "c.mp4", "a.mp4"};
    // b.mp4, late on that day, is included and a.mp4 of the day before is not.
    QTest::newRow("since a day: from its first second") << ""
                                                        << "2026-03-02" << QStringList{"d.mp4", "c.mp4", "b.mp4"};
    // The day includes its 00:00:00, the time of c.mp4 and d.mp4; b.mp4 at 23:59:59 is one second
    // too early.
    QTest::newRow("since a later day") << ""
                                       << "2026-03-03" << QStringList{"d.mp4", "c.mp4"};
    // Both filters must hold: b.mp4 is recent enough but in another folder, a.mp4 in the folder
    // but too old.
    QTest::newRow("folder and day") << "A"
                                    << "2026-03-02" << QStringList{"d.mp4", "c.mp4"};
    QTest::newRow("a folder without rows") << "Z"
                                           << "" << QStringList{};
    QTest::newRow("a pattern is no folder name") << "%"
                                                 << "" << QStringList{};
}

void TestProcessLog::historyIsNewestFirstAndFiltered()
{
    QFETCH(QString, folder);
    QFETCH(QString, since);
    QFETCH(QStringList, files);
    QVERIFY(seedHistory(dbPath()));
    HistoryQuery query;
    // An empty string in the data leaves the filter unset, which is different from asking for a
    // folder with an empty name.
    if (!folder.isEmpty())
        query.folder = folder;
    if (!since.isEmpty())
        query.since = QDate::fromString(since, Qt::ISODate);
    // Neither prepare() nor a session is called for here: history() works on the log directly, and
    // the seeded file already has its tables.
    const History history = SqliteProcessLog(dbPath()).history(query);
    QVERIFY(history.readable);
    QStringList names;
    for (const HistoryRecord &record : history.records)
        names << record.fileName;
    // Comparing lists, not sets, checks the order together with the filter.
    QCOMPARE(names, files);
    // The remaining fields are checked on one row, wherever the filter lets it through. `names`
    // was built in step with the records, so an index in one is valid in the other.
    if (files.contains("b.mp4")) {
        const HistoryRecord &b = history.records.at(names.indexOf("b.mp4"));
        QCOMPARE((QStringList{b.filePath, b.folderName, b.licenseProfileId, b.time}),
                 (QStringList{"/w/2_B/b.mp4", "B", "2", "2026-03-02 23:59:59"}));
    }
}

void TestProcessLog::forgetRemovesExactlyThatRecord_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("present");
    QTest::newRow("a recorded path") << "/w/1_A/a.mp4" << true;
    QTest::newRow("quotes, percent and underscore") << "/w/1_A/it's \"100%\"_x.mp4" << true;
    QTest::newRow("an absent path") << "/w/1_A/none.mp4" << false;
    // As a LIKE pattern this would match the folder's recorded files; as a plain path it matches
    // none.
    QTest::newRow("a pattern matching others") << "/w/1_A/%" << false;
    // As a pattern "_" would stand for one character and hit a.mp4, c.mp4, d.mp4 and x.mp4.
    QTest::newRow("one character as a pattern would") << "/w/1_A/_.mp4" << false;
    QTest::newRow("another spelling of a recorded path") << "/W/1_A/a.mp4" << false;
    QTest::newRow("the folder of recorded paths") << "/w/1_A" << false;
}

void TestProcessLog::forgetRemovesExactlyThatRecord()
{
    QFETCH(QString, path);
    QFETCH(bool, present);
    QVERIFY(seedHistory(dbPath()));
    // Adds the path with quotes and wildcards that one data row asks to forget; with x.mp4 below,
    // the five seeded rows become seven.
    QVERIFY(recordFile(dbPath(), "/w/1_A/it's \"100%\"_x.mp4"));
    QVERIFY(recordFile(dbPath(), "/w/1_A/x.mp4"));
    // Whole rows are kept, ids included, so a change to any row that should stay would be noticed.
    const QList<QStringList> before = sqlRows(dbPath(), "SELECT * FROM File_Process_Details ORDER BY file_id");
    SqliteProcessLog log(dbPath());
    QString problem;
    QCOMPARE(log.forget(path, &problem), present ? ForgetResult::removed : ForgetResult::noRecord);
    // Finding no record is a normal answer, so no problem is reported for it.
    QVERIFY(problem.isEmpty());
    QList<QStringList> expected = before;
    // Column 2 is file_path, after file_id and file_name.
    expected.removeIf([&](const QStringList &row) { return row.value(2) == path; });
    // Checks the test's own data: a path marked present must match exactly one row, leaving 6 of
    // 7, and an absent one none, leaving 7.
    QCOMPARE(expected.size(), before.size() - (present ? 1 : 0));
    QCOMPARE(sqlRows(dbPath(), "SELECT * FROM File_Process_Details ORDER BY file_id"), expected);
    // Forgotten once: a second time finds nothing.
    QCOMPARE(log.forget(path), ForgetResult::noRecord);
    // A fresh session no longer counts the file as recorded.
    QVERIFY(!LogSession(dbPath()).session->isFileRecorded(path));
}

void TestProcessLog::historyAndForgetFailWhenTheLogIsUnusable_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("problem");
    QTest::newRow("home not writable") << "unopenable"
                                       << "unable to open database file";
    QTest::newRow("not a database") << "not a database"
                                    << "file is not a database";
    // The reason names the mapping table although both calls deal with file records, and it is the
    // same text openSession() gives for such a database.
    QTest::newRow("somebody else's database") << "no tables"
                                              << "no such table: Folder_License_Map";
}

void TestProcessLog::historyAndForgetFailWhenTheLogIsUnusable()
{
    QFETCH(QString, situation);
    QFETCH(QString, problem);
    const QString path = makeUnusableLog(situation);
    QVERIFY(!path.isEmpty());
    SqliteProcessLog log(path);
    // history() returns its error inside the result, while forget() below writes it through a
    // pointer; both must give the same text.
    const History history = log.history({});
    QVERIFY(!history.readable);
    // An unusable log gives no records, so a caller has to look at `readable` to tell this from an
    // empty history.
    QVERIFY(history.records.isEmpty());
    QCOMPARE(history.problem, problem);
    QString why;
    // Not noRecord: that would tell the caller the path is absent when the log could not be
    // searched.
    QCOMPARE(log.forget("/w/1_A/a.mp4", &why), ForgetResult::logUnusable);
    QCOMPARE(why, problem);
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file included next
// holds the code Qt generates for a Q_OBJECT class defined in a .cpp file.
QTEST_GUILESS_MAIN(TestProcessLog)
#include "tst_processlog.moc"
