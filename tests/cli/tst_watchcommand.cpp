#include "LicenceServiceDouble.h"
#include "tst_auto_support.h"
#include "tst_manual_support.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace korvane::testing;

namespace {

// An upper limit for one wait, not a delay: the waits end as soon as their condition holds.
constexpr int kWaitMs = 60000;

// Packager runs so far, taken as the number of line breaks in the record file, so a last line
// without its line break is not counted.
int runCount(const QString &recordFile)
{
    return int(readFile(recordFile).count('\n'));
}

} // namespace

// korvane-batch watch as a user runs it: a real process against the double,
// the stand-in packager and the processing log in its home folder.
class TestWatchCommand : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void usageErrors_data();
    void usageErrors();
    void stopsCleanlyMidFileAndResumesAfterARestart();
    void jobsRunTogetherAndAStopLetsEachFinish();
    void stableTimeAboveTheLookIntervalAdmitsACompleteFile();
    void failingFileBacksOffAndHistoryShowsItsNextTry();
    void packagerThatGoesIsSaidOnceAndStartsNothing();

private:
    std::unique_ptr<QProcess> startWatch(const QStringList &extraEnvironment = {},
                                         const QStringList &extraArguments = {});
    bool waitForStderr(QProcess &process, const QString &text);
    // korvane-batch with the test's home folder, once; its standard output.
    QString runBatch(const QStringList &arguments);
    // Counts in the text gathered so far; what the process has written since is missing until it
    // is read into m_stderr.
    int countInStderr(const QString &text) const { return int(QString::fromUtf8(m_stderr).count(text)); }
    QString home() const { return m_dir->filePath("home"); }
    QString watched() const { return m_dir->filePath("watched"); }
    QString output() const { return m_dir->filePath("out"); }
    QString record() const { return m_dir->filePath("record"); }

    // Lives for the whole class, so a test that wants its own share of the profiles has to note
    // the count before it starts.
    std::unique_ptr<LicenceServiceDouble> m_double;
    std::unique_ptr<QTemporaryDir> m_dir;
    DoubleAccount m_account;
    // Standard error of the watcher started last; startWatch() empties it, and tests that read the
    // process directly must append here themselves.
    QByteArray m_stderr;
};

void TestWatchCommand::initTestCase()
{
    m_account.rights = {{"5", "Standard"}};
    m_double = std::make_unique<LicenceServiceDouble>(m_account);
    QString error;
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    // Has to come before a test copies systemEnvironment() for its child: the command lines carry
    // no address of the double.
    m_double->applyToEnvironment();
}

// Qt Test calls this before each test function and before each data row, so no log or output of
// one case reaches the next.
void TestWatchCommand::init()
{
    // Replacing the pointer deletes the previous test's folder with all it holds.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    for (const QString &folder : {home(), watched(), output()})
        QVERIFY(QDir().mkpath(folder));
}

// Returns without waiting for the process to be up; callers wait for its words instead. The caller
// owns the process, and when a failed check leaves the test early, destroying the QProcess kills a
// watcher that still runs.
std::unique_ptr<QProcess> TestWatchCommand::startWatch(const QStringList &extraEnvironment,
                                                       const QStringList &extraArguments)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home());
    environment.insert("KORVANE_AUTH_STRING", m_account.authString);
    environment.insert("KORVANE_STANDIN_RECORD", record());
    // Split at the first equals sign only, so a value may hold more of them: NAME=/tmp/a=b gives
    // NAME and /tmp/a=b. These pairs go in last and so win over the settings above.
    for (const QString &pair : extraEnvironment)
        environment.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    process->setProcessEnvironment(environment);
    process->start(KORVANE_BATCH_EXECUTABLE, QStringList{"watch", "--watch", watched(), "--output", output(), "--right",
                                                         "5", "--email", m_account.email}
                                                 + extraArguments);
    // Without this, words of an earlier watcher in the same test would satisfy the next
    // waitForStderr() at once.
    m_stderr.clear();
    return process;
}

// Looks at the text already gathered before it reads more, so it returns true at once for words
// seen earlier in the same run. False means that the time ran out or the process ended without
// saying them.
bool TestWatchCommand::waitForStderr(QProcess &process, const QString &text)
{
    QElapsedTimer timer;
    timer.start();
    while (!QString::fromUtf8(m_stderr).contains(text)) {
        // Tested after the text, so words read in the last round count even if the process has
        // ended meanwhile.
        if (timer.elapsed() > kWaitMs || process.state() == QProcess::NotRunning)
            return false;
        // waitForReadyRead() follows the current read channel, standard output by default. The
        // short limit makes sure that text arriving only on standard error is still collected, and
        // that the time and state are looked at again.
        process.waitForReadyRead(200);
        m_stderr += process.readAllStandardError();
    }
    return true;
}

