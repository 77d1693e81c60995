// `korvane-batch encrypt` as a real child process against the licence-service
// double and the stand-in packager.

#include "FileNaming.h"
#include "LicenceServiceDouble.h"
#include "tst_manual_support.h"

#include <QDirIterator>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace korvane;
using namespace korvane::testing;

namespace {

// An exit code of -1 stands for a run that timed out or crashed. It differs from the statuses
// expected in this test, 0, 1, 2 and 130, so such a run cannot pass for a normal end.
struct Run
{
    int exitCode = -1;
    QStringList out;
    QStringList err;
};

// Text that ends in a newline splits into one empty part too many, and that one is dropped:
// "a\nb\n" gives a and b, and no output at all gives an empty list. Further empty lines at the end
// are kept, so they still count in the size checks.
QStringList lines(const QByteArray &bytes)
{
    QStringList list = QString::fromUtf8(bytes).split(u'\n');
    if (!list.isEmpty() && list.last().isEmpty())
        list.removeLast();
    return list;
}

// The diagnostics of a run, sorted (several jobs end their files in any
// order): each announce block, from its rule to the next, as one entry, every
// other line as its own. Empty when a block is broken up by another line.
QStringList diagnosticBlocks(const QStringList &out)
{
    const QString rule = QStringLiteral("====================================");
    // The five lines between the two rules, in this order. The sizes below are derived from this
    // list, so a line added to the announcement needs only an entry here.
    const QStringList blockStarts = {"Start encrypting:", "Input: ", "Output: ", "Domain: ", "Profile: "};
    QStringList blocks;
    for (qsizetype i = 0; i < out.size(); ++i) {
        if (out.at(i) != rule) {
            blocks << out.at(i);
            continue;
        }
        // A block is seven lines long: a rule at i, five lines, and the closing rule at i + 6. The
        // range check comes first, so output that breaks off inside a block gives an empty result
        // instead of a read past the end.
        if (i + blockStarts.size() + 1 >= out.size() || out.at(i + blockStarts.size() + 1) != rule)
            return {};
        for (qsizetype k = 0; k < blockStarts.size(); ++k) {
            if (!out.at(i + 1 + k).startsWith(blockStarts.at(k)))
                return {};
        }
        // Joined into one entry, the lines of a block stay together when the list is sorted below.
        blocks << out.mid(i, blockStarts.size() + 2).join(u'\n');
        // Moves to the closing rule, and the ++i of the loop then steps past it. Otherwise the
        // closing rule would be taken for the start of another block.
        i += blockStarts.size() + 1;
    }
    blocks.sort();
    return blocks;
}

// Every file below `root` by its path relative to it, with what the stand-in
// turns it back into (nothing for a file it did not write).
QMap<QString, std::optional<QByteArray>> decryptedTree(const QString &root, const QString &parameter)
{
    QMap<QString, std::optional<QByteArray>> tree;
    // Hidden files are included, so a leftover file whose name starts with a dot shows up as an
    // extra entry when two trees are compared.
    QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        // Cuts off the root and the slash after it: with the root /w/out, the path /w/out/7_in/a
        // becomes 7_in/a. The root therefore must not end in a slash.
        tree.insert(path.mid(root.size() + 1), decryptWithStandin(parameter, path));
    }
    return tree;
}

} // namespace

// One licence-service double serves all tests, while the work folder is new for each test and each
// row. The helpers build the environment and the arguments from both; a test then either waits for
// the whole run with run(), or uses start() to act while the child is still working.
class TestManualCli : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void encryptsTheTreeAndReportsEachFile_data();
    void encryptsTheTreeAndReportsEachFile();
    void failuresGiveStatusOne_data();
    void failuresGiveStatusOne();
    void usageErrorsGiveStatusTwo_data();
    void usageErrorsGiveStatusTwo();
    void packagerIsCheckedBeforeAnythingStarts_data();
    void packagerIsCheckedBeforeAnythingStarts();
    void unknownProfileIsSaidBeforeTheSummary();
    void terminationStopsAfterTheRunningFile();
    void terminationLetsEveryRunningFileFinish_data();
    void terminationLetsEveryRunningFileFinish();
    void severalJobsGiveWhatOneJobGives_data();
    void severalJobsGiveWhatOneJobGives();

