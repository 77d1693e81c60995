#include "Diagnostics.h"
#include "FileNaming.h"
#include "LicenceServiceDouble.h"
#include "Localization.h"
#include "ManualEncryptionState.h"
#include "NotificationCenter.h"
#include "UserPrompt.h"
#include "WrappedStandinPackager.h"
#include "tst_manual_support.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvane;
using namespace korvane::testing;

namespace {

// Upper limit in milliseconds for each wait on a batch. The waits return as soon as their
// condition holds, so a passing test does not take this long.
constexpr int kWaitMs = 60000;

// Answers the cancel dialogue the way a test tells it to and remembers what
// it was shown.
class ScriptedPrompt : public UserPrompt
{
public:
    explicit ScriptedPrompt(bool confirm)
        : m_confirm(confirm)
    {
    }
    bool askToConfirm(const QString &title, const QString &message, const QString &confirmText,
                      const QString &cancelText) override
    {
        // The order title, message, confirm, cancel is what confirmedCancelStopsBeforeTheNextFile
        // compares against.
        asked << QStringList{title, message, confirmText, cancelText};
        return m_confirm;
    }
    void inform(const QString &title, const QString &message, const QString &okText) override
    {
        informed << QStringList{title, message, okText};
    }
    QList<QStringList> asked;
    QList<QStringList> informed;

private:
    bool m_confirm;
};

// Every ProcessingStatusChanged value posted while it lives.
class StatusRecorder : public QObject
{
public:
    StatusRecorder()
    {
        // Both lists grow by one in the same call, so the same index in keys and values belongs to
        // the same notice.
        NotificationCenter::instance().addObserver(kProcessingStatusChanged, this, [this](const QVariantMap &info) {
            keys << info.keys();
            values << info.value(QStringLiteral("isProcessing")).toBool();
        });
    }
    QList<bool> values;
    QList<QStringList> keys;
};

// A copy in list order. Tests take one inside a signal handler and compare it later, when the
// state has moved on.
QList<FileStatus> statuses(const ManualEncryptionState &state)
{
    QList<FileStatus> out;
    for (const FileItem &item : state.files())
        out << item.status;
    return out;
}

int recordedRunCount(const QString &recordFile)
{
    return int(readFile(recordFile).count('\n'));
}

// Reads the profile argument of each run from the fourth space-separated field of its line. The
// field is in hex, so a parameter that itself holds spaces or a line break cannot break up the
// record.
QStringList recordedProfiles(const QString &recordFile)
{
    QStringList profiles;
    for (const QByteArray &line : readFile(recordFile).split('\n')) {
        // The text after the last line break is empty and is no run.
        if (!line.isEmpty())
            profiles << QString::fromUtf8(QByteArray::fromHex(line.split(' ').value(3)));
    }
    return profiles;
}

} // namespace

// One licence-service double serves all tests, while the scratch folder and the record file are
// new for each. Tests change the environment through ScopedEnvironment objects, so how long such
// an object lives decides which batches see the setting.
class TestManualBatch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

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
    void confirmedCancelStopsBeforeTheNextFile();
    void declinedCancelChangesNothing();
    void closeActionStopsWithoutTouchingItems();
    void severalJobsRunAtOnceAndStartInListOrder_data();
    void severalJobsRunAtOnceAndStartInListOrder();
    void cancelLetsEveryRunningFileFinish_data();
    void cancelLetsEveryRunningFileFinish();
    void secondBatchEncryptsCompletedFilesAgain();
    void reloadDuringABatchSkipsRemovedItems();
    void cancelledWorkerNeverResumesAfterANewStart();
    void undecodableNameIsFailedWithoutRunningThePackager();
    void destroyingTheStateDuringABatchWaitsForThePackager();
    void retryFailedRunsOnlyTheFailedRowsAsBefore();
    void retryFailedIsRefused_data();
    void retryFailedIsRefused();
    void encryptAgainRunsOneRowWhileIdle();
    void anotherPackagerReachesTheBatch_data();
    void anotherPackagerReachesTheBatch();
    void closeWaitIsReadyOnceTheLastRunningFileIsBack();

private:
    // Runs `start` (which must start a batch) and waits for the batch's end;
    // its summary.
    BatchSummary runAndWait(ManualEncryptionState &state, const std::function<bool()> &start);
    // Creates the files (relative paths) below a fresh input folder and
    // returns a state with folders, profile and the loaded list.
    std::unique_ptr<ManualEncryptionState> makeState(const QStringList &files, const QString &profileId = "7",
                                                     std::shared_ptr<const Packager> packager = defaultPackager());
    void startAndWait(ManualEncryptionState &state);
    QString input() const { return m_work->filePath("clips"); }
    QString output() const { return m_work->filePath("out"); }
    QString record() const { return m_work->filePath("record"); }

    // Started once in initTestCase. init clears its scripted replies and its request log, so
    // request counts start from zero in each test.
    std::unique_ptr<LicenceServiceDouble> m_double;
    // Replaced in init, which also removes the folder of the test before. The paths from input(),
    // output() and record() all lie below it.
    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<ScopedEnvironment> m_record;
    User m_user;
};

void TestManualBatch::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    DoubleAccount account;
    // Profile 7 is the default in makeState. Profile 12 serves as the later choice that a retry
    // must not pick up.
    account.profiles = {{"7", "Basic"}, {"12", "Premium"}};
    m_user = User{account.email, account.authString, false, account.accountId};
    m_double = std::make_unique<LicenceServiceDouble>(account);
    QString error;
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    m_double->applyToEnvironment();
}

void TestManualBatch::init()
{
    m_double->clearScripts();
    m_double->clearRequests();
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(m_work->isValid());
    // Only the output folder is made here. The input folder comes from makeState, together with
    // its files.
    QVERIFY(QDir().mkpath(output()));
    // The old object has to go first. With a plain assignment the new one would be constructed
    // while the old one still lived, and the destructor of the old one would run last, after the
    // variable was set.
    m_record.reset();
    m_record = std::make_unique<ScopedEnvironment>("KORVANE_STANDIN_RECORD", QFile::encodeName(record()));
}

// Each file holds "content of " and its own relative path, so a decrypted copy shows which input
// it came from. The input folder is named clips, which is where the 7_clips in the expected output
// paths comes from. Files of a type the scan refuses are written but do not appear in the list.
std::unique_ptr<ManualEncryptionState> TestManualBatch::makeState(const QStringList &files, const QString &profileId,
                                                                  std::shared_ptr<const Packager> packager)
{
    QDir().mkpath(input());
    for (const QString &file : files)
        writeFile(input() + u'/' + file, "content of " + file.toUtf8());
    auto state = std::make_unique<ManualEncryptionState>(m_user, std::move(packager));
    state->setInputDirectory(input());
    state->setOutputDirectory(output());
    state->setSelectedLicenseProfile(LicenseProfile{profileId, "Basic"});
    // Comes after the files are written and the input folder is set, since the list is read from
    // disk at this moment. Files added later need another loadFiles.
    state->loadFiles();
    return state;
}

