// Fault matrix, packager: each row is a way the packager can go wrong, run
// through the manual batch, the automatic run and `korvane-batch encrypt`,
// with what the items, the processing log, standard output, the output
// folder and the exit status must show. Nothing is lost, no failure is shown
// as a success, and a failed file of the automatic mode is encrypted once the
// fault has gone.

#include "AutoEncryptionRun.h"
#include "AutoEncryptionState.h"
#include "LicenceServiceDouble.h"
#include "ManualEncryptionState.h"
#include "NotificationCenter.h"
#include "PackagerRunner.h"
#include "ScriptedPrompt.h"
#include "tst_auto_support.h"
#include "tst_reliability_support.h"

#ifdef KORVANE_HAVE_CLOSE_GUARD
#include "GuardedWindow.h"
#include "ScreenCloseGuard.h"
#endif

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <future>
#include <memory>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kWaitMs = 120000;
const QStringList kFiles = {QStringLiteral("12_A/a.mp4"), QStringLiteral("12_A/b.mp4")};

// Every ProcessingStatusChanged value posted while it lives.
class ProcessingRecorder : public QObject
{
public:
    ProcessingRecorder()
    {
        NotificationCenter::instance().addObserver(kProcessingStatusChanged, this, [this](const QVariantMap &info) {
            values << info.value(QStringLiteral("isProcessing")).toBool();
        });
    }
    QList<bool> values;
};

// Exactly what the stand-in writes for KORVANE_STANDIN_OUTPUT_BYTES=10485760.
QString floodText()
{
    static const QString text = [] {
        const QByteArray line = "stand-in packager progress output ........................................\n";
        QByteArray bytes;
        bytes.reserve(10485760 + line.size());
        while (bytes.size() < 10485760)
            bytes += line;
        bytes.truncate(10485760);
        return QString::fromUtf8(bytes);
    }();
    return text;
}

QString fill(QString pattern, const FileItem &item)
{
    pattern.replace(QStringLiteral("{input}"), item.inputPath);
    pattern.replace(QStringLiteral("{output}"), item.outputPath);
    pattern.replace(QStringLiteral("{name}"), item.name);
    return pattern;
}

} // namespace

class TestPackagerFaults : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void faultInManualBatch_data() { addRows(); }
    void faultInManualBatch();
    void faultInAutomaticRun_data() { addRows(); }
    void faultInAutomaticRun();
    void faultInCommandLine_data() { addRows(); }
    void faultInCommandLine();
    void hangingPackagerIsWaitedFor_data();
    void hangingPackagerIsWaitedFor();

private:
    void addRows();
    std::unique_ptr<ResourceCopy> applyPackager(int packager);
    std::vector<std::unique_ptr<ScopedEnvironment>> applyEnvironment(const QStringList &environment);
    std::unique_ptr<ManualEncryptionState> makeManualState();
    std::unique_ptr<AutoEncryptionState> makeAutoState();
    void runPass(AutoEncryptionState &state);
    QString watched() const { return m_dir->filePath("watched"); }
    QString output() const { return m_dir->filePath("out"); }
    QString dbPath() const { return m_dir->filePath("FileProcessLogDB.db"); }
    QString record() const { return m_dir->filePath("record"); }
    QByteArray contentOf(const QString &relative) const { return "content of " + relative.toUtf8(); }

    std::unique_ptr<LicenceServiceDouble> m_double;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ScopedEnvironment> m_record;
    ManualClock m_clock;
    DoubleAccount m_account;
    User m_user;
};

void TestPackagerFaults::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    m_account.profiles = {{"7", "Basic"}};
    m_user = User{m_account.email, m_account.authString, false, m_account.accountId};
    m_double = std::make_unique<LicenceServiceDouble>(m_account);
    QString error;
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    m_double->applyToEnvironment();
}

void TestPackagerFaults::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(output()));
    QVERIFY(QDir().mkpath(m_dir->filePath("home")));
    for (const QString &file : kFiles)
        QVERIFY(writeFile(watched() + u'/' + file, contentOf(file)));
    m_record = std::make_unique<ScopedEnvironment>("KORVANE_STANDIN_RECORD", QFile::encodeName(record()));
    m_clock = ManualClock();
}

void TestPackagerFaults::cleanup()
{
    m_record.reset();
}