private:
    QProcessEnvironment environment(const QList<QPair<QString, QString>> &extra = {}) const;
    // The returned process belongs to m_process. The pointer is valid until the next start(),
    // which destroys the former process, so a test must not keep it across two runs.
    QProcess *start(const QStringList &args, const QProcessEnvironment &env);
    Run run(const QStringList &args, const QList<QPair<QString, QString>> &extra = {});
    QStringList encryptArgs(const QStringList &more = {}) const;
    QString input() const { return m_work->filePath("in"); }
    QString output() const { return m_work->filePath("out"); }

    // Members are destroyed in reverse order: first the process, which ends a child still running,
    // then the work folder, and the double last. A child thus never outlives the folder and the
    // service it uses.
    std::unique_ptr<LicenceServiceDouble> m_double;
    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<QProcess> m_process;
    DoubleAccount m_account;
};

void TestManualCli::initTestCase()
{
    // Profile 7 is the only one on the account. The arguments of encryptArgs() and the folder name
    // 7_in both depend on this id.
    m_account.profiles = {{"7", "Basic"}};
    m_double = std::make_unique<LicenceServiceDouble>(m_account);
    QString error;
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    // Has to happen before the first child is started, because environment() begins with a copy of
    // this process's own environment.
    m_double->applyToEnvironment();
}

// Runs before each row, not just before each test function, so no row sees the files or the
// recorded requests of an earlier one.
void TestManualCli::init()
{
    // Several tests require an empty request list as proof that no sign-in took place. Requests
    // left from an earlier test would make them fail.
    m_double->clearRequests();
    m_work = std::make_unique<QTemporaryDir>();
    // The output folder exists beforehand, so a test can tell that a refused command put nothing
    // into it.
    QVERIFY(QDir().mkpath(output()));
    QVERIFY(QDir().mkpath(m_work->filePath("home")));
    // Four files to encrypt and one, skip.txt, that has to be passed over; this is where the 4 in
    // the expected counts comes from. The names cover a blank, an upper-case suffix, a name with
    // two dots and subfolders.
    for (const QString file : {"intro.mp4", "season1/ep1.mp4", "season1/ep 2.MP4", "web/a.b.css", "skip.txt"})
        QVERIFY(writeFile(input() + u'/' + file, "bytes of " + file.toUtf8()));
}

QProcessEnvironment TestManualCli::environment(const QList<QPair<QString, QString>> &extra) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A home folder inside the work folder keeps the child away from what the user running the
    // tests has stored in the real one, and it disappears with the work folder.
    env.insert("HOME", m_work->filePath("home"));
    env.insert("KORVANE_AUTH_STRING", m_account.authString);
    // The extra values come last so that they win: a row replaces the valid authentication string
    // simply by naming the same variable again.
    for (const auto &[name, value] : extra)
        env.insert(name, value);
    return env;
}

QProcess *TestManualCli::start(const QStringList &args, const QProcessEnvironment &env)
{
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    m_process->start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), args);
    return m_process.get();
}

Run TestManualCli::run(const QStringList &args, const QList<QPair<QString, QString>> &extra)
{
    QProcess *process = start(args, environment(extra));
    Run result;
    // On a timeout the result keeps its defaults: status -1 and no lines. Reading the output is
    // left out, as the child may still be writing.
    if (!process->waitForFinished(120000))
        return result;
    // The exit code of a crashed process means nothing, so a crash is reported as -1 like a
    // timeout.
    result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    result.out = lines(process->readAllStandardOutput());
    result.err = lines(process->readAllStandardError());
    return result;
}

// Every option and its value are separate entries, and the tests rely on it: they look up an
// option or a value in the list and overwrite the entry they need. Whatever is in `more` goes to
// the end.
QStringList TestManualCli::encryptArgs(const QStringList &more) const
{
    return QStringList{"encrypt",  "--profile", "7",       "--input",      input(),
                       "--output", output(),    "--email", m_account.email}
           + more;
}

void TestManualCli::encryptsTheTreeAndReportsEachFile_data()
{
    QTest::addColumn<QStringList>("extraArgs");
    QTest::addColumn<QString>("outputRoot");
    // The folder is named after the profile id and the last part of the input path: profile 7 and
    // the folder "in" give 7_in.
    QTest::newRow("profile folder") << QStringList{} << "out/7_in";
    QTest::newRow("no profile folder") << QStringList{"--no-profile-folder"} << "out";
}

