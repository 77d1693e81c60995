// What a manual batch does with each file: where its copy goes and under
// which name, and how a failing service, folder or packager ends the file or
// the batch.

#include "FileNaming.h"
#include "ManualBatchFixture.h"
#include "WrappedStandinPackager.h"

#include <QScopeGuard>

#include <cstdio>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace korvane;
using namespace korvane::testing;

namespace {

QStringList recordedProfiles(const QString &recordFile)
{
    QStringList profiles;
    for (const QByteArray &line : readFile(recordFile).split('\n')) {
        // The split leaves an empty piece after a final line break, which must not count as a run.
        // A line with fewer than four fields would add an empty string, since value() returns a
        // default beyond the end.
        if (!line.isEmpty())
            profiles << QString::fromUtf8(QByteArray::fromHex(line.split(' ').value(3)));
    }
    return profiles;
}

} // namespace

// QObject has to stay the first base, because moc takes the first one for the QObject side of the
// class.
class TestManualBatchOutcomes
    : public QObject
    , private ManualBatchFixture
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls initTestCase once, but init before each test function and again before each of
    // its data rows, so setUp runs for every row.
    void initTestCase() { setUpTestCase(); }
    void init() { setUp(); }

    // Qt Test pairs a function with its rows by the suffix _data. The names and types in addColumn
    // must match the QFETCH lines of the partner, or the test aborts when it runs.
    void startIsIgnoredWithoutFoldersOrFiles_data();
    void startIsIgnoredWithoutFoldersOrFiles();
    void emptyProfileIdEndsAtOnce_data();
    void emptyProfileIdEndsAtOnce();
    void batchEncryptsTheTreeIntoTheLayout_data();
    void batchEncryptsTheTreeIntoTheLayout();
    void failedParameterFetchChangesNoItem_data();
    void failedParameterFetchChangesNoItem();
    void unformableServiceAddressEndsTheBatch();
    void profileFolderThatCannotBeMadeEndsTheBatch();
    void failingTargetFolder_data();
    void failingTargetFolder();
    void packagerFailuresFailTheItemAndGoOn_data();
    void packagerFailuresFailTheItemAndGoOn();
    void noResourceFolderStartsNoFurtherFile_data();
    void noResourceFolderStartsNoFurtherFile();
    void untrimmedParameterReachesThePackager();
    void undecodableNameIsFailedWithoutRunningThePackager();
    void anotherPackagerReachesTheBatch_data();
    void anotherPackagerReachesTheBatch();
};

void TestManualBatchOutcomes::startIsIgnoredWithoutFoldersOrFiles_data()
{
    QTest::addColumn<bool>("hasInput");
    QTest::addColumn<bool>("hasOutput");
    QTest::addColumn<bool>("hasFiles");
    QTest::newRow("no input folder") << false << true << true;
    QTest::newRow("no output folder") << true << false << true;
    QTest::newRow("no files") << true << true << false;
}

void TestManualBatchOutcomes::startIsIgnoredWithoutFoldersOrFiles()
{
    QFETCH(bool, hasInput);
    QFETCH(bool, hasOutput);
    QFETCH(bool, hasFiles);
    auto state = makeState(hasFiles ? QStringList{"a.mp4"} : QStringList{"a.txt"});
    if (!hasInput)
        state->setInputDirectory(std::nullopt);
    if (!hasOutput)
        state->setOutputDirectory(std::nullopt);
    StatusRecorder recorder;
    DiagnosticCapture capture;
    state->startEncryption();
    // This is checked before the event loop gets a turn, so the start must have been turned down
    // inside the call itself.
    QVERIFY(!state->isProcessing());
    // Nothing marks a request or a notice that does not come: time for a
    // wrongly started batch to post its status or reach the service.
    QTest::qWait(50);
    QVERIFY(recorder.values.isEmpty());
    QVERIFY(capture.lines().isEmpty());
    QVERIFY(m_double->requests().isEmpty());
}

