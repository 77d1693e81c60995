// korvane-batch history and forget as a user meets them: a real child
// process over a processing log in a scratch home folder. Neither signs in.

#include "ProcessLogSeed.h"
#include "tst_auto_support.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace korvane::testing;

namespace {

// Milliseconds allowed for one child. A run that hangs past 30 seconds leaves the exit code at -1,
// so it shows up as a failed comparison.
constexpr int kRunMs = 30000;

// The exit code stays at -1 unless the child ended normally. The tests expect 0, 1 or 2, so a
// child that did not start, crashed or ran too long cannot pass for a real result.
struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

class TestCliLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();

    void historyListsNewestFirstInColumns();
    void historyFilters_data();
    void historyFilters();
    void historyWritesCsv();
    void usageErrorsChangeNothing_data();
    void usageErrorsChangeNothing();
    void forgetRemovesEachRecordAndNamesTheMissing();
    void unusableLogFailsBoth_data();
    void unusableLogFailsBoth();
    void missingLogFileIsSaidAndNotMade_data();
    void missingLogFileIsSaidAndNotMade();

private:
    QString home() const { return m_dir->filePath("home"); }
    // Where the executable looks for its log once HOME is set to home(): tests that give no
    // --process-log seed this file and expect it to be used.
    QString log() const { return home() + "/FileProcessLogDB.db"; }
    Run run(const QStringList &args, const QString &workingFolder = {});
    bool seed(const QList<SeededFile> &rows);
    QStringList recordedPaths() const;

    // Replaced by init() before each test function and each data row, which deletes the previous
    // folder with its log. home() and log() are built on it, so they need init() to have run.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// The home is a subfolder, which leaves room beside it for a watched folder and for a log path
// that has to stay empty.
void TestCliLog::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(home()));
}

// Waits for the child to end, then reads both streams. The working folder decides what a relative
// path means to the child; with none given it starts in home().
Run TestCliLog::run(const QStringList &args, const QString &workingFolder)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home());
    environment.remove("KORVANE_AUTH_STRING");
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(workingFolder.isEmpty() ? home() : workingFolder);
    process.start(KORVANE_BATCH_EXECUTABLE, args);
    // Gives the child end of file on standard input, so that a read there ends at once instead of
    // lasting until the time limit.
    process.closeWriteChannel();
    Run result;
    if (!process.waitForFinished(kRunMs) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

bool TestCliLog::seed(const QList<SeededFile> &rows)
{
    return ProcessLogSeed().files(rows).writeTo(log());
}

// Reads the file with SQL rather than through the history command, so a fault in history cannot
// hide what forget did or did not remove.
QStringList TestCliLog::recordedPaths() const
{
    QStringList paths;
    for (const QStringList &row : sqlRows(log(), "SELECT file_path FROM File_Process_Details ORDER BY file_id"))
        paths << row.value(0);
    return paths;
}

void TestCliLog::historyListsNewestFirstInColumns()
{
    const QString escape(QChar(27));
    // Seeded oldest first, so a listing in the order of insertion would fail. The differing
    // lengths of paths and folder names put the column padding to the test.
    QVERIFY(seed({{"a.mp4", "/w/1_A/a.mp4", "1", "A", "2026-03-01 09:00:00"},
                  {"b.mp4", "/w/22_Long folder/b.mp4", "22", "Long folder", "2026-03-02 10:00:00"},
                  {escape + ".mp4", "/w/1_A/" + escape + "[31m.mp4", "1", "A", "2026-03-03 11:00:00"}}));
    const Run result = run({"history"});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());
    const QStringList lines = result.out.split(u'\n', Qt::SkipEmptyParts);
    // One heading line and three records.
    QCOMPARE(lines.size(), 4);
    // The escape sequence of a file name never reaches the terminal.
    QVERIFY(!result.out.contains(QChar(27)));
    QCOMPARE(lines.at(1).section(u' ', 0, 0), "/w/1_A/\\x1b[31m.mp4");
    QVERIFY(lines.at(2).startsWith("/w/22_Long folder/b.mp4 "));
    QVERIFY(lines.at(3).startsWith("/w/1_A/a.mp4 "));
    // Every column starts where its heading does.
    for (const char *heading : {"FOLDER", "LICENCE PROFILE", "TIME"}) {
        // The heading's position sets the column: a record must have a blank just before it and
        // text on it. A missing heading gives -1, which the next check stops before the position
        // is used.
        const qsizetype column = lines.first().indexOf(heading);
        QVERIFY(column > 0);
        for (const QString &line : lines.mid(1)) {
            QVERIFY2(line.at(column) != u' ' && line.at(column - 1) == u' ', qPrintable(line));
        }
    }
    // The two digits of the profile are padded past the 15 characters of LICENCE PROFILE, so the
    // heading sets the width here and not the value.
    QVERIFY(lines.at(2).endsWith("Long folder  22               2026-03-02 10:00:00"));
}

