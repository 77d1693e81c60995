// Fault matrix, packager: each row is a way the packager can go wrong, run
// through the manual batch, the automatic run and `korvane-batch encrypt`,
// with what the items, the processing log, standard output, the output
// folder and the exit status must show. Nothing is lost, no failure is shown
// as a success, and a failed file of the automatic mode is encrypted once the
// fault has gone.

#include "AutoEncryptionState.h"
#include "FaultMatrixFixture.h"
#include "LicenceServiceDouble.h"
#include "ManualEncryptionState.h"
#include "Mp4EncryptPackager.h"
#include "NotificationCenter.h"
#include "ScriptedPrompt.h"
#include "SubFolderEncryption.h"
#include "TemporaryOutput.h"
#include "tst_auto_support.h"
#include "tst_reliability_support.h"

#ifdef KORVANE_HAVE_CLOSE_GUARD
#include "GuardedWindow.h"
#include "ScreenCloseGuard.h"
#endif

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <future>
#include <memory>
#include <unistd.h>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kWaitMs = 120000;
// What "at once" is given on a busy machine; the wait ends as soon as it happens.
constexpr int kAtOnceMs = 30000;
const QStringList kFiles = {QStringLiteral("12_A/a.mp4"), QStringLiteral("12_A/b.mp4")};
// The stand-in's line for KORVANE_STANDIN_OUTPUT_BYTES.
const QByteArray kFloodLine = "stand-in packager progress output ........................................\n";
// How far a batch or a pass may raise the memory of the process, whatever the
// packager writes.
constexpr qint64 kMemoryRiseBound = 32 * 1024 * 1024;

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

// Of what the stand-in writes for KORVANE_STANDIN_OUTPUT_BYTES=total (`line`
// repeated, cut at `total` bytes), the end an outcome keeps: the last 64 KiB,
// from the first whole character on.
QString keptEndOfFlood(const QByteArray &line, qint64 total)
{
    QByteArray end;
    for (qint64 at = std::max<qint64>(0, total - kPackagerOutputKeptBytes); at < total; ++at)
        end += line.at(at % line.size());
    qsizetype start = 0;
    while (total > kPackagerOutputKeptBytes && start < 3 && (uchar(end.at(start)) & 0xc0) == 0x80)
        ++start;
    return QString::fromUtf8(end.mid(start));
}

// How far the resident memory of this process rose above where it was when
// the object was made; nothing where the peak cannot be reset, or under a
// sanitizer, whose own bookkeeping (freed memory held back, shadow memory)
// says nothing about the program's.
class MemoryRise
{
public:
    MemoryRise()
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        return;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
        return;
#endif
#endif
        const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
        const bool reset = fd >= 0 && ::write(fd, "5", 1) == 1; // the peak starts again from now
        if (fd >= 0)
            ::close(fd);
        if (reset)
            m_start = statusBytes("VmRSS:");
    }
    std::optional<qint64> rise() const
    {
        const qint64 peak = statusBytes("VmHWM:");
        if (m_start < 0 || peak < 0)
            return std::nullopt;
        return peak - m_start;
    }

private:
    static qint64 statusBytes(const QByteArray &key)
    {
        for (const QByteArray &line : readFile(QStringLiteral("/proc/self/status")).split('\n')) {
            if (line.startsWith(key))
                return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
        return -1;
    }
    qint64 m_start = -1;
};

