// Fault matrix, files: each row is an awkward file or folder below the input
// (manual) or watched (automatic) folder, met by the manual batch, by watch
// passes and by `korvane-batch encrypt`. For each: the items, the processing
// log, standard output and the exit status. Every file that can be encrypted
// is, once; every other one is shown as failed or never admitted, with a
// line that says why; no name is ever run as a command.

#include "AutoEncryptionState.h"
#include "FaultMatrixFixture.h"
#include "FileNaming.h"
#include "LicenceServiceDouble.h"
#include "ManualEncryptionState.h"
#include "tst_auto_support.h"
#include "tst_reliability_support.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

// Upper limit for one wait, in milliseconds. The waits end as soon as their condition holds, so a
// large value costs time only when a row is failing.
constexpr int kWaitMs = 120000;

// Travels through the test table as an int and is cast back with Fault(fault). A new value needs a
// row in addRows() and a case in makeTree(), and often a branch in the tests where its outcome
// differs.
enum class Fault {
    unreadableSubFolder,
    linkBackToParent,
    linkLoopNamedLikeMedia,
    deletedBeforeEncryption,
    growingWhileWatched,
    zeroByteFile,
    shellTextInNames,
    nameNotUtf8,
};

// Three of these would create a file called "pwned" if a shell read them: $(…), the semicolons and
// the backticks. The others would break quoting, split a line, or start a job, a pipe and a
// redirection.
const QStringList kShellNames = {
    QStringLiteral("a$(touch pwned).mp4"), QStringLiteral("b;touch pwned;.mp4"), QStringLiteral("c'q\"d.mp4"),
    QStringLiteral("e`touch pwned`.mp4"),  QStringLiteral("f\nnewline.mp4"),     QStringLiteral("g & h | i > j.mp4"),
};

// "relative/path status" of every item, sorted.
QStringList itemsOf(const QList<FileItem> &files, const QString &root)
{
    // `root` must come without a trailing slash: size() + 1 drops the root and the slash after it,
    // so "/w/12_A/a.mp4" below "/w" becomes "12_A/a.mp4". Sorting makes the result independent of
    // the order of listing, so callers sort what they expect as well.
    QStringList out;
    for (const FileItem &item : files)
        out << item.inputPath.mid(root.size() + 1) + u' ' + rawValue(item.status);
    out.sort();
    return out;
}

// Any file named "pwned" below `folder`: a name that ran as a command.
QStringList pwned(const QString &folder)
{
    QStringList found;
    for (const QString &path : treeOf(folder)) {
        // The last part of the path must match exactly. The file "a$(touch pwned).mp4" contains
        // the word too, but is one of the inputs and must not count.
        if (path.section(u'/', -1) == QLatin1String("pwned"))
            found << path;
    }
    return found;
}

} // namespace

// One table, filled by addRows(), serves the three tests, and each test fetches just the columns
// it needs. Qt Test calls init() and cleanup() around each row; in between, the test builds the
// row's files with makeTree(), runs its route and compares the outcome with the columns passed
// through expand(). QObject has to stay the first base class, because moc requires it.
class TestFileFaults
    : public QObject
    , private FaultMatrixFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void faultInManualBatch_data() { addRows(); }
    void faultInManualBatch();
    void faultInWatchPasses_data() { addRows(); }
    void faultInWatchPasses();
    void faultInCommandLine_data() { addRows(); }
    void faultInCommandLine();

private:
    void addRows();
    // Makes the row's tree below watched(); false when this machine cannot
    // make it (the reason in `skip`).
    bool makeTree(Fault fault, QString *skip);
    QString expand(QString text) const;
    QStringList expand(const QStringList &texts) const;
    // The rows put their files below this one folder, so the automatic mode has a single folder to
    // provision and a row expects exactly one licence mapping.
    QString product() const { return watched() + "/12_A"; }

    // The file deleted while the other one is encrypted, and that other one.
    QString m_first, m_second;
};

// Runs once, before the first row. The profile is entered before the service starts; the manual
// and command line tests then encrypt with id 7 and decrypt with the parameter belonging to it.
void TestFileFaults::initTestCase()
{
    m_account.profiles = {{"7", "Basic"}};
    startService();
}

// The same test object is used for all rows, so names left by the deletion row would otherwise
// still be there for expand() in a later one.
void TestFileFaults::init()
{
    startRow();
    QVERIFY(QDir().mkpath(product()));
    m_first.clear();
    m_second.clear();
}