void TestManualBatchOutcomes::emptyProfileIdEndsAtOnce_data()
{
    QTest::addColumn<bool>("profileSelected");
    QTest::newRow("no profile selected") << false;
    QTest::newRow("profile with an empty id") << true;
}

void TestManualBatchOutcomes::emptyProfileIdEndsAtOnce()
{
    QFETCH(bool, profileSelected);
    auto state = makeState({"a.mp4"}, QString());
    // The two rows differ only here: one has no profile, the other keeps a profile whose id is the
    // empty string. Both must end in the same way.
    if (!profileSelected)
        state->setSelectedLicenseProfile(std::nullopt);
    StatusRecorder recorder;
    DiagnosticCapture capture;
    state->startEncryption();
    QVERIFY(!state->isProcessing());
    // No event loop runs between the start and these checks, so both changes are posted before
    // startEncryption returns. That sets this case apart from an ignored start, which posts
    // nothing.
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    QCOMPARE(recorder.keys.first(), QStringList{"isProcessing"});
    QCOMPARE(capture.lines(), QStringList{"❌ License Profile ID is empty"});
    QCOMPARE(statuses(*state), QList<FileStatus>{FileStatus::pending});
    QVERIFY(m_double->requests().isEmpty());
}

void TestManualBatchOutcomes::batchEncryptsTheTreeIntoTheLayout_data()
{
    // The second column decides only whether the test makes the folder beforehand. In the last row
    // the layout has no profile folder, so the tree begins directly in out.
    QTest::addColumn<bool>("createFolders");
    QTest::addColumn<bool>("profileFolderExists");
    QTest::addColumn<QString>("outputRoot");
    QTest::newRow("profile folder made") << true << false << "out/7_clips";
    QTest::newRow("profile folder reused") << true << true << "out/7_clips";
    QTest::newRow("straight into the output folder") << false << false << "out";
}

void TestManualBatchOutcomes::batchEncryptsTheTreeIntoTheLayout()
{
    QFETCH(bool, createFolders);
    QFETCH(bool, profileFolderExists);
    QFETCH(QString, outputRoot);
    // The names cover nested folders, an upper-case extension, a second dot, quotes, a line break
    // and letters outside ASCII. The one with touch would create a file called CANARY if a shell
    // ever expanded it.
    const QStringList files = {"intro.mp4",
                               "season1/ep1.MP4",
                               "season1/extras/a.b.pdf",
                               "web/page.html",
                               "it's \"quoted\" $(touch CANARY); `touch CANARY`.mp4",
                               "line\nbreak/été 视频.png"};
    auto state = makeState(files);
    state->setCreateFolders(createFolders);
    if (profileFolderExists)
        QVERIFY(writeFile(output() + "/7_clips/already-here.txt", "keep"));
    // A touch started from the file name would write into the current folder, so that is moved to
    // the work folder, where the check for CANARY looks. The guard puts it back even when a
    // failing check returns early.
    const QString previousFolder = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_work->path()));
    auto restore = qScopeGuard([&] { QDir::setCurrent(previousFolder); });

    StatusRecorder recorder;
    DiagnosticCapture capture;
    QSignalSpy rows(state.get(), &ManualEncryptionState::rowChanged);
    startAndWait(*state);

    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    // Six files share one request: the parameter is fetched for the batch, not for each file.
    QCOMPARE(m_double->requests("GetPackagerEncryptedParams").size(), 1);
    const QString packagerParameter = LicenceServiceDouble::encryptedParamFor("7");
    QCOMPARE(state->packagerParameter(), packagerParameter);
    QCOMPARE(state->files().size(), files.size());
    QCOMPARE(rows.size(), 2 * files.size()); // processing, then the outcome
    for (const FileItem &item : state->files()) {
        QCOMPARE(item.status, FileStatus::completed);
        QVERIFY(item.errorMessage.isEmpty());
        // The 1 skips the slash after the input folder. For season1/extras/a.b.pdf the relative
        // folder becomes season1/extras/ with its slash, while intro.mp4 has no folder and must
        // add nothing, or the expected path would hold a double slash.
        const QString relative = item.inputPath.mid(input().size() + 1);
        const QString relativeFolder = relative.contains(u'/') ? relative.section(u'/', 0, -2) + u'/' : QString();
        const QString expected =
            m_work->filePath(outputRoot) + u'/' + relativeFolder + encryptedFileName(item.inputPath);
        QCOMPARE(item.outputPath, expected);
        // The whole way is checked here: the copy must open with the parameter the service handed
        // out and give back the input's bytes. An empty optional never equals a filled one, so a
        // decryption without a result fails too.
        QCOMPARE(decryptWithStandin(packagerParameter, item.outputPath),
                 std::optional<QByteArray>(readFile(item.inputPath)));
        QVERIFY(capture.contains("✅ Encryption completed: " + item.inputPath));
        QVERIFY(capture.contains("Input: " + item.inputPath));
        QVERIFY(capture.contains("Output: " + item.outputPath));
    }
    QCOMPARE(capture.count("Start encrypting:"), files.size());
    QCOMPARE(capture.count("Domain: com"), files.size());
    QCOMPARE(capture.count("Profile: " + packagerParameter), files.size());
    QVERIFY(!QFileInfo::exists(m_work->filePath("CANARY")));
    // In the first and last rows the marker was not written and must be absent; in the row with a
    // reused folder it must have survived the batch.
    QCOMPARE(QFileInfo::exists(output() + "/7_clips/already-here.txt"), profileFolderExists);
}