void TestManualCli::encryptsTheTreeAndReportsEachFile()
{
    QFETCH(QStringList, extraArgs);
    QFETCH(QString, outputRoot);
    const Run result = run(encryptArgs(extraArgs));
    QCOMPARE(result.exitCode, 0);

    const QStringList files = {"intro.mp4", "season1/ep1.mp4", "season1/ep 2.MP4", "web/a.b.css"};
    const QString parameter = LicenceServiceDouble::encryptedParamFor("7");
    // One line for each file and the summary, nothing else on standard error.
    QCOMPARE(result.err.size(), files.size() + 1);
    QSet<QString> reported;
    // The counter has to run from 1 to 4 in the order of the lines, but which file comes at which
    // number is left open. The names are therefore gathered in a set and compared as a whole; with
    // four lines and four different names, each file was reported exactly once.
    for (int i = 0; i < files.size(); ++i) {
        const QString prefix = QStringLiteral("[%1/%2] completed ").arg(i + 1).arg(files.size());
        QVERIFY2(result.err.at(i).startsWith(prefix), qPrintable(result.err.at(i)));
        reported.insert(result.err.at(i).mid(prefix.size()));
    }
    QCOMPARE(reported, QSet<QString>(files.cbegin(), files.cend()));
    QVERIFY2(result.err.last().startsWith("4 completed, 0 failed"), qPrintable(result.err.last()));
    // The time a run takes differs from run to run, so the line is compared with its elapsed part
    // replaced by a fixed mark.
    QCOMPARE(elapsedMarked(result.err.last()), "4 completed, 0 failed, 0 not encrypted, of 4 files" + kElapsedMark);

    for (const QString &file : files) {
        const QString source = input() + u'/' + file;
        // The part before the last slash, with a slash in front: season1/ep1.mp4 gives /season1,
        // and intro.mp4 gives nothing. The copies have to lie in the same subfolders as their
        // sources.
        const QString folder = file.contains(u'/') ? u'/' + file.section(u'/', 0, -2) : QString();
        const QString encrypted = m_work->filePath(outputRoot) + folder + u'/' + encryptedFileName(file);
        // Comparing the decrypted copy with the source also shows that the right key parameter
        // reached the packager. A copy that is missing or cannot be turned back does not equal the
        // source bytes.
        QCOMPARE(decryptWithStandin(parameter, encrypted), std::optional<QByteArray>(readFile(source)));
        // Standard output carries the diagnostics, progress goes elsewhere.
        QVERIFY(result.out.contains("✅ Encryption completed: " + source));
        QVERIFY(result.out.contains("Input: " + source));
    }
    for (const QString &line : result.out)
        QVERIFY2(!line.startsWith(u'['), qPrintable(line));
}

void TestManualCli::failuresGiveStatusOne_data()
{
    // Pairs of an option and its new value, which replace those in encryptArgs(). --auth is not
    // passed to the program: the test turns it into an environment variable.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("exitVariable");
    QTest::addColumn<QString>("expectedError");
    // The packager is told to end with 2, yet the tool has to end with 1: the packager's status is
    // not handed on, which would make it look like a usage error.
    QTest::newRow("packager fails every file") << QStringList{} << "2"
                                               << "[1/4] failed";
    // An empty id is a failed run with a summary that counts all four files as not encrypted, not
    // a usage error with status 2.
    QTest::newRow("profile id empty") << QStringList{"--profile", ""} << QString() << "0 completed, 0 failed, 4";
    QTest::newRow("input folder missing")
        << QStringList{"--input", "MISSING"} << QString() << "korvane-batch: the input folder does not exist";
    // No text is fixed for this case; the test then asks only for status 1 and some output on
    // standard error.
    QTest::newRow("wrong authentication string") << QStringList{"--auth", "wrong"} << QString() << QString();
}