// Runs after each row, also a failed or skipped one. Both system calls are made without asking
// which row it was: elsewhere the paths do not exist, the calls fail and their results are
// ignored. The mode is restored before endRow(), since a folder without permission bits can be
// neither listed nor emptied.
void TestFileFaults::cleanup()
{
    ::chmod(QFile::encodeName(product() + "/locked").constData(), 0755);
    // QDir cannot remove a name that is not UTF-8.
    ::unlink((QFile::encodeName(product()) + "/bad\xff.mp4").constData());
    endRow();
}

// The values streamed into a row must follow the order of the columns declared here. Texts may
// hold placeholders, because the row's folder and the order of encryption are known only while the
// test runs.
void TestFileFaults::addRows()
{
    QTest::addColumn<int>("fault");
    // {W} is the watched (and input) folder; {first} and {second} the file
    // encrypted first and the one deleted meanwhile; "…" ends a prefix.
    QTest::addColumn<QStringList>("manualItems");
    // There is one text for the whole row, so a row cannot mix files that fail for different
    // reasons.
    QTest::addColumn<QString>("manualError"); // of every failed item
    // Also used by the command line test, which puts the login line in front.
    QTest::addColumn<QStringList>("manualLines");
    QTest::addColumn<QStringList>("autoItems");
    QTest::addColumn<QStringList>("autoLines"); // of the pass that encrypts
    // Rows in File_Process_Details after the encrypting pass. Except for the zero-byte row, the
    // count must be the same after two more passes.
    QTest::addColumn<int>("records");
    QTest::addColumn<int>("cliExit");
    QTest::addColumn<QString>("cliSummary");

    // The line break at the end belongs to the expected text: the item's error is compared whole,
    // not trimmed.
    const QString goneError =
        QStringLiteral("mp4encrypt: cannot read input file {W}/{second}: No such file or directory\n");
    // fromUtf8() turns the invalid byte into the replacement character, so this is the name as
    // shown, not the name on disk. It cannot be used to open the file; makeTree() and cleanup()
    // build the real name from bytes.
    const QString badName = QString::fromUtf8("12_A/bad\xff.mp4");
    const QString loopLine = QStringLiteral("Not scanning folder again (it leads back to a folder being scanned): ");

    // The file in the locked folder is never listed, so it counts neither as failed nor in the
    // total: one file, exit status 0, and the scanning line as the only trace.
    QTest::newRow("unreadable sub-folder")
        << int(Fault::unreadableSubFolder) << QStringList{"12_A/ok.mp4 completed"} << ""
        << QStringList{"Scanning directory failed: …", "✅ Encryption completed: {W}/12_A/ok.mp4"}
        << QStringList{"12_A/ok.mp4 completed"}
        << QStringList{"Scanning directory failed: …", "✅ File processing record added successfully: ok.mp4"} << 1 << 0
        << "1 completed, 0 failed, 0 not encrypted, of 1 files";
    // The file must appear once, under its direct path, although it could also be reached through
    // the link as 12_A/s/up/s/a.mp4.
    QTest::newRow("link back to a parent folder")
        << int(Fault::linkBackToParent) << QStringList{"12_A/s/a.mp4 completed"} << ""
        << QStringList{loopLine + "{W}/12_A/s/up", "✅ Encryption completed: {W}/12_A/s/a.mp4"}
        << QStringList{"12_A/s/a.mp4 completed"}
        << QStringList{loopLine + "{W}/12_A/s/up", "✅ File processing record added successfully: a.mp4"} << 1 << 0
        << "1 completed, 0 failed, 0 not encrypted, of 1 files";
    // A link that leads nowhere is not a regular file: it is not listed.
    QTest::newRow("link loop named like a media file")
        << int(Fault::linkLoopNamedLikeMedia) << QStringList{"12_A/a.mp4 completed"} << ""
        << QStringList{"✅ Encryption completed: {W}/12_A/a.mp4"} << QStringList{"12_A/a.mp4 completed"}
        << QStringList{"✅ File processing record added successfully: a.mp4"} << 1 << 0
        << "1 completed, 0 failed, 0 not encrypted, of 1 files";
    // Which of the two files is encrypted first is not fixed here. The test finds out while the
    // first one is held, and the placeholders then take its answer.
    QTest::newRow("file deleted between scan and encryption")
        << int(Fault::deletedBeforeEncryption) << QStringList{"{first} completed", "{second} failed"} << goneError
        << QStringList{"✅ Encryption completed: {W}/{first}", "❌ Encryption failed: " + goneError}
        << QStringList{"{first} completed", "{second} failed"}
        << QStringList{"✅ File processing record added successfully: {firstName}", "Encryption failed: " + goneError}
        << 1 << 1 << "1 completed, 1 failed, 0 not encrypted, of 2 files";
    // The manual columns stay empty because both tests that read them skip this row.
    QTest::newRow("file growing while watched")
        << int(Fault::growingWhileWatched) << QStringList{} << "" << QStringList{}
        << QStringList{"12_A/growing.mp4 completed"}
        << QStringList{"✅ File processing record added successfully: growing.mp4"} << 1 << 0 << "";
    // The modes differ here: a manual batch encrypts the empty file too, giving two completed,
    // while the watch pass leaves it out, giving one item and one record.
    QTest::newRow("zero-byte file") << int(Fault::zeroByteFile)
                                    << QStringList{"12_A/a.mp4 completed", "12_A/empty.mp4 completed"} << ""
                                    << QStringList{"✅ Encryption completed: {W}/12_A/a.mp4",
                                                   "✅ Encryption completed: {W}/12_A/empty.mp4"}
                                    << QStringList{"12_A/a.mp4 completed"}
                                    << QStringList{"✅ File processing record added successfully: a.mp4"} << 1 << 0
                                    << "2 completed, 0 failed, 0 not encrypted, of 2 files";
    QStringList shellItems, shellManualLines, shellAutoLines;
    // Expected items and lines are derived from kShellNames, and so is the record count. The
    // summary further down spells out 6 and has to be changed by hand when a name is added.
    for (const QString &name : kShellNames) {
        shellItems << "12_A/" + name + " completed";
        shellManualLines << "✅ Encryption completed: {W}/12_A/" + name;
        shellAutoLines << "✅ File processing record added successfully: " + name;
    }
    shellItems.sort();
    QTest::newRow("names with $(…), ;, quotes and a line break")
        << int(Fault::shellTextInNames) << shellItems << "" << shellManualLines << shellItems << shellAutoLines
        << int(kShellNames.size()) << 0 << "6 completed, 0 failed, 0 not encrypted, of 6 files";
    // The manual batch lists the file and fails it, hence exit status 1. The watch pass never
    // admits it, so it shows up as a stability line and not as an item.
    QTest::newRow("name that is not valid UTF-8")
        << int(Fault::nameNotUtf8) << QStringList{"12_A/a.mp4 completed", badName + " failed"}
        << kUndecodableNameMessage
        << QStringList{"✅ Encryption completed: {W}/12_A/a.mp4",
                       "❌ Encryption failed: " + kUndecodableNameMessage + ": {W}/" + badName}
        << QStringList{"12_A/a.mp4 completed"}
        << QStringList{"Checking file stability failed: " + kUndecodableNameMessage + ": {W}/" + badName,
                       "✅ File processing record added successfully: a.mp4"}
        << 1 << 1 << "1 completed, 1 failed, 0 not encrypted, of 2 files";
}