// Runs a batch that is not cancelled to its end and checks its summary against the rows. It may
// also be called where no batch can start, and then expects no end signal. A failed check returns
// from this helper only, so the calling test carries on with its next statement.
void TestManualBatch::startAndWait(ManualEncryptionState &state)
{
    QSignalSpy ended(&state, &ManualEncryptionState::batchFinished);
    // Worked out before the start, because a handler in the test may reload the list while the
    // batch runs.
    const bool starts = state.inputDirectory() && state.outputDirectory() && !state.files().isEmpty();
    // Ids and not row numbers: a reload makes new items, so the same row may hold another item by
    // the end.
    QList<QUuid> batchIds;
    for (const FileItem &item : state.files())
        batchIds << item.id;
    state.startEncryption();
    // Both conditions are needed. After a cancel on the screen isProcessing is already false while
    // a packager still runs.
    QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing() && !state.hasRunningWorker(), kWaitMs);
    // However it went, a batch that started ends once, and its summary counts
    // its files as they stand at its end (one a reload removed as not done).
    QCOMPARE(ended.size(), starts ? 1 : 0);
    if (!starts)
        return;
    const auto summary = ended.first().first().value<BatchSummary>();
    QList<FileStatus> now;
    for (const QUuid &id : std::as_const(batchIds)) {
        // A negative index means that a reload removed the item. If all three files of a batch are
        // replaced, the summary has to read total 3, completed 0, failed 0, not started 3.
        const int index = state.indexOf(id);
        now << (index < 0 ? FileStatus::pending : state.files().at(index).status);
    }
    QCOMPARE(summary.total, int(batchIds.size()));
    QCOMPARE(summary.completed, int(now.count(FileStatus::completed)));
    QCOMPARE(summary.failed, int(now.count(FileStatus::failed)));
    // The three counts have to add up to the total, so a file is counted once and none is lost.
    QCOMPARE(summary.notStarted, summary.total - summary.completed - summary.failed);
    QVERIFY(!summary.cancelled);
}

// Each row takes away one of the three things a start needs and leaves the other two in place.
void TestManualBatch::startIsIgnoredWithoutFoldersOrFiles_data()
{
    QTest::addColumn<bool>("hasInput");
    QTest::addColumn<bool>("hasOutput");
    QTest::addColumn<bool>("hasFiles");
    QTest::newRow("no input folder") << false << true << true;
    QTest::newRow("no output folder") << true << false << true;
    QTest::newRow("no files") << true << true << false;
}

void TestManualBatch::startIsIgnoredWithoutFoldersOrFiles()
{
    QFETCH(bool, hasInput);
    QFETCH(bool, hasOutput);
    QFETCH(bool, hasFiles);
    // A text file is not an accepted type, so the input folder exists and has content while the
    // list stays empty.
    auto state = makeState(hasFiles ? QStringList{"a.mp4"} : QStringList{"a.txt"});
    if (!hasInput)
        state->setInputDirectory(std::nullopt);
    if (!hasOutput)
        state->setOutputDirectory(std::nullopt);
    StatusRecorder recorder;
    DiagnosticCapture capture;
    state->startEncryption();
    QVERIFY(!state->isProcessing());
    // Nothing marks a request or a notice that does not come: time for a
    // wrongly started batch to post its status or reach the service.
    QTest::qWait(50);
    QVERIFY(recorder.values.isEmpty());
    QVERIFY(capture.lines().isEmpty());
    QVERIFY(m_double->requests().isEmpty());
}

void TestManualBatch::emptyProfileIdEndsAtOnce_data()
{
    QTest::addColumn<bool>("profileSelected");
    QTest::newRow("no profile selected") << false;
    QTest::newRow("profile with an empty id") << true;
}

void TestManualBatch::emptyProfileIdEndsAtOnce()
{
    // Two ways to have no profile id: a selected profile whose id is empty, and no selected
    // profile at all. Both must end alike.
    QFETCH(bool, profileSelected);
    auto state = makeState({"a.mp4"}, QString());
    if (!profileSelected)
        state->setSelectedLicenseProfile(std::nullopt);
    StatusRecorder recorder;
    DiagnosticCapture capture;
    state->startEncryption();
    QVERIFY(!state->isProcessing());
    // Checked without any wait: both notices are posted before startEncryption returns. Unlike a
    // start without folders or files, this one does announce a batch and then its end.
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    QCOMPARE(recorder.keys.first(), QStringList{"isProcessing"});
    QCOMPARE(capture.lines(), QStringList{"❌ License Profile ID is empty"});
    QCOMPARE(statuses(*state), QList<FileStatus>{FileStatus::pending});
    QVERIFY(m_double->requests().isEmpty());
}

// The output root is the profile id, an underscore and the name of the input folder, here 7_clips,
// or the output folder itself when createFolders is off.
void TestManualBatch::batchEncryptsTheTreeIntoTheLayout_data()
{
    QTest::addColumn<bool>("createFolders");
    QTest::addColumn<bool>("profileFolderExists");
    QTest::addColumn<QString>("outputRoot");
    QTest::newRow("profile folder made") << true << false << "out/7_clips";
    QTest::newRow("profile folder reused") << true << true << "out/7_clips";
    QTest::newRow("straight into the output folder") << false << false << "out";
}

void TestManualBatch::batchEncryptsTheTreeIntoTheLayout()
{
    QFETCH(bool, createFolders);
    QFETCH(bool, profileFolderExists);
    QFETCH(QString, outputRoot);
    // The names cover an upper-case extension, a dot inside the base name, nested folders, text
    // outside ASCII and a line break. The one with quotes, $( ) and backquotes would run touch if
    // the command line ever passed through a shell.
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
    const QString previousFolder = QDir::currentPath();
    // A shell command in a file name would create CANARY in the current folder. Making the work
    // folder current puts it where the check at the end looks.
    QVERIFY(QDir::setCurrent(m_work->path()));
    // A guard and not a plain call at the end, since a failing check returns early and the later
    // tests need the former folder back.
    auto restore = qScopeGuard([&] { QDir::setCurrent(previousFolder); });

    StatusRecorder recorder;
    DiagnosticCapture capture;
    QSignalSpy rows(state.get(), &ManualEncryptionState::rowChanged);
    startAndWait(*state);

    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    QCOMPARE(m_double->requests("GetPackagerEncryptedParams").size(), 1);
    const QString packagerParameter = LicenceServiceDouble::encryptedParamFor("7");
    QCOMPARE(state->packagerParameter(), packagerParameter);
    QCOMPARE(state->files().size(), files.size());
    // Six files give twelve signals.
    QCOMPARE(rows.size(), 2 * files.size()); // processing, then the outcome
    for (const FileItem &item : state->files()) {
        QCOMPARE(item.status, FileStatus::completed);
        QVERIFY(item.errorMessage.isEmpty());
        // Takes the input folder and its slash off the front. For season1/extras/a.b.pdf the
        // folder part is then season1/extras/, and for intro.mp4 it is empty.
        const QString relative = item.inputPath.mid(input().size() + 1);
        const QString relativeFolder = relative.contains(u'/') ? relative.section(u'/', 0, -2) + u'/' : QString();
        const QString expected =
            m_work->filePath(outputRoot) + u'/' + relativeFolder + encryptedFileName(item.inputPath);
        QCOMPARE(item.outputPath, expected);
        // The round trip shows that the copy was made from this very input and with the parameter
        // the service gave for profile 7.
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
    // An existing profile folder is used as it is: the file placed there before the batch is still
    // present afterwards.
    QCOMPARE(QFileInfo::exists(output() + "/7_clips/already-here.txt"), profileFolderExists);
}

// An empty parameter and one that is left out are separate rows, as an empty string and no value.
// The row with result 0 carries a usable parameter, so there the result alone has to make the
// fetch fail.
void TestManualBatch::failedParameterFetchChangesNoItem_data()
{
    QTest::addColumn<bool>("garbageBody");
    QTest::addColumn<QString>("resultText");
    QTest::addColumn<std::optional<QString>>("packagerParameter");
    QTest::newRow("empty parameter") << false << "1" << std::optional<QString>(QString());
    QTest::newRow("parameter left out") << false << "1" << std::optional<QString>();
    QTest::newRow("result not 1") << false << "0" << std::optional<QString>("PARAM");
    QTest::newRow("reply that is not SOAP") << true << "1" << std::optional<QString>("PARAM");
}

void TestManualBatch::failedParameterFetchChangesNoItem()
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
    // Set after makeState and before the start, so the scripted reply answers the one parameter
    // request of this batch.
    m_double->scriptNextReply("GetPackagerEncryptedParams", reply);
    StatusRecorder recorder;
    DiagnosticCapture capture;
    QSignalSpy rows(state.get(), &ManualEncryptionState::rowChanged);
    startAndWait(*state);
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    // Only the last line is fixed, as the cause may be written before it.
    QCOMPARE(capture.lines().last(), QStringLiteral("❌ GetPackagerEncryptedParams failed"));
    QCOMPARE(rows.size(), 0);
    QCOMPARE(statuses(*state), (QList<FileStatus>{FileStatus::pending, FileStatus::pending}));
    QVERIFY(state->packagerParameter().isEmpty());
    // Not even the profile folder exists, so the fetch has to succeed before anything is created
    // in the output.
    QVERIFY(QDir(output()).isEmpty());
    QCOMPARE(recordedRunCount(record()), 0);
}