void TestManualCli::failuresGiveStatusOne()
{
    QFETCH(QStringList, args);
    QFETCH(QString, exitVariable);
    QFETCH(QString, expectedError);
    QStringList arguments = encryptArgs();
    QList<QPair<QString, QString>> extra;
    for (int i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--auth") {
            extra << qMakePair(QStringLiteral("KORVANE_AUTH_STRING"), args[i + 1]);
            continue;
        }
        // The option has to be one that encryptArgs() contains. For another one indexOf() gives
        // -1, and the line below would overwrite entry 0, the command itself.
        const qsizetype at = arguments.indexOf(args[i]);
        // The table is filled once, before init() makes the folder for the row, so a path inside
        // the work folder can only be put in here.
        arguments[at + 1] = args[i + 1] == "MISSING" ? m_work->filePath("missing") : args[i + 1];
    }
    if (!exitVariable.isEmpty()) {
        extra << qMakePair(QStringLiteral("KORVANE_STANDIN_EXIT"), exitVariable);
        extra << qMakePair(QStringLiteral("KORVANE_STANDIN_MESSAGE"), QStringLiteral("refused\n"));
    }
    const Run result = run(arguments, extra);
    QCOMPARE(result.exitCode, 1);
    QVERIFY(!result.err.isEmpty());
    if (!expectedError.isEmpty())
        QVERIFY2(result.err.join('\n').contains(expectedError), qPrintable(result.err.join('\n')));
    if (!exitVariable.isEmpty()) {
        QVERIFY(result.err.first().endsWith(": refused"));
        // One for each of the four files: a failure does not stop the files after it.
        QCOMPARE(result.out.count("❌ Encryption failed: refused"), 4);
    }
}

void TestManualCli::usageErrorsGiveStatusTwo_data()
{
    // @I@ and @O@ stand for this test's input and output folders: a command
    // that went ahead by mistake touches nothing shared.
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no profile") << QStringList{"encrypt", "--input", "@I@", "--output", "@O@"};
    QTest::newRow("no output") << QStringList{"encrypt", "--profile", "7", "--input", "@I@"};
    QTest::newRow("value missing") << QStringList{"encrypt", "--profile", "7", "--input", "@I@", "--output"};
    QTest::newRow("unknown option") << QStringList{"encrypt", "--profile", "7",   "--input",
                                                   "@I@",     "--output",  "@O@", "--fast"};
    QTest::newRow("option twice") << QStringList{"encrypt", "--profile", "7",        "--profile", "8",
                                                 "--input", "@I@",       "--output", "@O@"};
    const QStringList encrypt{"encrypt", "--profile", "7", "--input", "@I@", "--output", "@O@", "--jobs"};
    QTest::newRow("no files at once") << encrypt + QStringList{"0"};
    QTest::newRow("more files at once than the largest number") << encrypt + QStringList{"65"};
    QTest::newRow("files at once not a number") << encrypt + QStringList{"all"};
}

void TestManualCli::usageErrorsGiveStatusTwo()
{
    QFETCH(QStringList, args);
    // The real folders are known only now, as init() makes new ones for every row after the table
    // was filled.
    args.replaceInStrings("@I@", input());
    args.replaceInStrings("@O@", output());
    const Run result = run(args);
    QCOMPARE(result.exitCode, 2);
    QVERIFY(result.out.isEmpty());
    QVERIFY(result.err.join('\n').contains("usage:"));
    QVERIFY(m_double->requests().isEmpty()); // stopped before signing in
}