void TestCliLog::historyFilters_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("files");
    QTest::newRow("a folder") << QStringList{"--folder", "A"} << QStringList{"/w/1_A/c.mp4", "/w/1_A/a.mp4"};
    QTest::newRow("a folder, written with =") << QStringList{"--folder=B"} << QStringList{"/w/2_B/b.mp4"};
    // The day starts at midnight: b.mp4 at 00:00:00 on 2 March is in, while a.mp4, one second
    // earlier at 23:59:59, is out.
    QTest::newRow("since a day") << QStringList{"--since", "2026-03-02"} << QStringList{"/w/1_A/c.mp4", "/w/2_B/b.mp4"};
    QTest::newRow("folder and day") << QStringList{"--since", "2026-03-02", "--folder", "A"}
                                    << QStringList{"/w/1_A/c.mp4"};
    // No match is still a success: exit code 0 and the heading row alone.
    QTest::newRow("a day after every row") << QStringList{"--since", "2027-01-01"} << QStringList{};
}

void TestCliLog::historyFilters()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, files);
    QVERIFY(seed({{"a.mp4", "/w/1_A/a.mp4", "1", "A", "2026-03-01 23:59:59"},
                  {"b.mp4", "/w/2_B/b.mp4", "2", "B", "2026-03-02 00:00:00"},
                  {"c.mp4", "/w/1_A/c.mp4", "1", "A", "2026-03-04 08:00:00"}}));
    const Run result = run(QStringList{"history", "--csv"} + options);
    QCOMPARE(result.exitCode, 0);
    QStringList lines = result.out.split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(lines.takeFirst(), "\"File\",\"Folder\",\"Licence profile\",\"Time\"");
    QStringList shown;
    // Cutting at the first comma is enough here because the seeded paths hold neither commas nor
    // quotes.
    for (const QString &line : lines)
        shown << line.section(u',', 0, 0).remove(u'"');
    QCOMPARE(shown, files);
}

void TestCliLog::historyWritesCsv()
{
    // Each row brings its own difficulty: a comma and quotes, a line break inside a path, and
    // values starting with =, +, - or @. Such a start gets an apostrophe in front, so +2 becomes
    // '+2, while a=b stays as it is because its sign is not at the start.
    QVERIFY(seed({{"a.mp4", "/w/1_A/a, \"b\".mp4", "1", "=HYPERLINK(\"x\")", "2026-03-01 09:00:00"},
                  {"b.mp4", "/w/2_B/two\r\nlines.mp4", "+2", "B", "2026-03-02 09:00:00"},
                  {"c.mp4", "-c.mp4", "@3", "C", "2026-03-03 09:00:00"},
                  {"d.mp4", "/w/4_D/d.mp4", "4", "a=b", "2026-03-04 09:00:00"}}));
    const Run result = run({"history", "--csv"});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QString());
    // Every field quoted; a spreadsheet runs none of them as a formula.
    QCOMPARE(result.out, QString("\"File\",\"Folder\",\"Licence profile\",\"Time\"\r\n"
                                 "\"/w/4_D/d.mp4\",\"a=b\",\"4\",\"2026-03-04 09:00:00\"\r\n"
                                 "\"'-c.mp4\",\"C\",\"'@3\",\"2026-03-03 09:00:00\"\r\n"
                                 "\"/w/2_B/two\r\nlines.mp4\",\"B\",\"'+2\",\"2026-03-02 09:00:00\"\r\n"
                                 "\"/w/1_A/a, \"\"b\"\".mp4\",\"'=HYPERLINK(\"\"x\"\")\",\"1\",\"2026-03-01 "
                                 "09:00:00\"\r\n"));
}

void TestCliLog::usageErrorsChangeNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    // The form is right but February has no 30th, so matching the digits alone would not be
    // enough.
    QTest::newRow("no such day") << QStringList{"history", "--since", "2026-02-30"} << "--since needs a day";
    QTest::newRow("a day in another form") << QStringList{"history", "--since", "1.3.2026"} << "--since needs a day";
    QTest::newRow("a day with a time") << QStringList{"history", "--since=2026-03-01 10:00"} << "--since needs a day";
    QTest::newRow("since without a value") << QStringList{"history", "--since"} << "--since needs a value";
    QTest::newRow("an argument to history") << QStringList{"history", "A"} << "unknown argument: A";
    QTest::newRow("forget without a path") << QStringList{"forget"} << "forget needs at least one PATH";
    // The path after --all is the seeded one: if the option were merely skipped, the record would
    // be gone and the last check of the test would fail.
    QTest::newRow("forget with an option")
        << QStringList{"forget", "--all", "/w/1_A/a.mp4"} << "unknown argument: --all";
}

void TestCliLog::usageErrorsChangeNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QVERIFY(seed({{"a.mp4", "/w/1_A/a.mp4", "1", "A", "2026-03-01 09:00:00"}}));
    const Run result = run(arguments);
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.out, QString());
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QCOMPARE(recordedPaths(), QStringList{"/w/1_A/a.mp4"});
}