void TestManualBatch::unformableServiceAddressEndsTheBatch()
{
    auto state = makeState({"a.mp4"});
    // A host name cannot contain spaces or a slash, so no URL can be formed. The variable is set
    // after the state was made and still takes effect at the start.
    ScopedEnvironment host("KORVANE_INTERNATIONAL_HOST", "not a host/");
    StatusRecorder recorder;
    DiagnosticCapture capture;
    startAndWait(*state);
    QCOMPARE(capture.lines(), (QStringList{"❌ URL错误", "❌ GetPackagerEncryptedParams failed"}));
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    QCOMPARE(statuses(*state), QList<FileStatus>{FileStatus::pending});
    // The failure comes before any request is sent, so the double has seen nothing.
    QVERIFY(m_double->requests().isEmpty());
}

void TestManualBatch::profileFolderThatCannotBeMadeEndsTheBatch()
{
    auto state = makeState({"a.mp4"});
    // The output "folder" is a plain file, so nothing can be made inside it.
    QVERIFY(writeFile(m_work->filePath("plain-file"), "x"));
    // Replaces the folder that makeState set. createFolders is not switched off here, so the batch
    // tries to make 7_clips inside the plain file.
    state->setOutputDirectory(m_work->filePath("plain-file"));
    StatusRecorder recorder;
    DiagnosticCapture capture;
    startAndWait(*state);
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    const QString prefix = QStringLiteral("❌ Failed to create output subfolder: ");
    // The size check makes sure that a reason follows the prefix.
    QVERIFY2(capture.lines().last().startsWith(prefix) && capture.lines().last().size() > prefix.size(),
             qPrintable(capture.lines().last()));
    QCOMPARE(statuses(*state), QList<FileStatus>{FileStatus::pending});
    QCOMPARE(recordedRunCount(record()), 0);
}

void TestManualBatch::failingTargetFolder_data()
{
    // Blocking the last file matters separately: a batch could announce its end too early, before
    // the failure of that file is on its row.
    QTest::addColumn<int>("blockedIndex");
    QTest::newRow("in the middle") << 1;
    QTest::newRow("at the end") << 2;
}

void TestManualBatch::failingTargetFolder()
{
    QFETCH(int, blockedIndex);
    // One folder for each file, so blocking one target folder cannot affect the other two.
    auto state = makeState({"a/1.mp4", "b/2.mp4", "c/3.mp4"});
    // Without the profile folder the targets are out/a, out/b and out/c, which is where the
    // blocking file is put.
    state->setCreateFolders(false);
    // A plain file where the item's target folder must go.
    const QString blocked = state->files().at(blockedIndex).inputPath.section(u'/', -2, -2);
    QVERIFY(writeFile(output() + u'/' + blocked, "in the way"));
    StatusRecorder recorder;
    DiagnosticCapture capture;
    QList<FileStatus> atEnd;
    // Takes the rows at the moment the batch says it is over, to be compared with the final ones.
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
    // The prefix is 28 characters long, so a longer message is one that also gives the cause.
    QVERIFY2(message.startsWith("Failed to create directory: ") && message.size() > 28, qPrintable(message));
    QVERIFY(!capture.lines().join('\n').contains(message)); // nothing written for it
    // The blocked file fails before its packager is started, so three files make two runs.
    QCOMPARE(recordedRunCount(record()), 2);
}

// An empty variable means that just the exit code is set. An empty errorMessage accepts any text
// that is not empty, and an empty diagnostic leaves out the count at the end.
void TestManualBatch::packagerFailuresFailTheItemAndGoOn_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("errorMessage"); // empty: any non-empty text
    QTest::addColumn<QString>("diagnostic");
    QTest::newRow("exit 3 with a message")
        << QByteArray("KORVANE_STANDIN_MESSAGE") << QByteArray("no licence") << "no licence"
        << "❌ Encryption failed: no licence";
    // With no output from the program the row falls back to the fixed text "Encryption failed",
    // while the diagnostic line has nothing after its colon. Output that cannot be decoded is
    // treated the same way.
    QTest::newRow("exit 1 without output") << QByteArray() << QByteArray() << "Encryption failed"
                                           << "❌ Encryption failed: ";
    QTest::newRow("output not valid UTF-8")
        << QByteArray("KORVANE_STANDIN_INVALID_UTF8") << QByteArray("1") << "Encryption failed"
        << "❌ Encryption failed: ";
    QTest::newRow("executable missing") << QByteArray("KORVANE_RESOURCE_DIR") << QByteArray() << QString() << QString();
}