// Except where a row needs special bytes, content comes from contentOf() with the path relative to
// the watched folder. The tests can therefore work out the expected plain text from an item's path
// alone.
bool TestFileFaults::makeTree(Fault fault, QString *skip)
{
    auto write = [&](const QString &relative, const QByteArray &bytes) {
        return writeFile(watched() + u'/' + relative, bytes);
    };
    switch (fault) {
    case Fault::unreadableSubFolder:
        // Permission bits do not hold root back: the folder would be listed despite mode 0 and the
        // row would show nothing.
        if (!permissionBitsApply()) {
            *skip = QString::fromLatin1(kRootSkip);
            return false;
        }
        // The order matters: once the mode is 0, an ordinary user can no longer create x.mp4 in
        // the folder.
        return write("12_A/ok.mp4", contentOf("12_A/ok.mp4")) && write("12_A/locked/x.mp4", "x")
               && ::chmod(QFile::encodeName(product() + "/locked").constData(), 0) == 0;
    case Fault::linkBackToParent:
        // The file is written first because the link goes into the same folder s. The link points
        // to 12_A itself, so following it blindly would go round through s/up/s/up without end.
        return write("12_A/s/a.mp4", contentOf("12_A/s/a.mp4")) && QFile::link(product(), product() + "/s/up");
    case Fault::linkLoopNamedLikeMedia:
        // The target is the link's own name, resolved in the link's folder, so opening it fails
        // with too many levels of links.
        return write("12_A/a.mp4", contentOf("12_A/a.mp4"))
               && ::symlink("loop.mp4", QFile::encodeName(product() + "/loop.mp4").constData()) == 0;
    case Fault::deletedBeforeEncryption:
        // Only the two files are made here; the tests delete one of them while the other is being
        // encrypted.
        return write("12_A/a.mp4", contentOf("12_A/a.mp4")) && write("12_A/b.mp4", contentOf("12_A/b.mp4"));
    case Fault::growingWhileWatched:
        // Six bytes now. The watch test replaces them with fourteen between the first and the
        // second pass.
        return write("12_A/growing.mp4", "part 1");
    case Fault::zeroByteFile:
        return write("12_A/a.mp4", contentOf("12_A/a.mp4")) && write("12_A/empty.mp4", QByteArray());
    case Fault::shellTextInNames:
        for (const QString &name : kShellNames) {
            if (!write("12_A/" + name, contentOf("12_A/" + name)))
                return false;
        }
        return true;
    case Fault::nameNotUtf8: {
        if (!write("12_A/a.mp4", contentOf("12_A/a.mp4")))
            return false;
        // The path is put together as bytes and opened with the system call, since a QString would
        // lose the 0xff byte on the way.
        const QByteArray bad = QFile::encodeName(product()) + "/bad\xff.mp4";
        const int fd = ::open(bad.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            *skip = QStringLiteral("this file system refuses names that are not UTF-8");
            return false;
        }
        // The text is 14 bytes long and a shorter write counts as a failure. The result is kept so
        // that the descriptor is closed before returning.
        const bool ok = ::write(fd, "not utf-8 name", 14) == 14;
        ::close(fd);
        return ok;
    }
    }
    return false;
}