void TestWatchCommand::usageErrors_data()
{
    // @W@, @O@ and @M@ stand for this test's watched, output and missing
    // folders: a command that went ahead by mistake touches nothing shared.
    QTest::addColumn<QStringList>("arguments");
    // 2 stands for arguments that are refused, 1 for arguments that are taken but name something
    // that is not there.
    QTest::addColumn<int>("exitCode");
    QTest::newRow("no output folder") << QStringList{"watch", "--watch", "@W@"} << 2;
    QTest::newRow("unknown argument") << QStringList{"watch", "--watch", "@W@", "--output", "@O@", "--x"} << 2;
    QTest::newRow("right without a value") << QStringList{"watch", "--watch", "@W@", "--output", "@O@", "--right"} << 2;
    QTest::newRow("missing watched folder")
        << QStringList{"watch", "--watch", "@M@", "--output", "@O@", "--email", "a@b.example"} << 1;
    QTest::newRow("stable time of zero") << QStringList{"watch",    "--watch", "@W@",
                                                        "--output", "@O@",     "--stable-seconds=0"}
                                         << 2;
    // Taken: the command goes on to the folders.
    QTest::newRow("stable time taken, missing watched folder")
        << QStringList{"watch", "--watch", "@M@", "--output", "@O@", "--stable-seconds", "30"} << 1;
    QTest::newRow("empty output folder") << QStringList{"watch", "--watch", "@W@", "--output", ""} << 2;
    QTest::newRow("no files at once") << QStringList{"watch", "--watch", "@W@", "--output", "@O@", "--jobs", "0"} << 2;
    // The missing folder shows that 64 was taken: a refused number would end with 2, as 0 does in
    // the row above, and not with 1.
    QTest::newRow("files at once taken, missing watched folder")
        << QStringList{"watch", "--watch", "@M@", "--output", "@O@", "--jobs", "64"} << 1;
    QTest::newRow("no packager there") << QStringList{"watch",      "--watch", "@W@",     "--output",   "@O@",
                                                      "--packager", "@M@",     "--email", "a@b.example"}
                                       << 1;
}

// Each row must end by itself, explain itself on standard error only and never reach the licence
// service.
void TestWatchCommand::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    arguments.replaceInStrings("@W@", watched());
    arguments.replaceInStrings("@O@", output());
    // Neither this folder nor its parent is made by init().
    arguments.replaceInStrings("@M@", m_dir->filePath("missing/w"));
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home());
    process.setProcessEnvironment(environment);
    process.start(KORVANE_BATCH_EXECUTABLE, arguments);
    // Gives the command an end of file on standard input, so that one which reads there cannot
    // wait for input until the time runs out.
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY(process.readAllStandardOutput().isEmpty());
    QVERIFY(!process.readAllStandardError().isEmpty());
    // This is the double's whole list, so the function has to stay ahead of the tests that make
    // the watcher sign in.
    QVERIFY(m_double->requests().isEmpty());
}