void TestManualBatch::packagerFailuresFailTheItemAndGoOn()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QString, errorMessage);
    QFETCH(QString, diagnostic);
    auto state = makeState({"a.mp4", "b.mp4", "c.mp4"});
    QTemporaryDir emptyResources;
    // Holds the settings until the test returns. Objects local to the branches below would be
    // destroyed before the batch starts.
    std::vector<std::unique_ptr<ScopedEnvironment>> environment;
    // The resource folder exists here but is empty, so each file fails and the batch goes on.
    // noResourceFolderStartsNoFurtherFile has a folder that does not exist, which stops the batch.
    if (variable == "KORVANE_RESOURCE_DIR") {
        environment.push_back(
            std::make_unique<ScopedEnvironment>(variable.constData(), QFile::encodeName(emptyResources.path())));
    } else {
        environment.push_back(std::make_unique<ScopedEnvironment>("KORVANE_STANDIN_EXIT",
                                                                  variable == "KORVANE_STANDIN_MESSAGE" ? "3" : "1"));
        if (!variable.isEmpty())
            environment.push_back(std::make_unique<ScopedEnvironment>(variable.constData(), value));
    }
    StatusRecorder recorder;
    DiagnosticCapture capture;
    startAndWait(*state);
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    // All three rows failed: the first failure did not stop the batch.
    QCOMPARE(statuses(*state), QList<FileStatus>(3, FileStatus::failed));
    for (const FileItem &item : state->files()) {
        QVERIFY(item.outputPath.isEmpty());
        // With no fixed text to compare, the row and the diagnostic line are checked against each
        // other.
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

void TestManualBatch::noResourceFolderStartsNoFurtherFile_data()
{
    QTest::addColumn<int>("jobs");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("three at once") << 3;
}

// The batch fills its packagers before it waits for the first outcome: those
// handed over fail as well, none after them is started.
void TestManualBatch::noResourceFolderStartsNoFurtherFile()
{
    QFETCH(int, jobs);
    auto state = makeState({"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4"});
    state->setJobs(jobs);
    // The state is made first and the folder is looked for when a packager is to run, so the
    // setting applies to the batch.
    ScopedEnvironment resources("KORVANE_RESOURCE_DIR", QFile::encodeName(m_work->filePath("no-such-folder")));
    StatusRecorder recorder;
    startAndWait(*state);
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    // With three jobs the first three rows fail and two stay pending. With one job it is one
    // failed and four pending.
    QCOMPARE(statuses(*state),
             QList<FileStatus>(jobs, FileStatus::failed) + QList<FileStatus>(5 - jobs, FileStatus::pending));
    for (int i = 0; i < jobs; ++i)
        QCOMPARE(state->files().at(i).errorMessage, QStringLiteral("Unable to find mp4encrypt executable"));
}

void TestManualBatch::untrimmedParameterReachesThePackager()
{
    auto state = makeState({"a.mp4"});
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

// Cancels while the second of five files is running and follows that file to its end. Its row goes
// from processing to pending at the cancel and to completed when the packager returns.
void TestManualBatch::confirmedCancelStopsBeforeTheNextFile()
{
    auto state = makeState({"1.mp4", "2.mp4", "3.mp4", "4.mp4", "5.mp4"});
    // Keeps the second file running long enough for the cancel to come before its outcome.
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.3");
    ScriptedPrompt prompt(true);
    StatusRecorder recorder;
    QSignalSpy ended(state.get(), &ManualEncryptionState::batchFinished);
    QList<FileStatus> rightAfterCancel;
    bool processingAfterCancel = true;
    // Acts from within the signal that announces the second file, so the cancel falls at a known
    // point. The cancel changes this row itself and signals again. The check that nothing was
    // asked yet keeps it to one cancel.
    connect(state.get(), &ManualEncryptionState::rowChanged, this, [&](int index) {
        if (index == 1 && state->files().at(1).status == FileStatus::processing && prompt.asked.isEmpty()) {
            state->cancelEncryption(prompt);
            rightAfterCancel = statuses(*state);
            processingAfterCancel = state->isProcessing();
        }
    });
    state->startEncryption();
    // Waits for the worker and not for isProcessing, which is false from the cancel on.
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker() && !prompt.asked.isEmpty(), kWaitMs);
    // A separate wait, because the last notice may come after the worker is gone.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.values.size(), 4, kWaitMs);

    const QList<FileStatus> pending(3, FileStatus::pending);
    // Taken directly after the cancel: the finished file keeps its status and the running one is
    // put back to pending.
    QCOMPARE(rightAfterCancel, QList<FileStatus>({FileStatus::completed, FileStatus::pending}) + pending);
    QVERIFY(!processingAfterCancel);
    // The running packager's late outcome replaces the pending of the cancel.
    QCOMPARE(statuses(*state), QList<FileStatus>({FileStatus::completed, FileStatus::completed}) + pending);
    // Start, the cancel, the late outcome and the loop's stop.
    QCOMPARE(recorder.values, (QList<bool>{true, false, false, false}));
    QCOMPARE(recordedRunCount(record()), 2);
    // One end, at the cancel: the running file counted as not started then.
    QCOMPARE(ended.size(), 1);
    // The summary dates from the cancel: of five files one is completed and none failed, so 5 - 1
    // - 0 = 4 count as not started, the running one among them. It is not corrected when that file
    // completes later.
    const auto summary = ended.first().first().value<BatchSummary>();
    QVERIFY(summary.cancelled);
    QCOMPARE((QList<int>{summary.total, summary.completed, summary.failed, summary.notStarted}),
             (QList<int>{5, 1, 0, 4}));
    const QStringList askedTexts = {localized("cancel_confirmation_title", false),
                                    localized("cancel_confirmation_message", false), localized("confirm", false),
                                    localized("cancel", false)};
    QCOMPARE(prompt.asked, QList<QStringList>{askedTexts});
    const QStringList informedTexts = {localized("cancel_success_title", false),
                                       localized("cancel_success_message", false), localized("ok", false)};
    QCOMPARE(prompt.informed, QList<QStringList>{informedTexts});
}

// The user is asked and says no while the second file runs. The batch must go on as if nothing had
// happened, which startAndWait confirms with a full summary that is not cancelled.
void TestManualBatch::declinedCancelChangesNothing()
{
    auto state = makeState({"1.mp4", "2.mp4", "3.mp4"});
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.1");
    ScriptedPrompt prompt(false);
    StatusRecorder recorder;
    QList<FileStatus> afterDecline;
    connect(state.get(), &ManualEncryptionState::rowChanged, this, [&](int index) {
        if (index == 1 && state->files().at(1).status == FileStatus::processing && prompt.asked.isEmpty()) {
            const QList<FileStatus> before = statuses(*state);
            state->cancelEncryption(prompt);
            afterDecline = statuses(*state);
            // A failing check in this handler returns from the handler only, but it still marks
            // the test as failed.
            QCOMPARE(afterDecline, before);
            QVERIFY(state->isProcessing());
        }
    });
    startAndWait(*state);
    QCOMPARE(prompt.asked.size(), 1);
    QVERIFY(prompt.informed.isEmpty());
    // value() gives a default status if the handler never ran, so this also shows that the decline
    // happened while the file was processing.
    QCOMPARE(afterDecline.value(1), FileStatus::processing);
    QCOMPARE(statuses(*state), QList<FileStatus>(3, FileStatus::completed));
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
}

// requestCancel asks nothing and puts no row back. The batch stays in processing until the running
// file is done, and the returned future tells when that is.
void TestManualBatch::closeActionStopsWithoutTouchingItems()
{
    auto state = makeState({"1.mp4", "2.mp4", "3.mp4", "4.mp4"});
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.3");
    StatusRecorder recorder;
    QSignalSpy ended(state.get(), &ManualEncryptionState::batchFinished);
    // Empty until the close was requested, which also keeps the handler from requesting it twice.
    std::optional<std::shared_future<void>> wait;
    connect(state.get(), &ManualEncryptionState::rowChanged, this, [&](int index) {
        if (index == 1 && state->files().at(1).status == FileStatus::processing && !wait) {
            wait = state->requestCancel();
            QCOMPARE(state->files().at(1).status, FileStatus::processing); // no item is put back
            QVERIFY(state->isProcessing());
        }
    });
    state->startEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(wait && !state->hasRunningWorker(), kWaitMs);
    // Polls with a zero timeout so that the event loop keeps running. A blocking wait on this
    // thread could hold up the work that makes the future ready.
    QTRY_VERIFY_WITH_TIMEOUT(wait->wait_for(std::chrono::seconds(0)) == std::future_status::ready, kWaitMs);
    QCOMPARE(statuses(*state), (QList<FileStatus>{FileStatus::completed, FileStatus::completed, FileStatus::pending,
                                                  FileStatus::pending}));
    QCOMPARE(recorder.values.first(), true);
    // The number of notices is left open here: the first says that processing started, the last
    // that it ended.
    QVERIFY(recorder.values.size() >= 2);
    QVERIFY(!recorder.values.last());
    QCOMPARE(recordedRunCount(record()), 2);
    // The close action ends the batch once the running file is done.
    QCOMPARE(ended.size(), 1);
    const auto summary = ended.first().first().value<BatchSummary>();
    QVERIFY(summary.cancelled);
    // Total 4, completed 2, failed 0, not started 2. The file that was running counts as
    // completed, because this end comes after its outcome and not at the cancel.
    QCOMPARE((QList<int>{summary.total, summary.completed, summary.failed, summary.notStarted}),
             (QList<int>{4, 2, 0, 2}));
}

void TestManualBatch::severalJobsRunAtOnceAndStartInListOrder_data()
{
    QTest::addColumn<int>("jobs");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("two at once") << 2;
    QTest::newRow("three at once") << 3;
}

// Every file held: `jobs` of them run and no more; each run that ends (the
// newest first, so not the one started first) lets the next file of the list
// start.
void TestManualBatch::severalJobsRunAtOnceAndStartInListOrder()
{
    QFETCH(int, jobs);
    auto state = makeState({"a.mp4", "b/c.mp4", "d.mp4", "e/f.mp4", "g.mp4", "h.mp4"});
    state->setJobs(jobs);
    QCOMPARE(state->jobs(), jobs);
    QStringList order;
    // Runs are held and released by file name without the folder, so the names in such a test must
    // differ from each other.
    for (const FileItem &item : state->files())
        order << item.name;
    QTemporaryDir holds;
    PackagerHoldEach hold(holds.path()); // after the state: released before it waits for its packagers
    // Held before the start, so no run can get through before the test is watching.
    for (const QString &name : std::as_const(order))
        QVERIFY(hold.hold(name));
    QSignalSpy ended(state.get(), &ManualEncryptionState::batchFinished);
    state->startEncryption();

    const int files = int(order.size());
    // With two jobs, started goes 2, 3, 4, 5, 6. Each round but the last releases the newest run,
    // which frees one place for the next file. The first file stays held throughout, so its long
    // run must not block those behind it.
    for (int started = jobs;; ++started) {
        const int now = std::min(started, files);
        QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), now, kWaitMs);
        // The files that have started must be exactly the first ones of the list: none skipped and
        // none early.
        for (int i = 0; i < files; ++i)
            QVERIFY2(hold.hasStarted(order.at(i)) == (i < now), qPrintable(order.at(i)));
        // The batch shows as many running as it has packagers.
        QVERIFY(runQueuedWork());
        // The rows are checked too, since the rows on show and the packagers running have to agree
        // in number.
        QCOMPARE(int(statuses(*state).count(FileStatus::processing)), std::min(jobs, files));
        if (started >= files)
            break;
        QVERIFY(hold.release(order.at(now - 1)));
    }
    // As many files as there are jobs are still held, so the batch cannot be over.
    QCOMPARE(ended.size(), 0);
    // Goes through all names, also those released in the loop, and lets the remaining runs finish.
    for (const QString &name : std::as_const(order))
        hold.release(name);
    QTRY_VERIFY_WITH_TIMEOUT(!state->isProcessing() && !state->hasRunningWorker(), kWaitMs);
    QCOMPARE(statuses(*state), QList<FileStatus>(files, FileStatus::completed));
    QCOMPARE(recordedRunCount(record()), files);
    QCOMPARE(ended.size(), 1);
    const auto summary = ended.first().first().value<BatchSummary>();
    QCOMPARE((QList<int>{summary.total, summary.completed, summary.failed, summary.notStarted}),
             (QList<int>{files, files, 0, 0}));
    const QString packagerParameter = LicenceServiceDouble::encryptedParamFor("7");
    // With several runs at once an input could end up in the wrong output. The content names its
    // own path, so a mix-up would show.
    for (const FileItem &item : state->files())
        QCOMPARE(decryptWithStandin(packagerParameter, item.outputPath),
                 std::optional<QByteArray>("content of " + item.inputPath.mid(input().size() + 1).toUtf8()));
}