void TestManualCli::packagerIsCheckedBeforeAnythingStarts_data()
{
    // @E@ stands for an empty folder, @S@ for the stand-in packager, @X@ for
    // a file that cannot be executed, @M@ for a path where nothing is.
    QTest::addColumn<QString>("resourceFolder"); // KORVANE_RESOURCE_DIR; empty: the build tree's
    QTest::addColumn<QString>("variable");       // KORVANE_PACKAGER; empty: unset
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("line"); // the one line on standard error, when it fails
    const QString line = QStringLiteral("korvane-batch: the packager cannot be run: ");
    // The end shared by all refusals. The middle part says who chose the path, so each failing row
    // also checks which of the three sources was used.
    const QString hint = QStringLiteral("; nothing is encrypted. Name the vendor's mp4encrypt with --packager PATH "
                                        "or KORVANE_PACKAGER=PATH, or make it an executable file there");
    const QString inResources = QStringLiteral(" (looked for in the resource folder, as neither --packager nor "
                                               "KORVANE_PACKAGER names one)");
    const QString byVariable = QStringLiteral(" (named by KORVANE_PACKAGER)");
    const QString byOption = QStringLiteral(" (named by --packager or the application's setting)");
    QTest::newRow("missing from the resource folder")
        << "@E@"
        << "" << QStringList{} << 1 << line + "@E@/mp4encrypt does not exist" + inResources + hint;
    QTest::newRow("no resource folder") << "@M@"
                                        << "" << QStringList{} << 1
                                        << line + "there is no resource folder @M@ to look for it in" + inResources
                                               + hint;
    // The resource folder is empty here, but the message has to name the variable: the variable is
    // looked at before the resource folder.
    QTest::newRow("not executable, named by the variable")
        << "@E@"
        << "@X@" << QStringList{} << 1 << line + "@X@ is not executable" + byVariable + hint;
    QTest::newRow("missing, named by the variable")
        << ""
        << "@M@" << QStringList{} << 1 << line + "@M@ does not exist" + byVariable + hint;
    QTest::newRow("a folder, named by the option")
        << ""
        << "" << QStringList{"--packager", "@E@"} << 1 << line + "@E@ is a folder, not a program" + byOption + hint;
    // /dev/null exists and is no folder, yet it is a device, so testing only for existence and for
    // folders would let it through.
    QTest::newRow("not a regular file, named by the option")
        << ""
        << "" << QStringList{"--packager", "/dev/null"} << 1
        << line + "/dev/null is not a regular file" + byOption + hint;
    QTest::newRow("named by the variable") << "@E@"
                                           << "@S@" << QStringList{} << 0 << QString();
    QTest::newRow("named by the option") << "@E@"
                                         << "" << QStringList{"--packager=@S@"} << 0 << QString();
    // The variable points to nothing, so the run can succeed only if the option is the one used.
    QTest::newRow("the option wins over the variable") << "@E@"
                                                       << "@M@" << QStringList{"--packager", "@S@"} << 0 << QString();
    // The reverse case: the variable names a packager that works, but the tool must not fall back
    // to it when the option's path is wrong.
    QTest::newRow("the option wins, also when it names nothing")
        << ""
        << "@S@" << QStringList{"--packager", "@M@"} << 1 << line + "@M@ does not exist" + byOption + hint;
}