// Two runs share one home folder. The first is stopped while it works on one of two files; the
// second must find the rest through the log and use the same licence again.
void TestWatchCommand::stopsCleanlyMidFileAndResumesAfterARestart()
{
    QVERIFY(writeFile(watched() + "/12_Movies/s1/a.mp4", "film a"));
    QVERIFY(writeFile(watched() + "/12_Movies/b.mp4", "film b"));
    // Lies directly in the watched folder and not in a numbered one; the record and log counts
    // below leave no room for it.
    QVERIFY(writeFile(watched() + "/top.mp4", "never encrypted"));
    // Taken before the first run, so that the difference at the end covers both runs.
    const qsizetype profilesBefore = m_double->createdProfiles().size();

    // First run: stopped while its first file is being encrypted, which the
    // packager goes on with only once the stop has been asked for.
    const QString hold = m_dir->filePath("hold");
    // Also runs when a check fails and returns early. It is declared before the process and so
    // destroyed after it; a packager that outlives the killed watcher is then let go and not left
    // waiting.
    const auto letGo = qScopeGuard([&hold] { QFile::remove(hold); });
    // Has to exist before the watcher starts, or the packager could finish before the signal is
    // sent.
    QVERIFY(writeFile(hold, "held"));
    auto first = startWatch({"KORVANE_STANDIN_HOLD=" + hold});
    QVERIFY2(waitForStderr(*first, "processing "), m_stderr.constData());
    QVERIFY(::kill(pid_t(first->processId()), SIGTERM) == 0);
    // With a limit of 0 this only asks whether the process has ended already.
    QVERIFY(!first->waitForFinished(0)); // the running file is waited for
    QVERIFY(QFile::remove(hold));
    QVERIFY(first->waitForFinished(kWaitMs));
    // waitForStderr() stopped reading at "processing "; the lines written after that still sit in
    // the process object and are needed for the counts below.
    m_stderr += first->readAllStandardError();
    // Tells a regular exit from a death by the signal, which the exit code alone does not show.
    QCOMPARE(first->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->exitCode(), 0);
    const QStringList firstLines = QString::fromUtf8(m_stderr).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(firstLines.filter(QRegularExpression("^processing ")).size(), 1);
    QCOMPARE(firstLines.filter(QRegularExpression("^completed ")).size(), 1);
    QCOMPARE(firstLines.filter(QRegularExpression("^pending ")).size(), 2);
    // One processing, one completed and two pending lines make four, so any further line on
    // standard error fails here.
    QCOMPARE(firstLines.size(), 4);
    // Standard output holds the system's diagnostics only.
    const QStringList diagnostics = QString::fromUtf8(first->readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    QVERIFY(diagnostics.contains("✅ Folder license mapping table is ready"));
    QVERIFY(diagnostics.contains("✅ File processing record table is ready"));
    for (const QString &line : diagnostics)
        QVERIFY2(line.startsWith("✅ ") || line.startsWith("❌ ") || line.startsWith("⚠️ "), qPrintable(line));
    // Only the held file reached the packager: one run recorded and, below, one row in the log.
    QCOMPARE(runCount(record()), 1);
    const QString db = home() + "/FileProcessLogDB.db";
    QCOMPARE(sqlRows(db, "SELECT COUNT(*) FROM File_Process_Details"), QList<QStringList>{{"1"}});

    // Second run: the remaining file only, with the same profile.
    auto second = startWatch();
    // startWatch() emptied m_stderr, so this line can only come from the second run.
    QVERIFY2(waitForStderr(*second, "completed "), m_stderr.constData());
    // The first run was ended with SIGTERM, this one with SIGINT; both must lead to exit code 0.
    QVERIFY(::kill(pid_t(second->processId()), SIGINT) == 0);
    QVERIFY(second->waitForFinished(kWaitMs));
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(runCount(record()), 2);
    // One new profile over both runs: the second took the licence from the folder map in the log.
    QCOMPARE(m_double->createdProfiles().size() - profilesBefore, 1);
    const QList<QStringList> mapping = sqlRows(db, "SELECT license_id FROM Folder_License_Map");
    QCOMPARE(mapping.size(), 1);
    // Output goes to a folder named after the licence id and the source folder. Subfolders are
    // kept and _P is put before the extension: s1/a.mp4 becomes s1/a_P.mp4.
    const QString layout = output() + "/" + mapping[0][0] + "_12_Movies";
    const QString param = LicenceServiceDouble::encryptedParamFor(mapping[0][0]);
    QCOMPARE(decryptWithStandin(param, layout + "/s1/a_P.mp4"), std::optional<QByteArray>("film a"));
    QCOMPARE(decryptWithStandin(param, layout + "/b_P.mp4"), std::optional<QByteArray>("film b"));
    QCOMPARE(sqlRows(db, "SELECT file_name FROM File_Process_Details ORDER BY file_name"),
             (QList<QStringList>{{"a.mp4"}, {"b.mp4"}}));
    // Counted over the whole class, so a test that provisions a folder must not run before this
    // one.
    QCOMPARE(m_double->rightAttachments().size(), 1);
}

// --jobs 2 over three held files: two run at once, the stop comes while
// both are held, starts nothing more, and both still finish.
void TestWatchCommand::jobsRunTogetherAndAStopLetsEachFinish()
{
    const QStringList names = {"a.mp4", "b.mp4", "c.mp4"};
    for (const QString &name : names)
        QVERIFY(writeFile(watched() + "/12_Movies/" + name, name.toUtf8()));
    QTemporaryDir holds;
    PackagerHoldEach hold(holds.path());
    // All three are held, because the test does not fix which two the watcher takes first.
    for (const QString &name : names)
        QVERIFY(hold.hold(name));
    auto watch = startWatch({}, {"--jobs", "2"});
    QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), 2, kWaitMs);
    // The pattern is tied to the start of a line, so a status word inside a path or message does
    // not count.
    const auto count = [this](const QString &status) {
        return int(QString::fromUtf8(m_stderr).split(u'\n').filter(QRegularExpression(u'^' + status + u' ')).size());
    };
    // Each poll first appends the new output and then counts. The packagers can have started
    // before their two lines have been read here, so the started count alone is not enough.
    QTRY_VERIFY_WITH_TIMEOUT((m_stderr += watch->readAllStandardError(), count("processing") == 2), kWaitMs);
    QVERIFY(::kill(pid_t(watch->processId()), SIGTERM) == 0);
    QVERIFY(!watch->waitForFinished(0)); // the running files are waited for
    // The third file is released too: if it were started by mistake, it would finish and spoil the
    // counts below instead of blocking until the time runs out.
    for (const QString &name : names)
        hold.release(name);
    QVERIFY(watch->waitForFinished(kWaitMs));
    m_stderr += watch->readAllStandardError();
    QCOMPARE(watch->exitStatus(), QProcess::NormalExit);
    QCOMPARE(watch->exitCode(), 0);
    QCOMPARE(hold.startedCount(), 2); // none after the stop
    QCOMPARE(runCount(record()), 2);
    QCOMPARE(count("processing"), 2);
    QCOMPARE(count("completed"), 2);
    QCOMPARE(sqlRows(home() + "/FileProcessLogDB.db", "SELECT COUNT(*) FROM File_Process_Details"),
             QList<QStringList>{{"2"}});
}