void TestManualBatch::cancelLetsEveryRunningFileFinish_data()
{
    QTest::addColumn<bool>("onTheScreen"); // Cancel confirmed, or the window closed
    QTest::newRow("Cancel on the screen") << true;
    QTest::newRow("closing the window") << false;
}

// Three files running when the batch is cancelled: no further file starts,
// the three finish, and only once the last of them is back is the batch over
// (the close action) or said again to run nothing (the screen's Cancel, which
// ends the batch at once).
void TestManualBatch::cancelLetsEveryRunningFileFinish()
{
    QFETCH(bool, onTheScreen);
    auto state = makeState({"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4", "f.mp4"});
    // Three of the six files run and three wait, so a file started after the cancel would show in
    // the counts.
    state->setJobs(3);
    QStringList order;
    for (const FileItem &item : state->files())
        order << item.name;
    QTemporaryDir holds;
    PackagerHoldEach hold(holds.path());
    for (const QString &name : std::as_const(order))
        QVERIFY(hold.hold(name));
    ScriptedPrompt prompt(true);
    StatusRecorder recorder;
    QSignalSpy ended(state.get(), &ManualEncryptionState::batchFinished);
    state->startEncryption();
    // All three must be running before the cancel. Otherwise one of them could still be waiting to
    // start, and the expected counts would differ.
    QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), 3, kWaitMs);
    QVERIFY(runQueuedWork());

    std::optional<std::shared_future<void>> closed;
    if (onTheScreen)
        state->cancelEncryption(prompt);
    else
        closed = state->requestCancel();
    // The two ways part here: the cancel on the screen has already ended the batch, while the
    // close action leaves it in processing.
    QCOMPARE(ended.size(), onTheScreen ? 1 : 0);
    QCOMPARE(state->isProcessing(), !onTheScreen);
    const QList<bool> saidAtTheCancel = recorder.values;
    QCOMPARE(saidAtTheCancel, onTheScreen ? (QList<bool>{true, false}) : QList<bool>{true});

    // Released from the third file to the first, so the one that began first is the last to return
    // and a batch that waits for the wrong one is found out.
    for (int i = 2; i >= 0; --i) {
        QVERIFY(hold.release(order.at(i)));
        // After a cancel on the screen this row was pending again. The outcome that comes in late
        // still sets it to completed.
        QTRY_COMPARE_WITH_TIMEOUT(state->files().at(i).status, FileStatus::completed, kWaitMs);
        if (i == 0)
            break;
        // Others still run: nothing says that the batch is over, or over again.
        QVERIFY(runQueuedWork());
        QCOMPARE(recorder.values, saidAtTheCancel);
        QCOMPARE(ended.size(), onTheScreen ? 1 : 0);
        QCOMPARE(state->isProcessing(), !onTheScreen);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!state->isProcessing() && !state->hasRunningWorker(), kWaitMs);
    // Only the close action gave a future. It has to be ready by the time the batch is over.
    if (closed)
        QVERIFY(closed->wait_for(std::chrono::seconds(0)) == std::future_status::ready);

    QCOMPARE(hold.startedCount(), 3); // none after the cancel
    QCOMPARE(recordedRunCount(record()), 3);
    QCOMPARE(statuses(*state), QList<FileStatus>(3, FileStatus::completed) + QList<FileStatus>(3, FileStatus::pending));
    // The screen: the cancel, then once after the last file. The close action:
    // the end once the last file is back, and the loop's stop.
    QCOMPARE(recorder.values,
             onTheScreen ? (QList<bool>{true, false, false, false}) : (QList<bool>{true, false, false}));
    QCOMPARE(ended.size(), 1);
    const auto summary = ended.first().first().value<BatchSummary>();
    QVERIFY(summary.cancelled);
    // At the screen's Cancel nothing had completed yet; the close action
    // counts the three that finished.
    QCOMPARE((QList<int>{summary.total, summary.completed, summary.failed, summary.notStarted}),
             onTheScreen ? (QList<int>{6, 0, 0, 6}) : (QList<int>{6, 3, 0, 3}));
}