void TestManualCli::packagerIsCheckedBeforeAnythingStarts()
{
    QFETCH(QString, resourceFolder);
    QFETCH(QString, variable);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, line);
    const QString empty = m_work->filePath("empty");
    QVERIFY(QDir().mkpath(empty));
    // The file has the same contents as the working packager and lacks only the right to be
    // executed, so a refusal can come from nothing else.
    const QString notExecutable = m_work->filePath("mp4encrypt-copy");
    QVERIFY(writeFile(notExecutable, readFile(standinPackager())));
    QVERIFY(QFile::setPermissions(notExecutable, QFile::ReadOwner | QFile::WriteOwner));
    // Takes its text by value because replace() changes the string in place. It is applied to the
    // variables, to the options and to the expected line alike, so the message is compared with
    // the real paths of this run.
    const auto placed = [&](QString text) {
        return text.replace("@E@", empty)
            .replace("@S@", standinPackager())
            .replace("@X@", notExecutable)
            .replace("@M@", m_work->filePath("nothing/here"));
    };
    QList<QPair<QString, QString>> extra;
    if (!resourceFolder.isEmpty())
        extra << qMakePair(QStringLiteral("KORVANE_RESOURCE_DIR"), placed(resourceFolder));
    if (!variable.isEmpty())
        extra << qMakePair(QStringLiteral("KORVANE_PACKAGER"), placed(variable));
    QStringList arguments = encryptArgs();
    for (const QString &option : options)
        arguments << placed(option);

    const Run result = run(arguments, extra);
    QCOMPARE(result.exitCode, exitCode);
    if (exitCode == 0) {
        QVERIFY2(result.err.last().startsWith("4 completed, 0 failed"), qPrintable(result.err.join('\n')));
        return;
    }
    // One line, and nothing started: no sign-in, no file, no folder.
    QCOMPARE(result.err, QStringList{placed(line)});
    QCOMPARE(result.out, QStringList{});
    QVERIFY(m_double->requests().isEmpty());
    QCOMPARE(QDir(output()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
}

void TestManualCli::unknownProfileIsSaidBeforeTheSummary()
{
    QStringList arguments = encryptArgs();
    // Looks for an entry that is exactly "7", which is the value of --profile; the paths only
    // contain other text around it. The account has no profile 999.
    arguments[arguments.indexOf("7")] = "999";
    const Run result = run(arguments);
    QCOMPARE(result.exitCode, 1);
    // The reason and the summary only. The files were never tried, so they count as not encrypted
    // and not as failed, and none has a line of its own.
    QCOMPARE(result.err.size(), 2);
    QCOMPARE(result.err.first(), "korvane-batch: the licence profile 999 was not found on this account "
                                 "('korvane-batch profiles' lists them)");
    QCOMPARE(elapsedMarked(result.err.last()), "0 completed, 0 failed, 4 not encrypted, of 4 files" + kElapsedMark);
}

void TestManualCli::terminationStopsAfterTheRunningFile()
{
    QProcess *process = start(encryptArgs(), environment({{"KORVANE_STANDIN_SLEEP", "0.5"}}));
    QByteArray err;
    // Wait for the first finished file, then ask the tool to stop.
    QTRY_VERIFY_WITH_TIMEOUT((err += process->readAllStandardError()).contains("[1/4] completed"), 60000);
    ::kill(pid_t(process->processId()), SIGTERM);
    QVERIFY(process->waitForFinished(60000));
    err += process->readAllStandardError();
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    // The tool catches the signal and ends by itself, hence the normal exit with a status of its
    // own choosing. A process killed by SIGTERM would be reported as a crash.
    QCOMPARE(process->exitCode(), 130);
    const QStringList errLines = lines(err);
    QVERIFY2(elapsedMarked(errLines.last()).endsWith("(interrupted)" + kElapsedMark), qPrintable(errLines.last()));
    // The file that was running when the signal came still finished and was
    // reported; no file after it was started.
    const int finished = int(errLines.filter(QRegularExpression("^\\[\\d/4\\] completed ")).size());
    // Two when the signal came while the second file was running, one when it came before that
    // file was started. Both are correct, as the test cannot control that moment.
    QVERIFY2(finished == 2 || finished == 1, qPrintable(err));
    const int started = int(lines(process->readAllStandardOutput()).count("Start encrypting:"));
    // Equal numbers show that no file was started and then left without a report.
    QCOMPARE(started, finished);
}

void TestManualCli::terminationLetsEveryRunningFileFinish_data()
{
    QTest::addColumn<int>("jobs");
    QTest::newRow("one job") << 1;
    QTest::newRow("three jobs") << 3;
}

// Every file held: the signal comes while `jobs` files run. None is started
// after it, each running one still finishes, and the summary comes once the
// last is back.
void TestManualCli::terminationLetsEveryRunningFileFinish()
{
    QFETCH(int, jobs);
    PackagerHoldEach hold(m_work->filePath("holds"));
    // File names without their folders, as the holds are set by name. All four are held, so none
    // can finish before the test lets it.
    const QStringList names = {"intro.mp4", "ep1.mp4", "ep 2.MP4", "a.b.css"};
    for (const QString &name : names)
        QVERIFY(hold.hold(name));
    QProcess *process = start(encryptArgs({"--jobs", QString::number(jobs)}), environment());
    // Waits until as many files are in the packager as there are jobs. With three jobs, the fourth
    // file is still waiting for its turn when the signal comes.
    QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), jobs, 60000);
    ::kill(pid_t(process->processId()), SIGTERM);
    QByteArray err;
    const QByteArray notice = jobs > 1 ? "korvane-batch: interrupted; stopping after the running files\n"
                                       : "korvane-batch: interrupted; stopping after the running file\n";
    // The notice proves that the signal has been handled. If the files were released earlier, one
    // could finish and its job could start the next file before the tool knew it had to stop.
    QTRY_VERIFY_WITH_TIMEOUT((err += process->readAllStandardError()).contains(notice), 60000);
    QVERIFY(!process->waitForFinished(0)); // the running files are waited for
    // Releases the names that were never started too, so a file started by mistake runs to its end
    // and shows in the counts below instead of hanging.
    for (const QString &name : names)
        hold.release(name);
    QVERIFY(process->waitForFinished(60000));
    err += process->readAllStandardError();
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 130);
    // Still the number from before the signal, now that the tool has ended: nothing was started
    // after it.
    QCOMPARE(hold.startedCount(), jobs);
    const QStringList errLines = lines(err);
    QCOMPARE(int(errLines.filter(QRegularExpression("^\\[\\d/4\\] completed ")).size()), jobs);
    // With three jobs this reads 3 completed and 1 not encrypted, with one job 1 and 3; together
    // they are always the four files.
    QCOMPARE(
        elapsedMarked(errLines.last()),
        QStringLiteral("%1 completed, 0 failed, %2 not encrypted, of 4 files (interrupted)").arg(jobs).arg(4 - jobs)
            + kElapsedMark);
    QCOMPARE(int(lines(process->readAllStandardOutput()).count("Start encrypting:")), jobs);
}