// Call it after m_first and m_second are set if the text names them. {first} does not match inside
// {firstName}, because the closing brace is part of the pattern. With m_first "12_A/a.mp4",
// {firstName} becomes "a.mp4".
QString TestFileFaults::expand(QString text) const
{
    text.replace(QStringLiteral("{W}"), watched());
    text.replace(QStringLiteral("{firstName}"), m_first.section(u'/', -1));
    text.replace(QStringLiteral("{first}"), m_first);
    text.replace(QStringLiteral("{second}"), m_second);
    return text;
}

QStringList TestFileFaults::expand(const QStringList &texts) const
{
    QStringList out;
    for (const QString &text : texts)
        out << expand(text);
    return out;
}

void TestFileFaults::faultInManualBatch()
{
    QFETCH(int, fault);
    QFETCH(QStringList, manualItems);
    QFETCH(QString, manualError);
    QFETCH(QStringList, manualLines);
    if (Fault(fault) == Fault::growingWhileWatched)
        QSKIP("a manual batch encrypts a file as it is when its turn comes; growth is a watch matter");
    QString skip;
    if (!makeTree(Fault(fault), &skip))
        QSKIP(qPrintable(skip));

    // Created before loadFiles(), so that lines written while the folder is being listed are
    // compared too.
    DiagnosticCapture capture;
    ManualEncryptionState state(m_user);
    state.setInputDirectory(watched());
    state.setOutputDirectory(output());
    state.setSelectedLicenseProfile(LicenseProfile{"7", "Basic"});
    state.loadFiles();

    if (Fault(fault) == Fault::deletedBeforeEncryption) {
        // The first file runs until the second one has gone.
        PackagerHold hold(m_dir->filePath("hold"));
        QVERIFY(hold.isHeld());
        // Has to exist before the start, or the first change of a row could be missed.
        QSignalSpy rows(&state, &ManualEncryptionState::rowChanged);
        state.startEncryption();
        QTRY_VERIFY_WITH_TIMEOUT(!rows.isEmpty(), kWaitMs);
        // The first row to change is taken as the running file. With exactly two files, 1 -
        // running is the other one: 0 gives 1, and 1 gives 0.
        const int running = rows.first().first().toInt();
        const QString root = watched() + u'/';
        m_first = state.files().at(running).inputPath.mid(root.size());
        m_second = state.files().at(1 - running).inputPath.mid(root.size());
        // There is no explicit release here: the hold ends with this block, after the file has
        // gone, and the wait below relies on the packager going on.
        QVERIFY(QFile::remove(root + m_second));
    } else {
        state.startEncryption();
    }
    QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing() && !state.hasRunningWorker(), kWaitMs);

    QStringList expectedItems = expand(manualItems);
    expectedItems.sort();
    QCOMPARE(itemsOf(state.files(), watched()), expectedItems);
    int completed = 0;
    for (const FileItem &item : state.files()) {
        const QString relative = item.inputPath.mid(watched().size() + 1);
        if (item.status == FileStatus::completed) {
            ++completed;
            // A missing or unreadable copy does not pass for the empty file, since an optional
            // holding an empty array differs from an empty optional.
            QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor("7"), item.outputPath),
                     std::optional<QByteArray>(Fault(fault) == Fault::zeroByteFile && item.name == "empty.mp4"
                                                   ? QByteArray()
                                                   : contentOf(relative)));
            // The copy keeps its folder below the input: section(0, -2) cuts the name off, so
            // "12_A/s/a.mp4" goes to 7_watched/12_A/s.
            QCOMPARE(item.outputPath,
                     output() + "/7_watched/" + relative.section(u'/', 0, -2) + u'/' + encryptedFileName(relative));
        } else {
            QCOMPARE(item.errorMessage, expand(manualError));
            QVERIFY(item.outputPath.isEmpty());
        }
    }
    const QString mismatch = compareLinesAnyOrder(withoutStartBlocks(capture.lines()), expand(manualLines));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    // The packager is started once per item, also for the deleted file, whose error is the
    // packager's own message. The undecodable name is the exception: it fails before a packager
    // starts, so the count equals the completed files.
    QCOMPARE(packagerRuns(record()), Fault(fault) == Fault::nameNotUtf8 ? completed : int(state.files().size()));
    QCOMPARE(pwned(m_dir->path()), QStringList{});
}

