// What a manual batch leaves in the output folder: each run writes to a
// hidden name of its own beside its copy's, which takes the final name only
// when the run has succeeded; nothing else reaches a final name, and nothing
// of a run is left behind.

#include "FileNaming.h"
#include "ManualBatchFixture.h"
#include "OutputTree.h"
#include "PackagerRunner.h"
#include "TemporaryOutput.h"

#include <memory>
#include <optional>

using namespace korvane;
using namespace korvane::testing;

namespace {

// A packager that writes part of a copy at the path it is given and then
// ends as its shell line says: what a packager that fails half-way, or is
// killed, may leave.
class HalfWritingPackager final : public Packager
{
public:
    explicit HalfWritingPackager(QString ending)
        : m_ending(std::move(ending))
    {
    }
    PackagerOutcome run(const PackagerRequest &request) const override
    {
        const QString script = QStringLiteral("printf 'half a co' > \"$1\"; ") + m_ending;
        return runPackagerProgram(QStringLiteral("/bin/sh"),
                                  {QStringLiteral("-c"), script, QStringLiteral("sh"), request.outputPath}, request);
    }
    QString executableNotFoundMessage() const override { return QStringLiteral("sh is missing"); }
    QString wroteNoOutputMessage() const override { return QStringLiteral("sh wrote nothing"); }

private:
    QString m_ending;
};

} // namespace

class TestManualBatchOutputs
    : public QObject
    , private ManualBatchFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setUpTestCase(); }
    void init() { setUp(); }

    void eachRunWritesBesideItsCopy();
    void failingRunLeavesNoFileBehind_data();
    void failingRunLeavesNoFileBehind();
    void cancelledBatchLeavesOnlyFinishedCopies_data();
    void cancelledBatchLeavesOnlyFinishedCopies();
    void copyThatCannotTakeItsNameFailsTheItem();
    void leftoverOfAnEarlierRunGoesWithTheNextCopy();

private:
    QString profileFolder() const { return output() + "/7_clips"; }
};

// The stand-in is handed a hidden name of the run's own in the copy's
// folder, with the copy's extension; the user sees the final name.
void TestManualBatchOutputs::eachRunWritesBesideItsCopy()
{
    auto state = makeState({"a.mp4", "sub/b.MP3", "c.pdf"});
    state->setJobs(2);
    DiagnosticCapture capture;
    startAndWait(*state);
    QCOMPARE(statuses(*state), QList<FileStatus>(3, FileStatus::completed));

    const QStringList written = packagerOutputPaths(record());
    QCOMPARE(written.size(), 3);
    for (const FileItem &item : state->files()) {
        QVERIFY(capture.contains("Output: " + item.outputPath));
        QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor("7"), item.outputPath),
                 std::optional<QByteArray>("content of " + QDir(input()).relativeFilePath(item.inputPath).toUtf8()));
        int runs = 0;
        for (const QString &path : written) {
            const QString name = path.section(u'/', -1);
            if (path.section(u'/', 0, -2) != item.outputPath.section(u'/', 0, -2)
                || !TemporaryOutput::isTemporaryOf(name, item.outputPath))
                continue;
            ++runs;
            QVERIFY2(name.startsWith(u'.'), qPrintable(name));
            QCOMPARE(fileExtension(name), fileExtension(item.outputPath));
        }
        QCOMPARE(runs, 1);
    }
    QCOMPARE(treeOf(profileFolder()), (QStringList{"a_P.mp4", "c_P.pdf", "sub", "sub/b_P.MP3"}));
}

void TestManualBatchOutputs::failingRunLeavesNoFileBehind_data()
{
    QTest::addColumn<QString>("ending");   // of the half-writing packager; empty: the stand-in
    QTest::addColumn<QByteArray>("fault"); // a switch of the stand-in
    QTest::addColumn<QString>("faultValue");
    QTest::newRow("exits with an error after writing part of its copy")
        << "echo 'disk trouble' >&2; exit 3" << QByteArray() << QString();
    QTest::newRow("killed by a signal after writing part of its copy") << "kill -KILL $$" << QByteArray() << QString();
    QTest::newRow("stand-in killed by a signal") << QString() << QByteArray("KORVANE_STANDIN_SIGNAL") << "9";
    QTest::newRow("stand-in exits 0 without a copy") << QString() << QByteArray("KORVANE_STANDIN_SKIP_OUTPUT") << "1";
}