void TestCliLog::forgetRemovesEachRecordAndNamesTheMissing()
{
    const QString watched = QDir(m_dir->path()).filePath("w");
    // The folder has to exist because the child is started in it. The recorded files themselves
    // are not created, so forget has to work from the log alone.
    QVERIFY(QDir().mkpath(watched + "/1_A"));
    // The second path holds an apostrophe, % and _, which mean something in SQL. keep.mp4 is there
    // to be hit if the argument /w/1_A/% were taken as a pattern.
    QVERIFY(seed({{"a.mp4", watched + "/1_A/a.mp4", "1", "A", "2026-03-01 09:00:00"},
                  {"b.mp4", "/w/1_A/b's 100%_.mp4", "1", "A", "2026-03-01 09:00:01"},
                  {"c.mp4", "-c.mp4", "1", "A", "2026-03-01 09:00:02"},
                  {"k.mp4", "/w/1_A/keep.mp4", "1", "A", "2026-03-01 09:00:03"}}));
    // A relative path is taken against the current folder, as the watched
    // folder's paths were recorded; one that looks like an option follows "--".
    const Run result = run({"forget", "--", "./a.mp4", "/w/1_A/b's 100%_.mp4", "/w/1_A/none.mp4", "-c.mp4", "/w/1_A/%"},
                           watched + "/1_A");
    // Two of the five paths have no record, which makes the result 1, yet the other three are
    // removed all the same.
    QCOMPARE(result.exitCode, 1);
    // The diagnostics (one per removed record) go to standard error as well.
    QStringList complaints = result.err.split(u'\n', Qt::SkipEmptyParts);
    // What is left after this are the complaints alone, in the order of the arguments.
    complaints.removeIf([](const QString &line) { return line.startsWith("✅ File processing record removed: "); });
    QCOMPARE(complaints,
             (QStringList{"korvane-batch: no record of /w/1_A/none.mp4", "korvane-batch: no record of /w/1_A/%"}));
    QCOMPARE(result.out, QString("forgotten ./a.mp4\nforgotten /w/1_A/b's 100%_.mp4\nforgotten -c.mp4\n"));
    QCOMPARE(recordedPaths(), QStringList{"/w/1_A/keep.mp4"});

    const Run again = run({"forget", "/w/1_A/keep.mp4"});
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(recordedPaths(), QStringList{});
}

void TestCliLog::unusableLogFailsBoth_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("history") << QStringList{"history"};
    QTest::newRow("history as CSV") << QStringList{"history", "--csv"};
    QTest::newRow("forget") << QStringList{"forget", "/w/1_A/a.mp4"};
}

void TestCliLog::unusableLogFailsBoth()
{
    QFETCH(QStringList, arguments);
    QFile garbage(log());
    // The log exists but its 4096 bytes are no SQLite file, which sets this case apart from a log
    // that is not there.
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write(QByteArray(4096, 'x'));
    garbage.close();
    const Run result = run(arguments);
    QCOMPARE(result.exitCode, 1);
    // Not even the CSV heading row may come out before the log has proved readable.
    QCOMPARE(result.out, QString());
    QVERIFY2(
        result.err.contains("korvane-batch: the processing log " + log() + " cannot be used: file is not a database"),
        qPrintable(result.err));
}

void TestCliLog::missingLogFileIsSaidAndNotMade_data()
{
    // @L@ stands for a path where no log is.
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("history") << QStringList{"history", "--process-log", "@L@"};
    QTest::newRow("history as CSV") << QStringList{"history", "--csv", "--process-log=@L@"};
    QTest::newRow("history of a folder") << QStringList{"history", "--folder", "A", "--process-log", "@L@"};
    QTest::newRow("forget") << QStringList{"forget", "--process-log", "@L@", "/w/1_A/a.mp4"};
}

void TestCliLog::missingLogFileIsSaidAndNotMade()
{
    QFETCH(QStringList, arguments);
    // The default log is there, so that nothing can be read from it by mistake.
    QVERIFY(seed({{"a.mp4", "/w/1_A/a.mp4", "1", "A", "2026-03-01 09:00:00"}}));
    const QString missing = m_dir->filePath("elsewhere.db");
    // Both forms must lead to the same message with the full path: elsewhere.db, started from the
    // scratch folder, is reported as that folder's elsewhere.db.
    for (const QString &form : {missing, QStringLiteral("elsewhere.db")}) {
        // A fresh copy for each round, because the replacement works in place and would leave no
        // @L@ for the second form.
        QStringList args = arguments;
        args.replaceInStrings("@L@", form);
        // A relative path is taken against the current folder.
        const Run result = run(args, m_dir->path());
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.out, QString());
        QCOMPARE(result.err, "korvane-batch: there is no processing log at " + missing
                                 + "; name an existing log with --process-log (watch and the application make one)\n");
        // SQLite can create a database just by opening it, so a failed command could still leave
        // an empty log behind.
        QVERIFY(!QFileInfo::exists(missing));
    }
    // The forget row names exactly this path, so falling back to the default log would have
    // removed it.
    QCOMPARE(recordedPaths(), QStringList{"/w/1_A/a.mp4"});
}

// Runs without a display. The moc file is included below because the Q_OBJECT class is declared in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestCliLog)
#include "tst_cli_log.moc"