void TestManualBatchOutcomes::failedParameterFetchChangesNoItem_data()
{
    QTest::addColumn<bool>("garbageBody");
    QTest::addColumn<QString>("resultText");
    QTest::addColumn<std::optional<QString>>("packagerParameter");
    // An optional holding an empty string and an optional holding nothing are separate cases: the
    // parameter is there but blank, or it is not in the reply at all.
    QTest::newRow("empty parameter") << false << "1" << std::optional<QString>(QString());
    QTest::newRow("parameter left out") << false << "1" << std::optional<QString>();
    // The last two rows carry a usable parameter on purpose, so only the result, or only the body,
    // can be what makes the fetch fail.
    QTest::newRow("result not 1") << false << "0" << std::optional<QString>("PARAM");
    QTest::newRow("reply that is not SOAP") << true << "1" << std::optional<QString>("PARAM");
}

void TestManualBatchOutcomes::failedParameterFetchChangesNoItem()
{
    QFETCH(bool, garbageBody);
    QFETCH(QString, resultText);
    QFETCH(std::optional<QString>, packagerParameter);
    auto state = makeState({"a.mp4", "b/c.mp4"});
    ScriptedReply reply;
    if (garbageBody)
        reply.rawBody = QByteArray("\xff\xfe not a SOAP reply");
    reply.resultText = resultText;
    reply.encryptedParam = packagerParameter;
    m_double->scriptNextReply("GetPackagerEncryptedParams", reply);
    StatusRecorder recorder;
    DiagnosticCapture capture;
    QSignalSpy rows(state.get(), &ManualEncryptionState::rowChanged);
    startAndWait(*state);
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    QCOMPARE(capture.lines().last(), QStringLiteral("❌ GetPackagerEncryptedParams failed"));
    // The fetch comes before any work on the items, so its failure must not touch a single row,
    // not even for a moment.
    QCOMPARE(rows.size(), 0);
    QCOMPARE(statuses(*state), (QList<FileStatus>{FileStatus::pending, FileStatus::pending}));
    QVERIFY(state->packagerParameter().isEmpty());
    // An empty output folder also shows that the profile folder is not made until the parameter
    // has arrived.
    QVERIFY(QDir(output()).isEmpty());
    QCOMPARE(recordedRunCount(record()), 0);
}