void TestPackagerFaults::addRows()
{
    QTest::addColumn<QStringList>("environment"); // the stand-in's fault switches
    QTest::addColumn<int>("packager");            // ResourceCopy::Packager
    QTest::addColumn<bool>("completed");
    // Patterns ("…" ends a prefix) with {input}, {output} and {name} of the item.
    QTest::addColumn<QString>("manualError");
    QTest::addColumn<QString>("manualLine");
    QTest::addColumn<QString>("autoError");
    QTest::addColumn<QString>("autoLine");

    const QString launch = QStringLiteral("execvp: …");
    const QString flood = floodText();
    const QString missing = kMissingOutputMessage;

    QTest::newRow("packager file missing")
        << QStringList{} << int(ResourceCopy::missing) << false << launch << "❌ Encryption failed: execvp: …"
        << launch << "Encryption failed: execvp: …";
    QTest::newRow("packager without execute permission")
        << QStringList{} << int(ResourceCopy::notExecutable) << false << launch << "❌ Encryption failed: execvp: …"
        << launch << "Encryption failed: execvp: …";
    QTest::newRow("killed by SIGKILL") << QStringList{"KORVANE_STANDIN_SIGNAL=9"} << int(ResourceCopy::intact)
                                       << false << "Encryption failed" << "❌ Encryption failed: " << ""
                                       << "Encryption failed: ";
    QTest::newRow("killed by SIGTERM after a message")
        << QStringList{"KORVANE_STANDIN_MESSAGE=dying\n", "KORVANE_STANDIN_SIGNAL=15"} << int(ResourceCopy::intact)
        << false << "dying\n" << "❌ Encryption failed: dying\n" << "dying\n" << "Encryption failed: dying\n";
    QTest::newRow("10 MB of output, then status 0")
        << QStringList{"KORVANE_STANDIN_OUTPUT_BYTES=10485760"} << int(ResourceCopy::intact) << true << ""
        << "✅ Encryption completed: {input}" << "" << "✅ File processing record added successfully: {name}";
    QTest::newRow("10 MB of output, then status 1")
        << QStringList{"KORVANE_STANDIN_OUTPUT_BYTES=10485760", "KORVANE_STANDIN_EXIT=1"}
        << int(ResourceCopy::intact) << false << flood << "❌ Encryption failed: " + flood << flood
        << "Encryption failed: " + flood;
    QTest::newRow("output not UTF-8, status 1")
        << QStringList{"KORVANE_STANDIN_INVALID_UTF8=1", "KORVANE_STANDIN_EXIT=1"} << int(ResourceCopy::intact)
        << false << "Encryption failed" << "❌ Encryption failed: " << "Unknown error"
        << "Encryption failed: Unknown error";
    QTest::newRow("output not UTF-8, status 0")
        << QStringList{"KORVANE_STANDIN_INVALID_UTF8=1"} << int(ResourceCopy::intact) << true << ""
        << "✅ Encryption completed: {input}" << "" << "✅ File processing record added successfully: {name}";
    QTest::newRow("status 0 without writing the output file")
        << QStringList{"KORVANE_STANDIN_SKIP_OUTPUT=1"} << int(ResourceCopy::intact) << false << missing
        << "❌ Encryption failed: " + missing + ": {output}" << missing
        << "Encryption failed: " + missing + ": {output}";
}

std::unique_ptr<ResourceCopy> TestPackagerFaults::applyPackager(int packager)
{
    if (packager == ResourceCopy::intact)
        return nullptr;
    auto copy = std::make_unique<ResourceCopy>(ResourceCopy::Packager(packager));
    return copy->ok() ? std::move(copy) : nullptr;
}

std::vector<std::unique_ptr<ScopedEnvironment>> TestPackagerFaults::applyEnvironment(const QStringList &environment)
{
    std::vector<std::unique_ptr<ScopedEnvironment>> scoped;
    static QList<QByteArray> names; // ScopedEnvironment keeps the name's pointer
    for (const QString &pair : environment) {
        names << pair.section(u'=', 0, 0).toUtf8();
        scoped.push_back(std::make_unique<ScopedEnvironment>(names.last().constData(),
                                                             pair.section(u'=', 1).toUtf8()));
    }
    return scoped;
}

std::unique_ptr<ManualEncryptionState> TestPackagerFaults::makeManualState()
{
    auto state = std::make_unique<ManualEncryptionState>(m_user);
    state->setInputDirectory(watched());
    state->setOutputDirectory(output());
    state->setSelectedLicenseProfile(LicenseProfile{"7", "Basic"});
    state->setCancelPollInterval(10ms);
    state->loadFiles();
    return state;
}