// Whether `signal`, sent to process `pid`, still waits to be taken there.
bool signalPending(qint64 pid, int signal)
{
    for (const QByteArray &line : readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
        if (line.startsWith("ShdPnd:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

QString fill(QString pattern, const FileItem &item)
{
    pattern.replace(QStringLiteral("{input}"), item.inputPath);
    pattern.replace(QStringLiteral("{output}"), item.outputPath);
    pattern.replace(QStringLiteral("{name}"), item.name);
    return pattern;
}

// The one line that says a packager copy of `packager` (missing, or not
// executable) in the resource folder `folder` cannot be run.
QString unrunnablePackagerLine(int packager, const QString &folder)
{
    const QString program = folder + QStringLiteral("/mp4encrypt");
    return QStringLiteral("the packager cannot be run: ")
           + (packager == ResourceCopy::missing ? program + QStringLiteral(" does not exist")
                                                : program + QStringLiteral(" is not executable"))
           + QStringLiteral(" (looked for in the resource folder, as neither --packager nor KORVANE_PACKAGER names "
                            "one); nothing is encrypted. Name the vendor's mp4encrypt with --packager PATH or "
                            "KORVANE_PACKAGER=PATH, or make it an executable file there");
}

} // namespace

class TestPackagerFaults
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
    void faultInAutomaticRun_data() { addRows(); }
    void faultInAutomaticRun();
    void faultInCommandLine_data() { addRows(); }
    void faultInCommandLine();
    void hangingPackagerIsWaitedFor_data();
    void hangingPackagerIsWaitedFor();
    void secondSignalLeavesAtOnce_data();
    void secondSignalLeavesAtOnce();

private:
    void addRows();
    std::unique_ptr<ResourceCopy> applyPackager(int packager);
    std::vector<std::unique_ptr<ScopedEnvironment>> applyEnvironment(const QStringList &environment);
    std::unique_ptr<ManualEncryptionState> makeManualState();
    std::unique_ptr<AutoEncryptionState> makeAutoState();
    QByteArray earlierCopyOf(const QString &relative) const { return "earlier copy of " + relative.toUtf8(); }
    // The encrypted copies below the output folder, relative.
    QStringList encryptedCopies() const { return treeOf(output()).filter(QRegularExpression("_P\\.mp4$")); }
};

void TestPackagerFaults::initTestCase()
{
    m_account.profiles = {{"7", "Basic"}};
    startService();
}

void TestPackagerFaults::init()
{
    startRow();
    for (const QString &file : kFiles)
        QVERIFY(writeFile(watched() + u'/' + file, contentOf(file)));
}

void TestPackagerFaults::cleanup()
{
    endRow();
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
    // A file is at each output path before the run (and left as it was).
    QTest::addColumn<bool>("outputBefore");

    const QString launch = QStringLiteral("execvp: …");
    const QString flood = keptEndOfFlood(kFloodLine, 10485760);
    const QString missing = Mp4EncryptPackager().wroteNoOutputMessage();

    QTest::newRow("packager file missing")
        << QStringList{} << int(ResourceCopy::missing) << false << launch << "❌ Encryption failed: execvp: …" << launch
        << "Encryption failed: execvp: …" << false;
    QTest::newRow("packager without execute permission")
        << QStringList{} << int(ResourceCopy::notExecutable) << false << launch << "❌ Encryption failed: execvp: …"
        << launch << "Encryption failed: execvp: …" << false;
    QTest::newRow("killed by SIGKILL") << QStringList{"KORVANE_STANDIN_SIGNAL=9"} << int(ResourceCopy::intact) << false
                                       << "Encryption failed"
                                       << "❌ Encryption failed: "
                                       << ""
                                       << "Encryption failed: " << false;
    QTest::newRow("killed by SIGTERM after a message")
        << QStringList{"KORVANE_STANDIN_MESSAGE=dying\n", "KORVANE_STANDIN_SIGNAL=15"} << int(ResourceCopy::intact)
        << false << "dying\n"
        << "❌ Encryption failed: dying\n"
        << "dying\n"
        << "Encryption failed: dying\n"
        << false;
    QTest::newRow("10 MB of output, then status 0")
        << QStringList{"KORVANE_STANDIN_OUTPUT_BYTES=10485760"} << int(ResourceCopy::intact) << true << ""
        << "✅ Encryption completed: {input}"
        << ""
        << "✅ File processing record added successfully: {name}" << false;
    QTest::newRow("10 MB of output, then status 1")
        << QStringList{"KORVANE_STANDIN_OUTPUT_BYTES=10485760", "KORVANE_STANDIN_EXIT=1"} << int(ResourceCopy::intact)
        << false << flood << "❌ Encryption failed: " + flood << flood << "Encryption failed: " + flood << false;
    QTest::newRow("output not UTF-8, status 1")
        << QStringList{"KORVANE_STANDIN_INVALID_UTF8=1", "KORVANE_STANDIN_EXIT=1"} << int(ResourceCopy::intact) << false
        << "Encryption failed"
        << "❌ Encryption failed: "
        << "Unknown error"
        << "Encryption failed: Unknown error" << false;
    QTest::newRow("output not UTF-8, status 0")
        << QStringList{"KORVANE_STANDIN_INVALID_UTF8=1"} << int(ResourceCopy::intact) << true << ""
        << "✅ Encryption completed: {input}"
        << ""
        << "✅ File processing record added successfully: {name}" << false;
    QTest::newRow("status 0 without writing the output file")
        << QStringList{"KORVANE_STANDIN_SKIP_OUTPUT=1"} << int(ResourceCopy::intact) << false << missing
        << "❌ Encryption failed: " + missing + ": {output}" << missing << "Encryption failed: " + missing + ": {output}"
        << false;
    QTest::newRow("status 0 leaving an earlier output file untouched")
        << QStringList{"KORVANE_STANDIN_SKIP_OUTPUT=1"} << int(ResourceCopy::intact) << false << missing
        << "❌ Encryption failed: " + missing + ": {output}" << missing << "Encryption failed: " + missing + ": {output}"
        << true;
    // Only the end is kept, and the memory of the process stays where it was.
    const QString deluge = keptEndOfFlood(kFloodLine, 50331648);
    QTest::newRow("48 MiB of output, then status 1")
        << QStringList{"KORVANE_STANDIN_OUTPUT_BYTES=50331648", "KORVANE_STANDIN_EXIT=1"} << int(ResourceCopy::intact)
        << false << deluge << "❌ Encryption failed: " + deluge << deluge << "Encryption failed: " + deluge << false;
    // 13 bytes a line: 64 KiB before the end falls inside a character.
    const QByteArray chinese = "视频进度\n";
    const QString chineseEnd = keptEndOfFlood(chinese, 13 * 500000);
    QTest::newRow("6 MiB of three-byte characters, then status 1: the end begins at a whole character")
        << QStringList{"KORVANE_STANDIN_OUTPUT_BYTES=6500000",
                       "KORVANE_STANDIN_OUTPUT_LINE=" + QString::fromUtf8(chinese), "KORVANE_STANDIN_EXIT=1"}
        << int(ResourceCopy::intact) << false << chineseEnd << "❌ Encryption failed: " + chineseEnd << chineseEnd
        << "Encryption failed: " + chineseEnd << false;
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
        scoped.push_back(std::make_unique<ScopedEnvironment>(names.last().constData(), pair.section(u'=', 1).toUtf8()));
    }
    return scoped;
}

std::unique_ptr<ManualEncryptionState> TestPackagerFaults::makeManualState()
{
    auto state = std::make_unique<ManualEncryptionState>(m_user);
    state->setInputDirectory(watched());
    state->setOutputDirectory(output());
    state->setSelectedLicenseProfile(LicenseProfile{"7", "Basic"});
    state->loadFiles();
    return state;
}

std::unique_ptr<AutoEncryptionState> TestPackagerFaults::makeAutoState()
{
    auto state = std::make_unique<AutoEncryptionState>(m_user, openProcessLog(dbPath()));
    state->prepareDatabase();
    state->setWatchDirectory(watched());
    state->setOutputDirectory(output());
    setProgramClock(m_clock);
    state->settings().setLookInterval(1h);
    return state;
}

void TestPackagerFaults::faultInManualBatch()
{
    QFETCH(QStringList, environment);
    QFETCH(int, packager);
    QFETCH(bool, completed);
    QFETCH(QString, manualError);
    QFETCH(QString, manualLine);
    QFETCH(bool, outputBefore);

    const QString root = output() + "/7_watched";
    QStringList expectedTree{"7_watched", "7_watched/12_A"};
    for (const QString &file : kFiles) {
        if (outputBefore)
            QVERIFY(writeFile(root + u'/' + file.chopped(4) + "_P.mp4", earlierCopyOf(file)));
        if (outputBefore && !completed)
            expectedTree << "7_watched/" + file.chopped(4) + "_P.mp4";
    }
    const auto resources = applyPackager(packager);
    QVERIFY(packager == ResourceCopy::intact || resources);
    const auto scoped = applyEnvironment(environment);
    auto state = makeManualState();
    QCOMPARE(state->files().size(), kFiles.size());
    ProcessingRecorder recorder;
    DiagnosticCapture capture;
    const MemoryRise memory;
    state->startEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(!state->isProcessing() && !state->hasRunningWorker(), kWaitMs);
    if (const std::optional<qint64> rise = memory.rise())
        QVERIFY2(*rise < kMemoryRiseBound, qPrintable(QStringLiteral("the batch took %1 bytes more").arg(*rise)));

    QStringList expectedLines;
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
            if (outputBefore)
                QCOMPARE(readFile(root + u'/' + relative.chopped(4) + "_P.mp4"), earlierCopyOf(relative));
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
    QFETCH(bool, outputBefore);

    const qsizetype profilesBefore = m_double->createdProfiles().size();
    auto state = makeAutoState();
    runPass(*state); // first sighting, folder provisioned
    const QList<QStringList> mapping = sqlRows(dbPath(), "SELECT license_id FROM Folder_License_Map");
    QCOMPARE(mapping.size(), 1);
    const QString license = mapping[0][0];
    const QString layout = output() + u'/' + license + "_12_A";
    for (const QString &file : kFiles) {
        if (outputBefore)
            QVERIFY(writeFile(layout + u'/' + file.mid(5).chopped(4) + "_P.mp4", earlierCopyOf(file)));
    }
    {
        const auto resources = applyPackager(packager);
        QVERIFY(packager == ResourceCopy::intact || resources);
        const auto scoped = applyEnvironment(environment);
        DiagnosticCapture capture;
        const MemoryRise memory;
        runPass(*state);
        if (const std::optional<qint64> rise = memory.rise())
            QVERIFY2(*rise < kMemoryRiseBound, qPrintable(QStringLiteral("the pass took %1 bytes more").arg(*rise)));

        // A packager that cannot be run is found before the first file: the
        // passes list, provision and start nothing, and say why once.
        if (packager != ResourceCopy::intact) {
            runPass(*state);
            QCOMPARE(state->files().size(), 0);
            QCOMPARE(capture.lines(), QStringList{"❌ " + unrunnablePackagerLine(packager, resources->path())});
            QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details"), QList<QStringList>{{"0"}});
            QCOMPARE(packagerRuns(record()), 0);
            QCOMPARE(treeOf(output()), QStringList{});
        }
        QStringList expectedLines;
        if (packager == ResourceCopy::intact) {
            QCOMPARE(state->files().size(), kFiles.size());
            for (const FileItem &item : state->files()) {
                QCOMPARE(item.status, completed ? FileStatus::completed : FileStatus::failed);
                // Set before the run, so also for a failure.
                QCOMPARE(item.outputPath, layout + u'/' + item.name.chopped(4) + "_P.mp4");
                if (!completed)
                    QVERIFY2(lineMatches(item.errorMessage, autoError), qPrintable(item.errorMessage.left(200)));
                QCOMPARE(QFileInfo::exists(item.outputPath), completed || outputBefore);
                if (!completed && outputBefore)
                    QCOMPARE(readFile(item.outputPath), earlierCopyOf("12_A/" + item.name));
                expectedLines << fill(autoLine, item);
            }
            const QString mismatch = compareLines(capture.lines(), expectedLines);
            QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
            QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details"),
                     QList<QStringList>{{completed ? "2" : "0"}});
            QCOMPARE(packagerRuns(record()), 2);
        }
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
    QFETCH(bool, outputBefore);

    for (const QString &file : kFiles) {
        if (outputBefore)
            QVERIFY(writeFile(output() + "/7_watched/" + file.chopped(4) + "_P.mp4", earlierCopyOf(file)));
    }
    const auto resources = applyPackager(packager);
    QVERIFY(packager == ResourceCopy::intact || resources);
    const CliRun run =
        runCli({"encrypt", "--profile", "7", "--input", watched(), "--output", output(), "--email", m_account.email},
               cliEnvironment(home(), m_account.authString, environment));

    QCOMPARE(run.exitCode, completed ? 0 : 1);
    QVERIFY(!run.err.isEmpty());
    // A packager that cannot be run is found before the sign-in: one line,
    // and nothing started.
    if (packager != ResourceCopy::intact) {
        QCOMPARE(run.err, QStringList{"korvane-batch: " + unrunnablePackagerLine(packager, resources->path())});
        QCOMPARE(run.out, QStringList{});
        QCOMPARE(treeOf(output()), QStringList{});
        QCOMPARE(packagerRuns(record()), 0);
        return;
    }
    QCOMPARE(elapsedMarked(run.err.last()),
             (completed ? QStringLiteral("2 completed, 0 failed, 0 not encrypted, of 2 files")
                        : QStringLiteral("0 completed, 2 failed, 0 not encrypted, of 2 files"))
                 + kElapsedMark);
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
    for (const QString &file : kFiles) {
        const QString copy = output() + "/7_watched/" + file.chopped(4) + "_P.mp4";
        QCOMPARE(QFileInfo::exists(copy), completed || outputBefore);
        if (!completed && outputBefore)
            QCOMPARE(readFile(copy), earlierCopyOf(file));
    }
}

void TestPackagerFaults::hangingPackagerIsWaitedFor_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("action");
    QTest::newRow("manual batch, cancel confirmed") << "manual"
                                                    << "cancel";
    QTest::newRow("manual batch, window closed") << "manual"
                                                 << "close";
    QTest::newRow("automatic mode, stop confirmed") << "auto"
                                                    << "cancel";
    QTest::newRow("automatic mode, window closed") << "auto"
                                                   << "close";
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
        started.emplace(automatic.get(), &AutoEncryptionState::currentProcessingFileIdChanged);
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

void TestPackagerFaults::secondSignalLeavesAtOnce_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::newRow("encrypt, SIGTERM twice") << "encrypt" << int(SIGTERM) << int(SIGTERM);
    QTest::newRow("encrypt, SIGINT then SIGTERM") << "encrypt" << int(SIGINT) << int(SIGTERM);
    QTest::newRow("watch, SIGTERM twice") << "watch" << int(SIGTERM) << int(SIGTERM);
    QTest::newRow("watch, SIGINT twice") << "watch" << int(SIGINT) << int(SIGINT);
}