void TestManualBatchOutcomes::unformableServiceAddressEndsTheBatch()
{
    auto state = makeState({"a.mp4"});
    // The host is changed after the state was built, so the test relies on the address being
    // formed when the batch runs. Blanks and a slash keep the text from being a host name.
    ScopedEnvironment host("KORVANE_INTERNATIONAL_HOST", "not a host/");
    StatusRecorder recorder;
    DiagnosticCapture capture;
    startAndWait(*state);
    // Two lines are expected in this order: the address error first, then the general failure of
    // the fetch that it caused. The double sees no request, since there was no address to send one
    // to.
    QCOMPARE(capture.lines(), (QStringList{"❌ URL错误", "❌ GetPackagerEncryptedParams failed"}));
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    QCOMPARE(statuses(*state), QList<FileStatus>{FileStatus::pending});
    QVERIFY(m_double->requests().isEmpty());
}

void TestManualBatchOutcomes::profileFolderThatCannotBeMadeEndsTheBatch()
{
    auto state = makeState({"a.mp4"});
    // The output "folder" is a plain file, so nothing can be made inside it.
    QVERIFY(writeFile(m_work->filePath("plain-file"), "x"));
    state->setOutputDirectory(m_work->filePath("plain-file"));
    StatusRecorder recorder;
    DiagnosticCapture capture;
    startAndWait(*state);
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    const QString prefix = QStringLiteral("❌ Failed to create output subfolder: ");
    // The size check asks for a reason behind the prefix, so a bare prefix does not pass.
    QVERIFY2(capture.lines().last().startsWith(prefix) && capture.lines().last().size() > prefix.size(),
             qPrintable(capture.lines().last()));
    // The item stays pending because the batch stops before it reaches any file. A blocked folder
    // of a single item, tested next, fails that item and lets the others run.
    QCOMPARE(statuses(*state), QList<FileStatus>{FileStatus::pending});
    QCOMPARE(recordedRunCount(record()), 0);
}

void TestManualBatchOutcomes::failingTargetFolder_data()
{
    QTest::addColumn<int>("blockedIndex");
    // The blocked item is tried in the middle, where work must continue after it, and at the end,
    // where the batch has to finish on an item that starts no packager.
    QTest::newRow("in the middle") << 1;
    QTest::newRow("at the end") << 2;
}

void TestManualBatchOutcomes::failingTargetFolder()
{
    QFETCH(int, blockedIndex);
    auto state = makeState({"a/1.mp4", "b/2.mp4", "c/3.mp4"});
    // Without a profile folder the item folders lie directly in the output folder, so the blocking
    // file can be put there by name.
    state->setCreateFolders(false);
    // A plain file where the item's target folder must go.
    const QString blocked = state->files().at(blockedIndex).inputPath.section(u'/', -2, -2);
    QVERIFY(writeFile(output() + u'/' + blocked, "in the way"));
    StatusRecorder recorder;
    DiagnosticCapture capture;
    QList<FileStatus> atEnd;
    // The statuses are copied at the moment processing ends. Reading them only after the wait
    // would hide an item that got its outcome later than that signal.
    connect(state.get(), &ManualEncryptionState::processingChanged, this, [&](bool on) {
        if (!on)
            atEnd = statuses(*state);
    });
    startAndWait(*state);

    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    QList<FileStatus> expected(3, FileStatus::completed);
    expected[blockedIndex] = FileStatus::failed;
    QCOMPARE(statuses(*state), expected);
    QCOMPARE(atEnd, expected); // processing ended only after the last item
    const QString message = state->files().at(blockedIndex).errorMessage;
    // The prefix is 28 characters long, so a longer message must also name a cause.
    QVERIFY2(message.startsWith("Failed to create directory: ") && message.size() > 28, qPrintable(message));
    QVERIFY(!capture.lines().join('\n').contains(message)); // nothing written for it
    QCOMPARE(recordedRunCount(record()), 2);
}