std::unique_ptr<AutoEncryptionState> TestPackagerFaults::makeAutoState()
{
    auto state = std::make_unique<AutoEncryptionState>(m_user, sqliteProcessLogAt(dbPath()));
    state->prepareDatabase();
    state->setWatchDirectory(watched());
    state->setOutputDirectory(output());
    state->setStabilityClock(m_clock.clock());
    state->setWatchInterval(1h);
    state->setClosePollInterval(10ms);
    return state;
}

void TestPackagerFaults::runPass(AutoEncryptionState &state)
{
    QSignalSpy finished(&state, &AutoEncryptionState::passFinished);
    state.startWatchPass();
    QVERIFY(finished.wait(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kWaitMs);
    m_clock.advance(2s);
}

void TestPackagerFaults::faultInManualBatch()
{
    QFETCH(QStringList, environment);
    QFETCH(int, packager);
    QFETCH(bool, completed);
    QFETCH(QString, manualError);
    QFETCH(QString, manualLine);

    const auto resources = applyPackager(packager);
    QVERIFY(packager == ResourceCopy::intact || resources);
    const auto scoped = applyEnvironment(environment);
    auto state = makeManualState();
    QCOMPARE(state->files().size(), kFiles.size());
    ProcessingRecorder recorder;
    DiagnosticCapture capture;
    state->startEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(!state->isProcessing() && !state->hasRunningWorker(), kWaitMs);

    const QString root = output() + "/7_watched";
    QStringList expectedLines, expectedTree{"7_watched", "7_watched/12_A"};
    for (const FileItem &item : state->files()) {
        const QString relative = item.inputPath.mid(watched().size() + 1);
        QCOMPARE(item.status, completed ? FileStatus::completed : FileStatus::failed);
        if (completed) {
            QCOMPARE(item.outputPath, root + u'/' + relative.chopped(4) + "_P.mp4");
            QVERIFY(item.errorMessage.isEmpty());
            QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor("7"), item.outputPath),
                     std::optional<QByteArray>(contentOf(relative)));
            expectedTree << "7_watched/" + relative.chopped(4) + "_P.mp4";
        } else {
            QVERIFY2(item.outputPath.isEmpty(), qPrintable(item.outputPath));
            QVERIFY2(lineMatches(item.errorMessage, manualError), qPrintable(item.errorMessage.left(200)));
        }
        // The output path the batch wrote to, for the line of a file that
        // succeeded without its file.
        FileItem shown = item;
        shown.outputPath = root + u'/' + relative.chopped(4) + "_P.mp4";
        expectedLines << fill(manualLine, shown);
    }
    const QString mismatch = compareLines(withoutStartBlocks(capture.lines()), expectedLines);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    expectedTree.sort();
    QCOMPARE(treeOf(output()), expectedTree); // no partial or stray file
    QCOMPARE(packagerRuns(record()), packager == ResourceCopy::intact ? 2 : 0);
}

void TestPackagerFaults::faultInAutomaticRun()
{
    QFETCH(QStringList, environment);
    QFETCH(int, packager);
    QFETCH(bool, completed);
    QFETCH(QString, autoError);
    QFETCH(QString, autoLine);

    const qsizetype profilesBefore = m_double->createdProfiles().size();
    auto state = makeAutoState();
    runPass(*state); // first sighting, folder provisioned
    const QList<QStringList> mapping = sqlRows(dbPath(), "SELECT license_id FROM Folder_License_Map");
    QCOMPARE(mapping.size(), 1);
    const QString license = mapping[0][0];
    const QString layout = output() + u'/' + license + "_12_A";
    {
        const auto resources = applyPackager(packager);
        QVERIFY(packager == ResourceCopy::intact || resources);
        const auto scoped = applyEnvironment(environment);
        DiagnosticCapture capture;
        runPass(*state);

        QStringList expectedLines;
        QCOMPARE(state->files().size(), kFiles.size());
        for (const FileItem &item : state->files()) {
            QCOMPARE(item.status, completed ? FileStatus::completed : FileStatus::failed);
            // Set before the run, so also for a failure.
            QCOMPARE(item.outputPath, layout + u'/' + item.name.chopped(4) + "_P.mp4");
            if (!completed)
                QVERIFY2(lineMatches(item.errorMessage, autoError), qPrintable(item.errorMessage.left(200)));
            QCOMPARE(QFileInfo::exists(item.outputPath), completed);
            expectedLines << fill(autoLine, item);
        }
        const QString mismatch = compareLines(capture.lines(), expectedLines);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details"),
                 QList<QStringList>{{completed ? "2" : "0"}});
        QCOMPARE(packagerRuns(record()), packager == ResourceCopy::intact ? 2 : 0);
    }
    if (completed)
        return;

    // The fault has gone: each failed file is taken up again once it is next
    // judged stable, and ends encrypted and recorded, once.
    runPass(*state);
    runPass(*state);
    for (const FileItem &item : state->files()) {
        QCOMPARE(item.status, FileStatus::completed);
        QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor(license), item.outputPath),
                 std::optional<QByteArray>(contentOf("12_A/" + item.name)));
    }
    QCOMPARE(sqlRows(dbPath(), "SELECT file_name, profile_id, license_profile FROM File_Process_Details "
                               "ORDER BY file_name"),
             (QList<QStringList>{{"a.mp4", license, "12_A"}, {"b.mp4", license, "12_A"}}));
    QCOMPARE(m_double->createdProfiles().size() - profilesBefore, 1);
}