// Shares only the home folder with the watcher, and through it the log. A failed run gives a
// warning and not a test failure; the caller's check of the returned text has to catch it.
QString TestWatchCommand::runBatch(const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home());
    process.setProcessEnvironment(environment);
    process.start(KORVANE_BATCH_EXECUTABLE, arguments);
    if (!process.waitForFinished(kWaitMs) || process.exitCode() != 0)
        qWarning("%s", process.readAllStandardError().constData());
    return QString::fromUtf8(process.readAllStandardOutput());
}

// A stable time above the 5 s between looks: the complete file is encrypted
// at the first look at least 6 s after the one that first saw it.
void TestWatchCommand::stableTimeAboveTheLookIntervalAdmitsACompleteFile()
{
    QVERIFY(writeFile(watched() + "/12_Movies/a.mp4", "film a"));
    // Started before the process, so the measured time is never shorter than the watcher's own.
    QElapsedTimer sinceStart;
    sinceStart.start();
    auto watch = startWatch({}, {"--stable-seconds", "6"});
    QVERIFY2(waitForStderr(*watch, "completed "), m_stderr.constData());
    // With looks at about 0, 5 and 10 s, the file has been seen for only 5 s at the second, short
    // of 6, and is taken at the third. Only the lower limit is checked, as start-up time varies.
    QVERIFY2(sinceStart.elapsed() >= 6000, qPrintable(QString::number(sinceStart.elapsed())));
    QVERIFY(::kill(pid_t(watch->processId()), SIGTERM) == 0);
    QVERIFY(watch->waitForFinished(kWaitMs));
    QCOMPARE(watch->exitCode(), 0);
    QCOMPARE(runCount(record()), 1);
    const QList<QStringList> mapping =
        sqlRows(home() + "/FileProcessLogDB.db", "SELECT license_id FROM Folder_License_Map");
    QCOMPARE(mapping.size(), 1);
    QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor(mapping[0][0]),
                                output() + "/" + mapping[0][0] + "_12_Movies/a_P.mp4"),
             std::optional<QByteArray>("film a"));
}