void TestManualBatchOutcomes::packagerFailuresFailTheItemAndGoOn_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("errorMessage"); // empty: any non-empty text
    QTest::addColumn<QString>("diagnostic");
    QTest::newRow("exit 3 with a message")
        << QByteArray("KORVANE_STANDIN_MESSAGE") << QByteArray("no licence") << "no licence"
        << "❌ Encryption failed: no licence";
    // This row and the next give no usable packager text, so the item must fall back to the fixed
    // words Encryption failed.
    QTest::newRow("exit 1 without output") << QByteArray() << QByteArray() << "Encryption failed"
                                           << "❌ Encryption failed: ";
    QTest::newRow("output not valid UTF-8")
        << QByteArray("KORVANE_STANDIN_INVALID_UTF8") << QByteArray("1") << "Encryption failed"
        << "❌ Encryption failed: ";
    // The value stays empty because the folder is a temporary one that exists only while the test
    // runs; the test puts in its path.
    QTest::newRow("executable missing") << QByteArray("KORVANE_RESOURCE_DIR") << QByteArray() << QString() << QString();
}

void TestManualBatchOutcomes::packagerFailuresFailTheItemAndGoOn()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QString, errorMessage);
    QFETCH(QString, diagnostic);
    auto state = makeState({"a.mp4", "b.mp4", "c.mp4"});
    QTemporaryDir emptyResources;
    // The number of overrides depends on the row, and each must last until the batch has ended.
    // The vector keeps them alive beyond the if blocks that create them.
    std::vector<std::unique_ptr<ScopedEnvironment>> environment;
    // Here the resource folder exists but is empty, so each file fails by itself and the batch
    // goes on to the next. A folder that is missing altogether stops the batch, as
    // noResourceFolderStartsNoFurtherFile checks.
    if (variable == "KORVANE_RESOURCE_DIR") {
        environment.push_back(
            std::make_unique<ScopedEnvironment>(variable.constData(), QFile::encodeName(emptyResources.path())));
    } else {
        // The message row exits with 3 and the others with 1. The UTF-8 row therefore sets two
        // variables, the exit status and its own switch, while the row without a variable sets
        // only the status.
        environment.push_back(std::make_unique<ScopedEnvironment>("KORVANE_STANDIN_EXIT",
                                                                  variable == "KORVANE_STANDIN_MESSAGE" ? "3" : "1"));
        if (!variable.isEmpty())
            environment.push_back(std::make_unique<ScopedEnvironment>(variable.constData(), value));
    }
    StatusRecorder recorder;
    DiagnosticCapture capture;
    startAndWait(*state);
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    QCOMPARE(statuses(*state), QList<FileStatus>(3, FileStatus::failed));
    for (const FileItem &item : state->files()) {
        QVERIFY(item.outputPath.isEmpty());
        // Where the exact wording is left open, the item and the diagnostic must still carry the
        // same text.
        if (errorMessage.isEmpty()) {
            QVERIFY(!item.errorMessage.isEmpty());
            QVERIFY(capture.contains("❌ Encryption failed: " + item.errorMessage));
        } else {
            QCOMPARE(item.errorMessage, errorMessage);
        }
    }
    if (!diagnostic.isEmpty())
        QCOMPARE(capture.count(diagnostic), 3);
}

void TestManualBatchOutcomes::noResourceFolderStartsNoFurtherFile_data()
{
    QTest::addColumn<int>("jobs");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("three at once") << 3;
}