void TestFileFaults::faultInWatchPasses()
{
    QFETCH(int, fault);
    QFETCH(QStringList, autoItems);
    QFETCH(QStringList, autoLines);
    QFETCH(int, records);
    QString skip;
    if (!makeTree(Fault(fault), &skip))
        QSKIP(qPrintable(skip));

    // The service is started once for the class, so profiles created by earlier rows are still
    // counted; only the difference belongs to this row.
    const qsizetype profilesBefore = m_double->createdProfiles().size();
    AutoEncryptionState state(m_user, openProcessLog(dbPath()));
    state.prepareDatabase();
    aimAtRow(state);
    runPass(state); // first sighting, folder provisioned
    const QList<QStringList> mapping = sqlRows(dbPath(), "SELECT license_id FROM Folder_License_Map");
    QCOMPARE(mapping.size(), 1);
    // The automatic mode creates a profile for the folder, so the id needed for decryption is read
    // from the database and is not the fixed 7.
    const QString license = mapping[0][0];

    if (Fault(fault) == Fault::growingWhileWatched) {
        // Still being written at the second look: not admitted.
        QVERIFY(writeFile(product() + "/growing.mp4", "part 1, part 2"));
        // The first pass saw 6 bytes and this one sees 14, so the file is not admitted yet. The
        // next pass finds it unchanged and encrypts it.
        runPass(state);
        QVERIFY(state.files().isEmpty());
        QCOMPARE(packagerRuns(record()), 0);
    }

    // Starts after the earlier passes, so that their lines stay out of the comparison.
    DiagnosticCapture capture;
    if (Fault(fault) == Fault::deletedBeforeEncryption) {
        // The first file runs until the second one has gone.
        PackagerHold hold(m_dir->filePath("hold"));
        QVERIFY(hold.isHeld());
        QSignalSpy started(&state, &AutoEncryptionState::currentProcessingFileIdChanged);
        QSignalSpy finished(&state, &AutoEncryptionState::passFinished);
        // runPass() is used for whole passes; here the test has to step in halfway, so it starts
        // the pass itself and waits for the signals.
        state.startWatchPass();
        QVERIFY(started.wait(kWaitMs));
        const int running = state.indexOf(started.first().first().toUuid());
        QVERIFY(running >= 0);
        const QString root = watched() + u'/';
        m_first = state.files().at(running).inputPath.mid(root.size());
        m_second = state.files().at(1 - running).inputPath.mid(root.size());
        QVERIFY(QFile::remove(root + m_second));
        // Released by hand, unlike in the manual test, because the end of the pass is awaited
        // while the hold is still in scope.
        QVERIFY(hold.release());
        QVERIFY(finished.wait(kWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kWaitMs);
        // This branch does not go through runPass(), so the clock is moved on by hand ahead of the
        // later passes.
        m_clock->advance(2s);
    } else {
        runPass(state);
    }

    QStringList expectedItems = expand(autoItems);
    expectedItems.sort();
    QCOMPARE(itemsOf(state.files(), watched()), expectedItems);
    const QString mismatch = compareLinesAnyOrder(capture.lines(), expand(autoLines));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    for (const FileItem &item : state.files()) {
        if (item.status != FileStatus::completed)
            continue;
        const QString relative = item.inputPath.mid(watched().size() + 1);
        QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor(license), item.outputPath),
                 std::optional<QByteArray>(Fault(fault) == Fault::growingWhileWatched ? QByteArray("part 1, part 2")
                                                                                      : contentOf(relative)));
    }
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details"),
             QList<QStringList>{{QString::number(records)}});
    // Remembered as the baseline for the later passes.
    const int runs = packagerRuns(record());

    // Later passes: what was encrypted is never encrypted again; what could
    // not be admitted still is not; a zero-byte file that gets its content is
    // taken up.
    if (Fault(fault) == Fault::zeroByteFile)
        QVERIFY(writeFile(product() + "/empty.mp4", "filled later"));
    capture.clear();
    // Two passes, because a file is admitted only after being seen unchanged: the first meets the
    // filled file with its new content, the second encrypts it.
    runPass(state);
    runPass(state);
    if (Fault(fault) == Fault::zeroByteFile) {
        QCOMPARE(itemsOf(state.files(), watched()), (QStringList{"12_A/a.mp4 completed", "12_A/empty.mp4 completed"}));
        QCOMPARE(packagerRuns(record()), runs + 1);
        // The checks below expect nothing new, whereas this row has just gained an item and a
        // packager run.
        return;
    }
    QCOMPARE(itemsOf(state.files(), watched()), expectedItems);
    QCOMPARE(packagerRuns(record()), runs);
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details"),
             QList<QStringList>{{QString::number(records)}});
    // The folder was provisioned once, in the first pass; the later passes must reuse that
    // profile.
    QCOMPARE(m_double->createdProfiles().size() - profilesBefore, 1);
    QCOMPARE(pwned(m_dir->path()), QStringList{});
}