void TestPackagerFaults::faultInCommandLine()
{
    QFETCH(QStringList, environment);
    QFETCH(int, packager);
    QFETCH(bool, completed);
    QFETCH(QString, manualError);
    QFETCH(QString, manualLine);

    const auto resources = applyPackager(packager);
    QVERIFY(packager == ResourceCopy::intact || resources);
    const CliRun run =
        runCli({"encrypt", "--profile", "7", "--input", watched(), "--output", output(), "--email", m_account.email},
               cliEnvironment(m_dir->filePath("home"), m_account.authString, environment));

    QCOMPARE(run.exitCode, completed ? 0 : 1);
    QVERIFY(!run.err.isEmpty());
    QCOMPARE(run.err.last(), completed ? QStringLiteral("2 completed, 0 failed, 0 not encrypted, of 2 files")
                                       : QStringLiteral("0 completed, 2 failed, 0 not encrypted, of 2 files"));
    // One line per file, in the order they finished.
    QStringList progress = run.err.mid(0, run.err.size() - 1);
    QStringList expectedProgress, expectedLines;
    for (int i = 0; i < kFiles.size(); ++i) {
        const QString file = kFiles.at(i);
        QString error = manualError;
        error.replace(u'\n', u' ');
        error = error.trimmed();
        const QString line = completed ? "completed " + file : "failed " + file + ": " + error;
        expectedProgress << line;
        FileItem item;
        item.inputPath = watched() + u'/' + file;
        item.outputPath = output() + "/7_watched/" + file.chopped(4) + "_P.mp4";
        expectedLines << fill(manualLine, item);
    }
    for (int i = 0; i < progress.size(); ++i) {
        const QString prefix = QStringLiteral("[%1/2] ").arg(i + 1);
        QVERIFY2(progress[i].startsWith(prefix), qPrintable(progress[i].left(200)));
        progress[i] = progress[i].mid(prefix.size());
    }
    QString mismatch = compareLinesAnyOrder(progress, expectedProgress);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

    // Standard output in full: each file's start block and its outcome (the
    // outcome of one file may come after the start of the next).
    const QString rule(36, u'=');
    QStringList expectedOut{"✅ Login successful, return user ID: 1001"};
    for (const QString &line : run.out) {
        if (!line.startsWith("Input: "))
            continue;
        const QString file = line.mid(7).mid(watched().size() + 1);
        const qsizetype at = kFiles.indexOf(file);
        QVERIFY2(at >= 0, qPrintable(line));
        const QString outputPath = output() + "/7_watched/" + file.chopped(4) + "_P.mp4";
        expectedOut << rule << "Start encrypting:" << line << "Output: " + outputPath << "Domain: com"
                    << "Profile: " + LicenceServiceDouble::encryptedParamFor("7") << rule;
        expectedOut << asOutputLines({expectedLines.at(at)});
    }
    mismatch = compareLinesAnyOrder(run.out, expectedOut);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    for (const QString &file : kFiles)
        QCOMPARE(QFileInfo::exists(output() + "/7_watched/" + file.chopped(4) + "_P.mp4"), completed);
}