// The packager refuses the file: tried at every second look, and after the
// third failure held back for a minute, which `watch` and `history` (another
// process, reading the log) both say; `forget` lets it go at once.
void TestWatchCommand::failingFileBacksOffAndHistoryShowsItsNextTry()
{
    const QString damaged = watched() + "/12_Movies/damaged.mp4";
    QVERIFY(writeFile(damaged, "damaged film"));
    auto watch = startWatch({"KORVANE_STANDIN_EXIT=1"}, {"--stable-seconds", "1"});
    // Said with the third failure, so the counts below can be compared at once; the one-minute
    // pause keeps a fourth try from coming in between.
    QVERIFY2(waitForStderr(*watch, "(failed, next try at "), m_stderr.constData());
    // The words waited for have no path after "failed", so they do not add to the three.
    QCOMPARE(countInStderr("failed " + damaged), 3);
    QCOMPARE(runCount(record()), 3);

    const QString history = runBatch({"history"});
    const QStringList lines = history.split(u'\n', Qt::SkipEmptyParts);
    const QStringList failing = lines.filter(damaged);
    QCOMPARE(failing.size(), 1);
    // The path is escaped because its dots would otherwise match any character; the spaces before
    // the status may vary in number.
    QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(damaged)
                                + R"( +failed, next try at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(3 failures\)$)")
                 .match(failing.first())
                 .hasMatch(),
             qPrintable(history));
    QVERIFY2(lines.contains(QRegularExpression("^FAILING FILE +STATUS$")), qPrintable(history));

    // The watcher ends before forget runs, so it cannot log a new failure between that and the
    // last history.
    QVERIFY(::kill(pid_t(watch->processId()), SIGTERM) == 0);
    QVERIFY(watch->waitForFinished(kWaitMs));
    QCOMPARE(watch->exitCode(), 0);
    QCOMPARE(runBatch({"forget", damaged}), "forgotten " + damaged + "\n");
    QVERIFY2(!runBatch({"history"}).contains(damaged), qPrintable(history));
}

// The packager stops being executable while watching: the looks say so
// once, provision and encrypt nothing, and go on once it is back.
void TestWatchCommand::packagerThatGoesIsSaidOnceAndStartsNothing()
{
    const QString packager = m_dir->filePath("vendor/mp4encrypt");
    QVERIFY(writeFile(packager, readFile(standinPackager())));
    const QFile::Permissions runnable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    QVERIFY(QFile::setPermissions(packager, runnable));
    QVERIFY(writeFile(watched() + "/12_Movies/a.mp4", "film a"));
    auto watch = startWatch({}, {"--packager", packager});
    QVERIFY2(waitForStderr(*watch, "completed "), m_stderr.constData());
    // Noted after the first folder is done and before the second exists, so a profile made for
    // 13_Series would show.
    const qsizetype profiles = m_double->createdProfiles().size();

    // The file stays in place and loses only its execute permission, which is the case the message
    // below names.
    QVERIFY(QFile::setPermissions(packager, QFile::ReadOwner | QFile::WriteOwner));
    // Written after the permission is gone, so no look can meet this file while the packager still
    // runs.
    QVERIFY(writeFile(watched() + "/13_Series/b.mp4", "series b"));
    QByteArray out;
    const QString said = QStringLiteral("❌ the packager cannot be run: %1 is not executable (named by --packager or "
                                        "the application's setting); nothing is encrypted.")
                             .arg(packager);
    QTRY_VERIFY_WITH_TIMEOUT((out += watch->readAllStandardOutput()).contains(said.toUtf8()), kWaitMs);
    // Two more looks at least (one every 5 s) with the packager still gone.
    QTest::qWait(11000);
    out += watch->readAllStandardOutput();
    // Later looks found the same trouble and did not repeat the message.
    QCOMPARE(out.count(said.toUtf8()), 1);
    QCOMPARE(m_double->createdProfiles().size(), profiles);
    QCOMPARE(runCount(record()), 1);

    QVERIFY(QFile::setPermissions(packager, runnable));
    m_stderr.clear();
    QVERIFY2(waitForStderr(*watch, "completed " + watched() + "/13_Series/b.mp4"), m_stderr.constData());
    out += watch->readAllStandardOutput();
    QCOMPARE(out.count("✅ The packager can be run again"), 1);
    QCOMPARE(out.count(said.toUtf8()), 1);
    QVERIFY(::kill(pid_t(watch->processId()), SIGTERM) == 0);
    QVERIFY(watch->waitForFinished(kWaitMs));
    QCOMPARE(watch->exitCode(), 0);
    // One run for each file; the looks without a packager added none.
    QCOMPARE(runCount(record()), 2);
}

QTEST_GUILESS_MAIN(TestWatchCommand)
#include "tst_watchcommand.moc"