// A run that did not succeed reaches no final name: the copy an earlier
// batch made there stays as it was, and the run's own file goes.
void TestManualBatchOutputs::failingRunLeavesNoFileBehind()
{
    QFETCH(QString, ending);
    QFETCH(QByteArray, fault);
    QFETCH(QString, faultValue);
    std::shared_ptr<const Packager> packager = defaultPackager();
    if (!ending.isEmpty())
        packager = std::make_shared<const HalfWritingPackager>(ending);
    auto state = makeState({"a.mp4", "b.mp4"}, "7", packager);
    QVERIFY(writeFile(profileFolder() + "/a_P.mp4", "an earlier batch's copy"));
    std::optional<ScopedEnvironment> faultSwitch;
    if (!fault.isEmpty())
        faultSwitch.emplace(fault.constData(), faultValue.toUtf8());
    startAndWait(*state);
    QCOMPARE(statuses(*state), QList<FileStatus>(2, FileStatus::failed));
    for (const FileItem &item : state->files()) {
        QVERIFY(item.outputPath.isEmpty());
        QVERIFY(!item.errorMessage.isEmpty());
    }
    QCOMPARE(treeOf(profileFolder()), QStringList{"a_P.mp4"});
    QCOMPARE(readFile(profileFolder() + "/a_P.mp4"), QByteArray("an earlier batch's copy"));
}

void TestManualBatchOutputs::cancelledBatchLeavesOnlyFinishedCopies_data()
{
    QTest::addColumn<bool>("onTheScreen"); // Cancel confirmed, or the window closed
    QTest::newRow("Cancel on the screen") << true;
    QTest::newRow("window closed") << false;
}

// A cancel starts no further file and lets the running one finish: its copy
// takes its name once it is done, and no run's file is left.
void TestManualBatchOutputs::cancelledBatchLeavesOnlyFinishedCopies()
{
    QFETCH(bool, onTheScreen);
    auto state = makeState({"a.mp4", "b.mp4", "c.mp4"});
    PackagerHoldEach hold(m_work->filePath("holds"));
    for (const FileItem &item : state->files())
        QVERIFY(hold.hold(item.name));
    const FileItem first = state->files().first();
    ConfirmingPrompt prompt(true);
    state->startEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(hold.hasStarted(first.name), kWaitMs);
    QVERIFY(runQueuedWork());
    if (onTheScreen)
        state->cancelEncryption(prompt);
    else
        state->requestCancel();
    for (const FileItem &item : state->files())
        QVERIFY(hold.release(item.name));
    QTRY_VERIFY_WITH_TIMEOUT(!state->isProcessing() && !state->hasRunningWorker(), kWaitMs);
    QCOMPARE(hold.startedCount(), 1);
    QCOMPARE(statuses(*state), (QList<FileStatus>{FileStatus::completed, FileStatus::pending, FileStatus::pending}));
    const QString finalName = encryptedFileName(first.inputPath);
    QCOMPARE(treeOf(profileFolder()), QStringList{finalName});
    QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor("7"), profileFolder() + u'/' + finalName),
             std::optional<QByteArray>("content of " + first.name.toUtf8()));
}

// The move to the final name can fail too (a folder in its place): the
// item says so, the run's file goes, and the next file goes on.
void TestManualBatchOutputs::copyThatCannotTakeItsNameFailsTheItem()
{
    auto state = makeState({"a.mp4", "b.mp4"});
    QVERIFY(writeFile(profileFolder() + "/a_P.mp4/someone's.txt", "kept"));
    DiagnosticCapture capture;
    startAndWait(*state);
    const int a = state->files().at(0).name == u"a.mp4" ? 0 : 1;
    QCOMPARE(state->files().at(a).status, FileStatus::failed);
    QCOMPARE(state->files().at(1 - a).status, FileStatus::completed);
    const FileItem &failed = state->files().at(a);
    const QString finalPath = profileFolder() + "/a_P.mp4";
    QVERIFY(failed.outputPath.isEmpty());
    QVERIFY2(failed.errorMessage.startsWith("The encrypted copy could not be moved to " + finalPath + ": ")
                 && failed.errorMessage.size() > finalPath.size() + 43,
             qPrintable(failed.errorMessage));
    QCOMPARE(capture.lines().filter("❌ Encrypted, but the copy could not be moved to " + finalPath).size(), 1);
    QVERIFY(capture.lines().filter(finalPath).last().endsWith(": " + failed.inputPath));
    QCOMPARE(treeOf(profileFolder()), (QStringList{"a_P.mp4", "a_P.mp4/someone's.txt", "b_P.mp4"}));
}

// What a killed tool left beside a copy can never take the final name: it
// goes once the copy is written again, and another copy's stays.
void TestManualBatchOutputs::leftoverOfAnEarlierRunGoesWithTheNextCopy()
{
    auto state = makeState({"a.mp4"});
    QVERIFY(writeFile(profileFolder() + "/.a_P.0123abcd.mp4", "left by a killed tool"));
    QVERIFY(writeFile(profileFolder() + "/.b_P.0123abcd.mp4", "another copy's"));
    startAndWait(*state);
    QCOMPARE(statuses(*state), QList<FileStatus>{FileStatus::completed});
    QCOMPARE(treeOf(profileFolder()), (QStringList{".b_P.0123abcd.mp4", "a_P.mp4"}));
}

QTEST_GUILESS_MAIN(TestManualBatchOutputs)
#include "tst_manualbatchoutputs.moc"