// A start takes the whole list, including rows that are already completed.
void TestManualBatch::secondBatchEncryptsCompletedFilesAgain()
{
    auto state = makeState({"a.mp4", "b/c.mp4"});
    startAndWait(*state);
    QCOMPARE(statuses(*state), QList<FileStatus>(2, FileStatus::completed));
    // Read before the second batch, which writes to the same output path.
    const QByteArray firstCopy = readFile(state->files().first().outputPath);

    QList<FileStatus> secondStart;
    // Keeps the rows as they were at the first signal of the second batch. The second row is still
    // completed there, so rows are not all set back at the start but change when their turn comes.
    connect(state.get(), &ManualEncryptionState::rowChanged, this, [&](int index) {
        if (index == 0 && secondStart.isEmpty())
            secondStart = statuses(*state);
    });
    StatusRecorder recorder;
    startAndWait(*state);
    QCOMPARE(secondStart, (QList<FileStatus>{FileStatus::processing, FileStatus::completed}));
    QCOMPARE(statuses(*state), QList<FileStatus>(2, FileStatus::completed));
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    // Two files in each of two batches make four runs. The parameter is fetched again for the
    // second batch and not kept from the first.
    QCOMPARE(recordedRunCount(record()), 4);
    QCOMPARE(m_double->requests("GetPackagerEncryptedParams").size(), 2);
    // Written again: the stand-in picks a fresh IV for every run.
    QVERIFY(readFile(state->files().first().outputPath) != firstCopy);
}

// Reloads the list while the first of three files is running. The reload replaces every item, even
// those whose file is unchanged, so the batch no longer finds any of its own.
void TestManualBatch::reloadDuringABatchSkipsRemovedItems()
{
    auto state = makeState({"1.mp4", "2.mp4", "3.mp4"});
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.3");
    QList<QUuid> oldIds;
    for (const FileItem &item : state->files())
        oldIds << item.id;
    bool reloaded = false;
    connect(state.get(), &ManualEncryptionState::rowChanged, this, [&](int index) {
        if (!reloaded && index == 0 && state->files().at(0).status == FileStatus::processing) {
            // Set before the list is loaded, so that a signal raised during the reload cannot
            // start another one.
            reloaded = true;
            // With this file gone the new list has two rows, which tells it apart from the old
            // one.
            QFile::remove(state->files().at(2).inputPath);
            state->loadFiles();
        }
    });
    QSignalSpy rows(state.get(), &ManualEncryptionState::rowChanged);
    startAndWait(*state);
    QVERIFY(reloaded);
    // The outcome of the running file has no row to go to, because its id is no longer in the
    // list.
    QCOMPARE(rows.size(), 1); // only the first processing step found its item
    QCOMPARE(state->files().size(), 2);
    for (const FileItem &item : state->files()) {
        QVERIFY(!oldIds.contains(item.id));
        QCOMPARE(item.status, FileStatus::pending);
        QVERIFY(item.outputPath.isEmpty());
    }
    QCOMPARE(recordedRunCount(record()), 1); // the removed items were not encrypted
}

// Cancels and starts anew from the same handler, while the packager of the first batch is still
// running. The first worker must see its own cancel even though the state is processing again.
void TestManualBatch::cancelledWorkerNeverResumesAfterANewStart()
{
    auto state = makeState({"1.mp4", "2.mp4", "3.mp4"});
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.3");
    ScriptedPrompt prompt(true);
    bool restarted = false;
    connect(state.get(), &ManualEncryptionState::rowChanged, this, [&](int index) {
        if (!restarted && index == 1 && state->files().at(1).status == FileStatus::processing) {
            // Set first, because both calls below can change rows and so enter this handler again.
            restarted = true;
            state->cancelEncryption(prompt);
            state->startEncryption(); // while the cancelled batch's packager still runs
        }
    });
    // Collects the rows at each end of processing. The late outcome of the first batch must not
    // add an end of its own while the second one runs.
    QList<QList<FileStatus>> atEachEnd;
    connect(state.get(), &ManualEncryptionState::processingChanged, this, [&](bool on) {
        if (!on)
            atEachEnd << statuses(*state);
    });
    state->startEncryption();
    // No worker left: every outcome of both batches has been applied, and a
    // wrongly resumed first worker would still be running.
    QTRY_VERIFY_WITH_TIMEOUT(restarted && !state->isProcessing() && !state->hasRunningWorker(), kWaitMs);
    // The cancel's own end, then only the new batch's end once all three ran.
    QCOMPARE(atEachEnd.size(), 2);
    QCOMPARE(atEachEnd.last(), QList<FileStatus>(3, FileStatus::completed));
    // First batch: files 1 and 2; second batch: all three. The first worker
    // never went on to file 3.
    QCOMPARE(recordedRunCount(record()), 5);
}

void TestManualBatch::undecodableNameIsFailedWithoutRunningThePackager()
{
    auto state = makeState({"good.mp4"});
    // The folder name holds the invalid byte, so the file is affected through its path although
    // its own name is plain.
    const QByteArray badFolder = QFile::encodeName(input()) + "/dir\xff";
    QVERIFY(::mkdir(badFolder.constData(), 0755) == 0);
    // Qt cannot remove names that are not valid UTF-8; the test does.
    auto cleanUp = qScopeGuard([&] {
        ::unlink((badFolder + "/inside.mp4").constData());
        ::rmdir(badFolder.constData());
    });
    // Opened with the exact bytes, which a QString path could not reproduce.
    FILE *file = std::fopen((badFolder + "/inside.mp4").constData(), "wb");
    QVERIFY(file);
    std::fputs("x", file);
    std::fclose(file);
    // makeState loaded the list before this folder existed, so it has to be read again.
    state->loadFiles();
    QCOMPARE(state->files().size(), 2);
    // Output goes straight into the output folder, so the check at the end can list that folder
    // and find the one expected copy.
    state->setCreateFolders(false);
    startAndWait(*state);
    int failed = 0;
    for (const FileItem &item : state->files()) {
        if (item.name == u"inside.mp4") {
            ++failed;
            QCOMPARE(item.status, FileStatus::failed);
            QCOMPARE(item.errorMessage, kUndecodableNameMessage);
        } else {
            QCOMPARE(item.status, FileStatus::completed);
        }
    }
    QCOMPARE(failed, 1);
    // Of two files only good.mp4 reached the packager. The other one fails before any program is
    // started.
    QCOMPARE(recordedRunCount(record()), 1);
    // No folder with a replacement character was made in the output.
    QCOMPARE(QDir(output()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"good_P.mp4"});
}