void TestPackagerFaults::hangingPackagerIsWaitedFor_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("action");
    QTest::newRow("manual batch, cancel confirmed") << "manual" << "cancel";
    QTest::newRow("manual batch, window closed") << "manual" << "close";
    QTest::newRow("automatic mode, stop confirmed") << "auto" << "cancel";
    QTest::newRow("automatic mode, window closed") << "auto" << "close";
}

// A packager that takes its time (as a hanging one does): neither cancel nor
// stop nor the window's close guard ends it; the running file still ends
// encrypted, the next one is never started.
void TestPackagerFaults::hangingPackagerIsWaitedFor()
{
    QFETCH(QString, mode);
    QFETCH(QString, action);
#ifndef KORVANE_HAVE_CLOSE_GUARD
    if (action == "close")
        QSKIP("the close guard is built with the desktop application only");
#endif
    std::unique_ptr<ManualEncryptionState> manual;
    std::unique_ptr<AutoEncryptionState> automatic;
    if (mode == "auto") {
        automatic = makeAutoState();
        runPass(*automatic); // first sighting
    } else {
        manual = makeManualState();
    }
    // The packager does not end until the test lets it go, as a hanging one.
    PackagerHold hold(m_dir->filePath("hold"));
    QVERIFY(hold.isHeld());
    ScriptedPrompt prompt;
    prompt.answers = {true};
    std::optional<std::shared_future<void>> closing;
    std::optional<QSignalSpy> started;
    std::optional<QSignalSpy> passEnded;
    if (automatic) {
        started.emplace(automatic.get(), &AutoEncryptionState::currentProcessingFileIDChanged);
        passEnded.emplace(automatic.get(), &AutoEncryptionState::passFinished);
    }
    if (automatic)
        automatic->startWatching();
    else
        manual->startEncryption();
    QTRY_COMPARE_WITH_TIMEOUT(childProcesses("mp4encrypt").size(), 1, kWaitMs);
    if (automatic)
        QTRY_COMPARE_WITH_TIMEOUT(started->count(), 1, kWaitMs);

    if (action == "cancel") {
        if (automatic)
            automatic->confirmStopWatching(prompt);
        else
            manual->cancelEncryption(prompt);
    } else {
#ifdef KORVANE_HAVE_CLOSE_GUARD
        GuardedWindow window;
        ScreenCloseGuard guard(automatic ? TaskType::autoScanning : TaskType::manualEncryption, [&] {
            closing = automatic ? automatic->stopWatchingForClose() : manual->requestCancel();
        });
        guard.attachWindowDelegate(&window, true, false);
        QVERIFY(window.windowShouldClose(prompt)); // the user confirmed the close alert
        QVERIFY(closing.has_value());
        QVERIFY(closing->wait_for(0s) != std::future_status::ready);
#endif
    }
    QCOMPARE(prompt.count(PromptRecord::confirm), 1);
    // The action has returned and the packager is still running.
    QCOMPARE(childProcesses("mp4encrypt").size(), 1);
    if (automatic) {
        QVERIFY(!automatic->isWatching());
        QVERIFY(automatic->isProcessing());
    } else {
        QVERIFY(manual->hasRunningWorker());
    }
    QVERIFY(hold.release());
    if (automatic) {
        QTRY_VERIFY_WITH_TIMEOUT(!automatic->isProcessing() && !automatic->hasRunningWorker(), kWaitMs);
        // The end of the pass comes after every change it handed over.
        QTRY_COMPARE_WITH_TIMEOUT(passEnded->count(), 1, kWaitMs);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!manual->isProcessing() && !manual->hasRunningWorker(), kWaitMs);
    }
    if (closing)
        QTRY_VERIFY_WITH_TIMEOUT(closing->wait_for(0s) == std::future_status::ready, kWaitMs);

    // The running file ran to its end; the next one was never started.
    QCOMPARE(packagerRuns(record()), 1);
    const QList<FileItem> files = automatic ? automatic->files() : manual->files();
    QCOMPARE(files.size(), 2);
    int done = 0;
    for (const FileItem &item : files) {
        if (item.status == FileStatus::completed) {
            ++done;
            QVERIFY(QFileInfo(item.outputPath).isFile());
        } else {
            QCOMPARE(item.status, FileStatus::pending);
        }
    }
    QCOMPARE(done, 1);
    if (automatic)
        QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details"), QList<QStringList>{{"1"}});
}

KORVANE_RELIABILITY_MAIN(TestPackagerFaults)
#include "tst_faults_packager.moc"