// Runs the real program as a process of its own and judges it by exit status, output and files, as
// there is no state object to look into.
void TestFileFaults::faultInCommandLine()
{
    QFETCH(int, fault);
    QFETCH(QStringList, manualLines);
    QFETCH(int, cliExit);
    QFETCH(QString, cliSummary);
    if (Fault(fault) == Fault::growingWhileWatched)
        QSKIP("a manual batch encrypts a file as it is when its turn comes; growth is a watch matter");
    if (Fault(fault) == Fault::deletedBeforeEncryption)
        QSKIP("the moment between listing and encryption is reached in-process above");
    QString skip;
    if (!makeTree(Fault(fault), &skip))
        QSKIP(qPrintable(skip));

    const CliRun run =
        runCli({"encrypt", "--profile", "7", "--input", watched(), "--output", output(), "--email", m_account.email},
               cliEnvironment(home(), m_account.authString));
    QCOMPARE(run.exitCode, cliExit);
    // Guards the next line: last() must not be called on an empty list.
    QVERIFY(!run.err.isEmpty());
    // The summary is the last line on standard error. The elapsed time varies from run to run, so
    // it is replaced by a mark before comparing.
    QCOMPARE(elapsedMarked(run.err.last()), cliSummary + kElapsedMark);
    if (Fault(fault) != Fault::shellTextInNames) { // a line break in a name splits its lines
        const QString mismatch = compareLinesAnyOrder(
            withoutStartBlocks(run.out),
            asOutputLines(QStringList{"✅ Login successful, return user ID: 1001"} + expand(manualLines)));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    } else {
        // With the lines unusable, the files themselves are the evidence: each name must have a
        // copy that decrypts to its own content.
        for (const QString &name : kShellNames)
            QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor("7"),
                                        output() + "/7_watched/12_A/" + encryptedFileName(name)),
                     std::optional<QByteArray>(contentOf("12_A/" + name)));
    }
    QCOMPARE(pwned(m_dir->path()), QStringList{});
}

KORVANE_RELIABILITY_MAIN(TestFileFaults)
#include "tst_faults_files.moc"