// Gives -1 as the first member when start refuses, and -2 when the wait runs out or the batch did
// not end exactly once. Neither is a count, so the checks of the caller fail instead of accepting
// an empty summary.
BatchSummary TestManualBatch::runAndWait(ManualEncryptionState &state, const std::function<bool()> &start)
{
    QSignalSpy ended(&state, &ManualEncryptionState::batchFinished);
    if (!start())
        return BatchSummary{-1};
    if (!QTest::qWaitFor([&] { return !state.isProcessing() && !state.hasRunningWorker(); }, kWaitMs)
        || ended.size() != 1)
        return BatchSummary{-2};
    return ended.first().first().value<BatchSummary>();
}

// Lets one of three files fail, removes the cause, changes the settings on the screen and retries.
// The retry must use the profile, output folder and layout of the failed batch and leave the
// completed rows alone.
void TestManualBatch::retryFailedRunsOnlyTheFailedRowsAsBefore()
{
    auto state = makeState({"a/1.mp4", "b/2.mp4", "c/3.mp4"});
    // A plain file where b's target folder must go, below the profile's folder.
    const QString root = output() + "/7_clips";
    // The path lies in 7_clips, so this also creates the profile folder before the batch needs it.
    QVERIFY(writeFile(root + "/b", "in the way"));
    QVERIFY(!state->canRetryFailed());
    startAndWait(*state);
    int blocked = -1;
    // Finds the row by its path, so the test does not depend on where the list puts it.
    for (int i = 0; i < state->files().size(); ++i)
        blocked = state->files().at(i).inputPath.endsWith("/b/2.mp4") ? i : blocked;
    QVERIFY(blocked >= 0);
    QList<FileStatus> expected(3, FileStatus::completed);
    expected[blocked] = FileStatus::failed;
    QCOMPARE(statuses(*state), expected);
    QVERIFY(state->canRetryFailed());
    QCOMPARE(recordedRunCount(record()), 2);

    // What the screen shows now is not what the failed batch used.
    QVERIFY(QFile::remove(root + "/b"));
    // Profile, output folder and layout all change, so a retry that read any of them from the
    // screen would end in another place or with another parameter.
    state->setSelectedLicenseProfile(LicenseProfile{"12", "Premium"});
    state->setOutputDirectory(m_work->filePath("elsewhere"));
    state->setCreateFolders(false);
    QList<int> changedRows;
    connect(state.get(), &ManualEncryptionState::rowChanged, this, [&](int index) { changedRows << index; });
    const BatchSummary summary = runAndWait(*state, [&] { return state->retryFailed(); });
    QCOMPARE(summary.total, 1);
    QCOMPARE(summary.completed, 1);
    QCOMPARE(summary.failed, 0);
    QCOMPARE(statuses(*state), QList<FileStatus>(3, FileStatus::completed));
    QVERIFY(!changedRows.isEmpty());
    // The count for this row equals the number of all signals, so none belonged to another row.
    QVERIFY(changedRows.count(blocked) == changedRows.size()); // no other row was touched
    // Still below out/7_clips, and not in the folder or the layout chosen since.
    QCOMPARE(state->files().at(blocked).outputPath, root + "/b/" + encryptedFileName("2.mp4"));
    QVERIFY(QFile::exists(state->files().at(blocked).outputPath));
    QCOMPARE(recordedRunCount(record()), 3);
    // One request for the batch and one for the retry: the parameter is fetched anew, but for
    // profile 7 as before.
    QCOMPARE(m_double->requests("GetPackagerEncryptedParams").size(), 2);
    QCOMPARE(state->packagerParameter(), LicenceServiceDouble::encryptedParamFor("7"));
    // Nothing failed this time: nothing left to retry.
    QVERIFY(!state->canRetryFailed());
    QVERIFY(!state->retryFailed());
}

void TestManualBatch::retryFailedIsRefused_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("before any batch") << "no batch";
    QTest::newRow("after a batch without failures") << "all completed";
    QTest::newRow("after the list was loaded again") << "reloaded";
    QTest::newRow("while a batch runs") << "running";
}

// Brings the state into each situation and checks that the retry is refused without a run or a
// processing signal. All rows but the first two begin with a batch in which both files fail, so
// there was something to retry.
void TestManualBatch::retryFailedIsRefused()
{
    QFETCH(QString, situation);
    auto state = makeState({"a.mp4", "b.mp4"});
    if (situation == u"all completed") {
        startAndWait(*state);
    } else if (situation != u"no batch") {
        // Lives to the end of this block. The batch started further down for the running case
        // therefore works normally.
        ScopedEnvironment failing("KORVANE_STANDIN_EXIT", "1");
        startAndWait(*state);
        QCOMPARE(statuses(*state), QList<FileStatus>(2, FileStatus::failed));
        QVERIFY(state->canRetryFailed());
        // A reload makes new items, so the failed ones that the retry would look for are gone.
        if (situation == u"reloaded")
            state->loadFiles();
    }
    const int runs = recordedRunCount(record());
    // Created after the first batch, so its signals are not counted.
    QSignalSpy processing(state.get(), &ManualEncryptionState::processingChanged);
    if (situation == u"running") {
        state->startEncryption();
        QVERIFY(state->isProcessing());
        QVERIFY(!state->canRetryFailed());
        QVERIFY(!state->retryFailed());
        // Encrypting a single row again is refused as well while a batch runs.
        QVERIFY(!state->encryptAgain(state->files().first().id));
        QTRY_VERIFY_WITH_TIMEOUT(!state->isProcessing() && !state->hasRunningWorker(), kWaitMs);
        // One signal for the start and one for the end, so the refused calls did not open a batch
        // of their own.
        QCOMPARE(processing.size(), 2); // the one batch started and ended
        QCOMPARE(recordedRunCount(record()), runs + 2);
        return;
    }
    QVERIFY(!state->canRetryFailed());
    QVERIFY(!state->retryFailed());
    QVERIFY(processing.isEmpty());
    QCOMPARE(recordedRunCount(record()), runs);
}

void TestManualBatch::encryptAgainRunsOneRowWhileIdle()
{
    auto state = makeState({"a.mp4", "b/c.mp4", "d.mp4"});
    startAndWait(*state);
    QCOMPARE(statuses(*state), QList<FileStatus>(3, FileStatus::completed));
    // The second row is used, so a batch that simply took the first file would be noticed.
    const QByteArray firstCopy = readFile(state->files().at(1).outputPath);
    QList<QList<FileStatus>> seen;
    connect(state.get(), &ManualEncryptionState::rowChanged, this, [&](int) { seen << statuses(*state); });
    const BatchSummary summary = runAndWait(*state, [&] { return state->encryptAgain(state->files().at(1).id); });
    QCOMPARE(summary.total, 1);
    QCOMPARE(summary.completed, 1);
    // Two signals, one when the row turns to processing and one when it completes. The other rows
    // keep their status in both.
    QCOMPARE(seen, (QList<QList<FileStatus>>{{FileStatus::completed, FileStatus::processing, FileStatus::completed},
                                             QList<FileStatus>(3, FileStatus::completed)}));
    QCOMPARE(recordedRunCount(record()), 4);
    // Each run writes different bytes, so a changed file proves that the copy was really written
    // again.
    QVERIFY(readFile(state->files().at(1).outputPath) != firstCopy);
    // An id that is not in the list is refused and starts nothing.
    QVERIFY(!state->encryptAgain(QUuid::createUuid()));
}