void TestManualCli::severalJobsGiveWhatOneJobGives_data()
{
    QTest::addColumn<int>("jobs");
    QTest::newRow("four jobs") << 4;
    // 64 is the largest number accepted and more than the 17 files here, so most of the jobs have
    // nothing to do.
    QTest::newRow("more jobs than files") << 64;
}

// The same folder, one file that cannot be written among them: the copies
// (names and contents), the statuses, the diagnostics and the summary line
// are those of one job; only the order in which files finish may differ.
void TestManualCli::severalJobsGiveWhatOneJobGives()
{
    QFETCH(int, jobs);
    // Twelve files over three folders, for example more/part 1/clip7.mp4 for i = 7. With the four
    // from init() and the blocked one below, that makes 17.
    for (int i = 0; i < 12; ++i)
        QVERIFY(writeFile(input() + QStringLiteral("/more/part %1/clip%2.mp4").arg(i % 3).arg(i),
                          "clip " + QByteArray::number(i)));
    QVERIFY(writeFile(input() + "/blocked/x.mp4", "never written"));
    const QString many = m_work->filePath("out-many");
    // Both output folders get the same obstacle: a file named blocked stands where the folder for
    // x.mp4 has to be made, so that one file fails in both runs.
    for (const QString &root : {output(), many}) {
        // Where the blocked file's folder would go, a file is.
        QVERIFY(writeFile(root + "/7_in/blocked", "in the way"));
    }
    // With a short delay in each packager call, the files take long enough for several jobs to
    // overlap.
    const QList<QPair<QString, QString>> slow = {{"KORVANE_STANDIN_SLEEP", "0.05"}};
    const Run one = run(encryptArgs(), slow);
    QStringList args = encryptArgs({"--jobs", QString::number(jobs)});
    // Only the output folder differs between the two runs, so neither can find the other's copies.
    args[args.indexOf(output())] = many;
    Run several = run(args, slow);
    // Told apart by their output folders only.
    several.out.replaceInStrings(many, output());
    several.err.replaceInStrings(many, output());

    QCOMPARE(several.exitCode, one.exitCode);
    // One failed file is enough for status 1, even with 16 completed.
    QCOMPARE(one.exitCode, 1);
    const QString parameter = LicenceServiceDouble::encryptedParamFor("7");
    const auto copies = decryptedTree(output(), parameter);
    QCOMPARE(int(copies.size()), 17); // 16 copies and the file in the way
    QCOMPARE(decryptedTree(many, parameter), copies);
    // The statuses, without the count that says in which order they came.
    const auto statuses = [](const Run &run) {
        QStringList reports = run.err.filter(QRegularExpression("^\\[\\d+/17\\] "));
        reports.replaceInStrings(QRegularExpression("^\\[\\d+/17\\] "), QString());
        reports.sort();
        return reports;
    };
    QCOMPARE(int(statuses(one).size()), 17);
    QCOMPARE(int(statuses(one).filter(QRegularExpression("^failed blocked/x.mp4: ")).size()), 1);
    QCOMPARE(statuses(several), statuses(one));
    QCOMPARE(elapsedMarked(several.err.last()), elapsedMarked(one.err.last()));
    QCOMPARE(elapsedMarked(one.err.last()), "16 completed, 1 failed, 0 not encrypted, of 17 files" + kElapsedMark);
    // The blocked file has no block, so 16 and not 17. The count matters for the comparison at the
    // end: a broken block makes the list empty, and two empty lists would be equal.
    QCOMPARE(int(diagnosticBlocks(one.out).filter("Start encrypting:").size()), 16);
    // No block is broken up by another file's lines.
    QCOMPARE(int(diagnosticBlocks(several.out).filter("Start encrypting:").size()), 16);
    QCOMPARE(diagnosticBlocks(several.out), diagnosticBlocks(one.out));
}

QTEST_GUILESS_MAIN(TestManualCli)
#include "tst_manualcli.moc"