// The batch fills its packagers before it waits for the first outcome: those
// handed over fail as well, none after them is started.
void TestManualBatchOutcomes::noResourceFolderStartsNoFurtherFile()
{
    QFETCH(int, jobs);
    // Five files are more than the largest number of jobs, so at least two are left to show that
    // nothing further was started.
    auto state = makeState({"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4"});
    state->setJobs(jobs);
    ScopedEnvironment resources("KORVANE_RESOURCE_DIR", QFile::encodeName(m_work->filePath("no-such-folder")));
    StatusRecorder recorder;
    startAndWait(*state);
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    // With three jobs the expected list is failed, failed, failed, pending, pending; with one job
    // it is one failed and four pending.
    QCOMPARE(statuses(*state),
             QList<FileStatus>(jobs, FileStatus::failed) + QList<FileStatus>(5 - jobs, FileStatus::pending));
    for (int i = 0; i < jobs; ++i)
        QCOMPARE(state->files().at(i).errorMessage, QStringLiteral("Unable to find mp4encrypt executable"));
}

void TestManualBatchOutcomes::untrimmedParameterReachesThePackager()
{
    auto state = makeState({"a.mp4"});
    // The blanks in front and the line break behind are part of the parameter. Trimming it
    // anywhere on the way would break one of the three checks below: the state's value, the
    // packager's argument or the decryption.
    const QString packagerParameter = QStringLiteral("  PARAM-with-line-break\n");
    ScriptedReply reply;
    reply.resultText = "1";
    reply.encryptedParam = packagerParameter;
    m_double->scriptNextReply("GetPackagerEncryptedParams", reply);
    startAndWait(*state);
    QCOMPARE(statuses(*state), QList<FileStatus>{FileStatus::completed});
    QCOMPARE(state->packagerParameter(), packagerParameter);
    QCOMPARE(recordedProfiles(record()), QStringList{packagerParameter});
    QCOMPARE(decryptWithStandin(packagerParameter, state->files().first().outputPath),
             std::optional<QByteArray>("content of a.mp4"));
}

void TestManualBatchOutcomes::undecodableNameIsFailedWithoutRunningThePackager()
{
    auto state = makeState({"good.mp4"});
    // The byte 0xFF never occurs in UTF-8, so a QString cannot carry this path unchanged. The
    // folder and its file are therefore made with byte paths and plain system calls.
    const QByteArray badFolder = QFile::encodeName(input()) + "/dir\xff";
    QVERIFY(::mkdir(badFolder.constData(), 0755) == 0);
    // Qt cannot remove names that are not valid UTF-8; the test does.
    auto cleanUp = qScopeGuard([&] {
        ::unlink((badFolder + "/inside.mp4").constData());
        ::rmdir(badFolder.constData());
    });
    // The guard is already in place here, so a failed fopen still removes the folder. It deletes
    // the file first because rmdir takes only empty folders.
    FILE *file = std::fopen((badFolder + "/inside.mp4").constData(), "wb");
    QVERIFY(file);
    std::fputs("x", file);
    std::fclose(file);
    // The folder was added after makeState, so the list has to be read again before it can hold
    // both files.
    state->loadFiles();
    QCOMPARE(state->files().size(), 2);
    state->setCreateFolders(false);
    startAndWait(*state);
    int failed = 0;
    for (const FileItem &item : state->files()) {
        // Only the folder's name is undecodable. The file's own name is plain, so it can still
        // pick out the item.
        if (item.name == u"inside.mp4") {
            ++failed;
            QCOMPARE(item.status, FileStatus::failed);
            QCOMPARE(item.errorMessage, kUndecodableNameMessage);
        } else {
            QCOMPARE(item.status, FileStatus::completed);
        }
    }
    QCOMPARE(failed, 1);
    // The single run belongs to good.mp4; the other item is failed before a packager is started
    // for it.
    QCOMPARE(recordedRunCount(record()), 1);
    // No folder with a replacement character was made in the output.
    QCOMPARE(QDir(output()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"good_P.mp4"});
}