void TestManualBatch::destroyingTheStateDuringABatchWaitsForThePackager()
{
    auto state = makeState({"1.mp4", "2.mp4", "3.mp4"});
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.3");
    state->startEncryption();
    // The first file must really be running. Destroying the state earlier would not test the wait
    // for a packager.
    QTRY_VERIFY_WITH_TIMEOUT(state->hasRunningWorker() && state->files().at(0).status == FileStatus::processing,
                             kWaitMs);
    // Destroys the state with a run in progress and two files still to go. The running one is let
    // finish and the others are not begun.
    state.reset();
    // Each run is slowed by 0.3 seconds, so 700 ms would leave room for two more of them.
    QTest::qWait(700); // time enough for a wrongly resumed loop to start more runs
    QCOMPARE(recordedRunCount(record()), 1);
}

void TestManualBatch::anotherPackagerReachesTheBatch_data()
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
    // The exit status alone does not count as success: the output file must exist too. The
    // diagnostic names the missing path, filled in for {output} below.
    QTest::newRow("status 0 without a copy")
        << true << QByteArray("KORVANE_STANDIN_SKIP_OUTPUT") << QList<FileStatus>(4, failed)
        << QString::fromLatin1(WrappedStandinPackager::kNoOutput)
        << "❌ Encryption failed: " + QString::fromLatin1(WrappedStandinPackager::kNoOutput) + ": {output}";
}

// A packager other than mp4encrypt, given to the state: the batch runs its
// program with its command line, and its outcomes reach the rows.
void TestManualBatch::anotherPackagerReachesTheBatch()
{
    QFETCH(bool, installed);
    QFETCH(QByteArray, fault);
    QFETCH(QList<FileStatus>, expected);
    QFETCH(QString, errorMessage);
    QFETCH(QString, diagnostic);
    QTemporaryDir programs;
    const auto packager = std::make_shared<const WrappedStandinPackager>(programs.path());
    // Without this step the packager object exists but its program does not, which is the case of
    // the second row.
    if (installed)
        QVERIFY(packager->install());
    auto state = makeState({"a.mp4", "b.mp4", "c/d.mp4", "e.mp4"}, "7", packager);
    state->setJobs(2);
    // An optional, so that the switch is set for some rows only and still lasts until the test
    // returns.
    std::optional<ScopedEnvironment> faultSwitch;
    if (!fault.isEmpty())
        faultSwitch.emplace(fault.constData(), "1");
    DiagnosticCapture capture;
    startAndWait(*state);

    QCOMPARE(statuses(*state), expected);
    const QString packagerParameter = LicenceServiceDouble::encryptedParamFor("7");
    for (const FileItem &item : state->files()) {
        if (item.status == FileStatus::completed) {
            // The input must come back out of the wrapped program with the usual parameter, so the
            // wrapper changed neither of the two.
            QCOMPARE(decryptWithStandin(packagerParameter, item.outputPath),
                     std::optional<QByteArray>(readFile(item.inputPath)));
            QVERIFY(capture.contains("✅ Encryption completed: " + item.inputPath));
        } else if (item.status == FileStatus::failed) {
            QCOMPARE(item.errorMessage, errorMessage);
        }
    }
    if (!diagnostic.isEmpty()) {
        // These are the output paths of the four inputs in the profile folder. The one in a sub
        // folder shows that the full path is reported.
        for (const char *name : {"a_P.mp4", "b_P.mp4", "c/d_P.mp4", "e_P.mp4"})
            QVERIFY(capture.contains(QString(diagnostic).replace("{output}", output() + "/7_clips/" + name)));
    }
    // The stand-in ran once for each file the batch started, behind the
    // wrapper, with mp4encrypt's profile argument.
    QCOMPARE(recordedProfiles(record()), QStringList(installed ? 4 : 0, packagerParameter));
}

// The close action's future is ready when the batch ends, the moment the
// last running file is back: it is ready already for the first listener that
// hears that processing has ended, and not before.
void TestManualBatch::closeWaitIsReadyOnceTheLastRunningFileIsBack()
{
    // Three files and two jobs: the third one is waiting when the close is requested and must stay
    // pending.
    auto state = makeState({"a.mp4", "b.mp4", "c.mp4"});
    state->setJobs(2);
    QStringList order;
    for (const FileItem &item : state->files())
        order << item.name;
    QTemporaryDir holds;
    PackagerHoldEach hold(holds.path());
    // Only the first two are held. If the third were started by mistake it would run through and
    // show as completed.
    QVERIFY(hold.hold(order.at(0)));
    QVERIFY(hold.hold(order.at(1)));
    std::optional<std::shared_future<void>> closing;
    std::optional<std::future_status> atTheEnd;
    // Asks the future from inside the signal and keeps the first answer, since a look after the
    // signal could not tell whether it was ready in time.
    connect(state.get(), &ManualEncryptionState::processingChanged, this, [&](bool on) {
        if (!on && closing && !atTheEnd)
            atTheEnd = closing->wait_for(std::chrono::seconds(0));
    });
    state->startEncryption();
    QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), 2, kWaitMs);
    closing = state->requestCancel();
    QVERIFY(closing->valid());
    // A timeout after zero seconds means not ready yet: two files are still running.
    QVERIFY(closing->wait_for(std::chrono::seconds(0)) == std::future_status::timeout);
    // Asked again while the batch runs: the same wait.
    QVERIFY(state->requestCancel().wait_for(std::chrono::seconds(0)) == std::future_status::timeout);

    // The file that started second returns first. One of two being back must not complete the
    // wait.
    QVERIFY(hold.release(order.at(1)));
    QTRY_COMPARE_WITH_TIMEOUT(state->files().at(1).status, FileStatus::completed, kWaitMs);
    QVERIFY(runQueuedWork());
    QVERIFY(state->isProcessing());
    QVERIFY(closing->wait_for(std::chrono::seconds(0)) == std::future_status::timeout);

    QVERIFY(hold.release(order.at(0)));
    // Waits for the answer recorded by the handler, so the check below speaks of the moment
    // processing ended and not of a later one.
    QTRY_VERIFY_WITH_TIMEOUT(atTheEnd.has_value(), kWaitMs);
    QVERIFY(*atTheEnd == std::future_status::ready);
    QCOMPARE(state->files().at(0).status, FileStatus::completed);
    QCOMPARE(state->files().at(2).status, FileStatus::pending);
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker(), kWaitMs);
    // Once nothing runs, the wait is over at once.
    QVERIFY(state->requestCancel().wait_for(std::chrono::seconds(0)) == std::future_status::ready);
}

QTEST_GUILESS_MAIN(TestManualBatch)
#include "tst_manualbatch.moc"