// Asked twice to stop while a file is being encrypted, korvane-batch leaves
// at once with status 130 instead of waiting for the file. The packager runs
// in a process group of its own, goes on, and still writes its file.
void TestPackagerFaults::secondSignalLeavesAtOnce()
{
    QFETCH(QString, command);
    QFETCH(int, first);
    QFETCH(int, second);

    PackagerHoldEach hold(m_dir->filePath("holds"));
    for (const QString &file : kFiles)
        QVERIFY(hold.hold(file.section(u'/', -1)));
    const QStringList arguments =
        command == "encrypt"
            ? QStringList{"encrypt",  "--profile", "7",       "--input",      watched(),
                          "--output", output(),    "--email", m_account.email}
            : QStringList{"watch", "--watch", watched(), "--output", output(), "--email", m_account.email};
    QProcess cli;
    cli.setProcessEnvironment(cliEnvironment(home(), m_account.authString));
    cli.start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), arguments);
    QVERIFY(cli.waitForStarted(kWaitMs));
    const qint64 pid = cli.processId();
    const auto leave = qScopeGuard([&cli] {
        cli.kill();
        cli.waitForFinished(kWaitMs);
    });

    QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), 1, kWaitMs);
    const QString running = hold.hasStarted("a.mp4") ? "12_A/a.mp4" : "12_A/b.mp4";
    QCOMPARE(::kill(pid_t(pid), first), 0);
    // Taken by its handler: the second one cannot merge with it.
    QTRY_VERIFY_WITH_TIMEOUT(!signalPending(pid, first), kWaitMs);
    QByteArray err;
    if (command == "encrypt")
        QTRY_VERIFY_WITH_TIMEOUT(
            (err += cli.readAllStandardError()).contains("korvane-batch: interrupted; stopping after the running file"),
            kWaitMs);
    QCOMPARE(::kill(pid_t(pid), second), 0);
    QVERIFY2(cli.waitForFinished(kAtOnceMs), "still waiting for the running file after a second signal");
    err += cli.readAllStandardError();
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 130);
    QVERIFY2(err.contains("korvane-batch: interrupted again; leaving now"), err.constData());

    // It left while the packager was still held, which then goes on by itself
    // and writes its whole copy, under the run's own hidden name: only the
    // tool, gone now, gives a copy its final name.
    QCOMPARE(encryptedCopies(), QStringList{});
    QVERIFY(hold.release(running.section(u'/', -1)));
    const auto runsCopies = [this] {
        return treeOf(output()).filter(QRegularExpression("/\\.[^/]*_P\\.[0-9a-f]{8}\\.mp4$"));
    };
    QTRY_COMPARE_WITH_TIMEOUT(runsCopies().size(), 1, kWaitMs);
    const QString copy = runsCopies().first();
    const QString profile = command == "encrypt" ? QStringLiteral("7") : copy.section(u'_', 0, 0);
    const QString finalCopy = (command == "encrypt" ? "7_watched/" : profile + '_') + running.chopped(4) + "_P.mp4";
    QVERIFY2(TemporaryOutput::isTemporaryOf(copy.section(u'/', -1), output() + u'/' + finalCopy), qPrintable(copy));
    QCOMPARE(copy.section(u'/', 0, -2), finalCopy.section(u'/', 0, -2));
    // Renamed into place by the packager once it was done: whole.
    QTRY_COMPARE_WITH_TIMEOUT(treeOf(output()).filter(".partial").size(), 0, kWaitMs);
    QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor(profile), output() + u'/' + copy),
             std::optional<QByteArray>(contentOf(running)));
    QCOMPARE(encryptedCopies(), QStringList{});
    QCOMPARE(hold.startedCount(), 1); // nothing started after the tool had gone
}

KORVANE_RELIABILITY_MAIN(TestPackagerFaults)
#include "tst_faults_packager.moc"