void TestManualBatchOutcomes::anotherPackagerReachesTheBatch_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QByteArray>("fault"); // a switch of the stand-in, or none
    QTest::addColumn<QList<FileStatus>>("expected");
    QTest::addColumn<QString>("errorMessage");
    QTest::addColumn<QString>("diagnostic"); // for each failed file, {output}: its output path
    const FileStatus completed = FileStatus::completed;
    const FileStatus failed = FileStatus::failed;
    const FileStatus pending = FileStatus::pending;
    QTest::newRow("copies written") << true << QByteArray() << QList<FileStatus>(4, completed) << QString()
                                    << QString();
    // Two at once: those two fail in its words, none after them starts.
    QTest::newRow("its program missing") << false << QByteArray() << QList<FileStatus>{failed, failed, pending, pending}
                                         << QString::fromLatin1(WrappedStandinPackager::kNotFound) << QString();
    // Status 0 alone is not a success: without a copy every file must fail. Unlike a missing
    // program, this does not stop the batch, so all four are tried.
    QTest::newRow("status 0 without a copy")
        << true << QByteArray("KORVANE_STANDIN_SKIP_OUTPUT") << QList<FileStatus>(4, failed)
        << QString::fromLatin1(WrappedStandinPackager::kNoOutput)
        << "❌ Encryption failed: " + QString::fromLatin1(WrappedStandinPackager::kNoOutput) + ": {output}";
}

// A packager other than mp4encrypt, given to the state: the batch runs its
// program with its command line, and its outcomes reach the rows.
void TestManualBatchOutcomes::anotherPackagerReachesTheBatch()
{
    QFETCH(bool, installed);
    QFETCH(QByteArray, fault);
    QFETCH(QList<FileStatus>, expected);
    QFETCH(QString, errorMessage);
    QFETCH(QString, diagnostic);
    // Declared before the packager and the state, the folder is removed after both are gone.
    QTemporaryDir programs;
    const auto packager = std::make_shared<const WrappedStandinPackager>(programs.path());
    if (installed)
        QVERIFY(packager->install());
    auto state = makeState({"a.mp4", "b.mp4", "c/d.mp4", "e.mp4"}, "7", packager);
    // Two jobs match the row with the missing program, which expects two failed and two pending
    // items. Changing the number means changing that row.
    state->setJobs(2);
    // The optional lets the switch be set inside a condition and still last until the end of the
    // test.
    std::optional<ScopedEnvironment> faultSwitch;
    if (!fault.isEmpty())
        faultSwitch.emplace(fault.constData(), "1");
    DiagnosticCapture capture;
    startAndWait(*state);

    QCOMPARE(statuses(*state), expected);
    const QString packagerParameter = LicenceServiceDouble::encryptedParamFor("7");
    for (const FileItem &item : state->files()) {
        if (item.status == FileStatus::completed) {
            QCOMPARE(decryptWithStandin(packagerParameter, item.outputPath),
                     std::optional<QByteArray>(readFile(item.inputPath)));
            QVERIFY(capture.contains("✅ Encryption completed: " + item.inputPath));
        } else if (item.status == FileStatus::failed) {
            QCOMPARE(item.errorMessage, errorMessage);
        }
    }
    if (!diagnostic.isEmpty()) {
        // The diagnostic must name the final path of each copy, such as a_P.mp4 under 7_clips. The
        // template is copied first because replace changes the string it is called on.
        for (const char *name : {"a_P.mp4", "b_P.mp4", "c/d_P.mp4", "e_P.mp4"})
            QVERIFY(capture.contains(QString(diagnostic).replace("{output}", output() + "/7_clips/" + name)));
    }
    // The stand-in ran once for each file the batch started, behind the
    // wrapper, with mp4encrypt's profile argument.
    QCOMPARE(recordedProfiles(record()), QStringList(installed ? 4 : 0, packagerParameter));
}

// The guiless main sets up a QCoreApplication, enough for the event loop the batches need and with
// no display. The moc file is included below because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestManualBatchOutcomes)
#include "tst_manualbatchoutcomes.moc"
