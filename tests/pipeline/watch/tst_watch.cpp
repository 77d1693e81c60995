/*
 * Tests the watch passes of AutoEncryptionState, and the stability rule they apply, on real files
 * below a temporary folder, with a licence service double and a clock that the tests move by hand.
 * A typical test writes files below watched(), builds a state with makeState() and calls runPass()
 * once so that files are seen and folders provisioned, then again so that unchanged files are
 * encrypted. Results are read from the rows in files(), the log database, the output folder and
 * the record file that runCount() counts. Work happens on other threads and comes back through the
 * event loop, so signal spies are set up before the action they wait for. To catch a pass in the
 * middle of a file, tests hold the packager, request something, and then release it.
 */
#include "AutoEncryptionState.h"
#include "Diagnostics.h"
#include "FolderListing.h"
#include "InterfaceThread.h"
#include "LicenceServiceDouble.h"
#include "Localization.h"
#include "ManualClock.h"
#include "NotificationCenter.h"
#include "PassSchedule.h"
#include "ProcessLog.h"
#include "ProcessLogSeed.h"
#include "UserPrompt.h"
#include "tst_auto_support.h"
#include "tst_manual_support.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

// Upper limit for waiting on worker threads and child processes. The waits end as soon as their
// condition holds, so the full time is spent just when something went wrong.
constexpr int kWaitMs = 60000;

// Gives the same answer to every question and keeps the texts of both kinds of dialogue in
// separate lists, so that a test can check that the second alert had not yet come when the first
// was answered.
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

// Every WatchingStatusChanged user-info posted while it lives.
class WatchingRecorder : public QObject
{
public:
    WatchingRecorder()
    {
        NotificationCenter::instance().addObserver(kWatchingStatusChanged, this,
                                                   [this](const QVariantMap &info) { posted << info; });
    }
    QList<QVariantMap> posted;
};

// Gives each row as "a.mp4 completed" and sorts the result, because the rows follow the order of
// the folder listing, which tests cannot predict. Tests that depend on the real order read files()
// themselves.
QStringList namesAndStatuses(const QList<FileItem> &files)
{
    QStringList out;
    for (const FileItem &item : files)
        out << item.name + u' ' + rawValue(item.status);
    out.sort();
    return out;
}

// Stops like the close guard and waits, without blocking the interface
// thread (the pass may need it to hand over its last changes).
bool stopAndWait(AutoEncryptionState &state)
{
    // The future becomes ready when the running pass has ended. It is polled with a zero wait, and
    // events are handled between two polls; a plain wait() here could block the very thread the
    // pass hands its changes to.
    const std::shared_future<void> stopped = state.stopWatchingForClose();
    QElapsedTimer timer;
    timer.start();
    while (stopped.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (timer.elapsed() > kWaitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Encrypt again as the screen asks it, waiting for the answer from the
// worker thread; nothing when it was not asked (the row is not completed).
std::optional<ForgetResult> encryptAgainAndWait(AutoEncryptionState &state, const QUuid &id)
{
    // Set up before the request, so that an answer that comes quickly is not missed.
    QSignalSpy finished(&state, &AutoEncryptionState::encryptAgainFinished);
    if (!state.encryptAgain(id))
        return std::nullopt;
    // The signal carries the row's ID and the result. An answer for another row counts as no
    // answer, so a test cannot take it for its own.
    if (!finished.wait(kWaitMs) || finished.first().at(0).toUuid() != id)
        return std::nullopt;
    return finished.first().at(1).value<ForgetResult>();
}

// Counts the lines of the file that init() names in KORVANE_STANDIN_RECORD. The tests rely on one
// line for each packager run, so a file encrypted twice shows up as a count that is one too high.
int runCount(const QString &recordFile)
{
    return int(readFile(recordFile).count('\n'));
}

// Makes `path` a file that has a size but cannot be opened for reading. Returns false where that
// is not possible, and the caller then has to leave its check out.
bool makeUnreadable(const QString &path)
{
    // Taking the permissions away is enough for an ordinary user, but has no effect on root, which
    // needs the other way below.
    if (::geteuid() != 0) {
        if (!writeFile(path, "locked"))
            return false;
        return QFile::setPermissions(path, QFileDevice::Permissions());
    }
    // Root opens any plain file; a write-only kernel attribute has a size but
    // refuses to be opened for reading by anyone.
    const char *candidate = "/sys/bus/pci/rescan";
    // The size must not be 0: the stability rule refuses empty files as well, so an empty
    // candidate would be refused for its size and show nothing about files that cannot be read.
    struct stat st;
    if (::stat(candidate, &st) != 0 || st.st_size == 0 || ::access(candidate, F_OK) != 0)
        return false;
    // Trying the open is the real test. If it succeeds, the candidate is of no use here and the
    // caller is told so.
    const int fd = ::open(candidate, O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    // The watched tree gets a symbolic link, and opening the link opens the attribute it points
    // to.
    return QFile::link(candidate, path);
}

// A process that holds `path` open (appending, or reading only) until it is
// let go: a copy that another program is still writing.
class HoldingProcess
{
public:
    enum class Mode { writing, reading };
    HoldingProcess(const QString &path, Mode mode)
    {
        // The shell opens the file as descriptor 3 and prints "ready" when that worked; `read`
        // then blocks and keeps the descriptor open. The path is passed as $1 instead of being put
        // into the script, so special characters in it need no quoting. The second "sh" in the
        // arguments fills $0.
        const QString open = mode == Mode::writing ? QStringLiteral("exec 3>>\"$1\"") : QStringLiteral("exec 3<\"$1\"");
        m_process.start(
            QStringLiteral("sh"),
            {QStringLiteral("-c"), open + QStringLiteral(" && echo ready && read line"), QStringLiteral("sh"), path});
    }
    // Ends the child also when a failed check leaves the test early, so that no shell stays behind
    // with the file open.
    ~HoldingProcess() { letGo(); }
    // True once the file is open in the child.
    bool waitUntilHolding()
    {
        // Output may arrive in pieces, so this goes on until a whole line is there. A child that
        // ended without one, for example because the file could not be opened, gives false instead
        // of a wait for the full time.
        while (!m_process.canReadLine()) {
            if (m_process.state() == QProcess::NotRunning || !m_process.waitForReadyRead(kWaitMs))
                return false;
        }
        return m_process.readLine() == "ready\n";
    }
    // Returns once the child, and with it its open file, is gone.
    bool letGo()
    {
        // A second call does nothing, so a test may let go itself and leave the destructor to call
        // this again.
        if (m_process.state() == QProcess::NotRunning)
            return true;
        // The end of its input makes `read` return; the shell then ends, and the kernel closes
        // descriptor 3 with it.
        m_process.closeWriteChannel();
        return m_process.waitForFinished(kWaitMs);
    }

private:
    QProcess m_process;
};

// Whether a read lease can be tried on files below `folder` here; without
// leases the size rule alone decides.
bool leasesWorkIn(const QString &folder)
{
    // The trial file is put into the folder that the test uses, because support for leases depends
    // on the file system. Nobody else has the file open, so a working lease must give "no";
    // another answer means that none could be tried.
    const QString path = folder + QStringLiteral("/lease-check");
    if (!writeFile(path, "x"))
        return false;
    const bool work = probeFile(path).openForWriting == OpenForWriting::no;
    QFile::remove(path);
    return work;
}

} // namespace

// The licence service double serves all tests of the run, while the folder, the record file and
// the clock are made anew by init() for each test. What the double has gathered over the run must
// therefore be cleared or counted from a starting point.
class TestWatch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void stabilityNeedsTwoEqualSizesApart_data();
    void stabilityNeedsTwoEqualSizesApart();
    void stabilityRefusesEmptyUnreadableAndMissingFiles();
    void unusableLookKeepsTheEarlierObservation();
    void lookThatSawAWriterStartsTheWaitAgain();
    void probeSeesWhetherTheFileIsOpenForWriting_data();
    void probeSeesWhetherTheFileIsOpenForWriting();
    void fileStaysUnstableWhileAWriterHoldsIt();
    void writerOpeningDuringALeaseLeavesTheProcessRunning();
    void passAdmitsStableFilesBelowSubFoldersOnly();
    void growingFileIsAdmittedOnlyOnceItStopsChanging();
    void fileHeldOpenForWritingIsEncryptedOnlyOnceClosed();
    void recordedFileIsNeverAdmittedAgain();
    void linkCyclesAreEnteredOnce();
    void unlistableWatchedFolderChangesNothing();
    void passWithoutFoldersDoesNothing();
    void startPostsTheStatusAndTicksRunPasses();
    void stopDialogue_data();
    void stopDialogue();
    void twoPassesRequestedAtOnceGiveOne();
    void stopDuringAPassFinishesTheFileAndStillProvisions();
    void stopAndStartWhileTheOldPassRuns();
    void passRunsItsJobsAtOnceAndAStopLetsThemFinish_data();
    void passRunsItsJobsAtOnceAndAStopLetsThemFinish();
    void unwritableOutputIsRetriedTwoPassesLater();
    void destroyingTheStateDuringAPassWaitsForIt();
    void encryptAgainForgetsTheRecordForTheNextPass();
    void encryptAgainDuringAPassIsNotUndoneByIt();
    void encryptAgainTakesAFileTheLogDidNotRecord();
    void encryptAgainLeavesOtherRowsAlone_data();
    void encryptAgainLeavesOtherRowsAlone();

private:
    // A second call within one test opens the same database, which is how a restart of the program
    // is played.
    std::unique_ptr<AutoEncryptionState> makeState();
    // The stability rule as a pass applies it, with the default window.
    FileStabilityTracker makeTracker() const;
    void runPass(AutoEncryptionState &state);
    QString watched() const { return m_dir->filePath("watched"); }
    QString output() const { return m_dir->filePath("out"); }
    QString dbPath() const { return m_dir->filePath("FileProcessLogDB.db"); }
    QString record() const { return m_dir->filePath("record"); }
    QString file(const QString &relative) const { return watched() + u'/' + relative; }
    // Profiles stay in the double from one test to the next, so those that were there when init()
    // ran are taken off.
    qsizetype createdProfileCount() const { return m_double->createdProfiles().size() - m_profilesBefore; }

    std::unique_ptr<LicenceServiceDouble> m_double;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ScopedEnvironment> m_record;
    // Time moves just when a test advances it. A wait of two seconds therefore costs no real time,
    // and looks are apart by exactly the amount the test chose.
    std::shared_ptr<testing::ManualClock> m_clock;
    User m_user;
    qsizetype m_profilesBefore = 0;
};

void TestWatch::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    DoubleAccount account;
    // The same right that makeState() selects, so that provisioning can ask the service for a
    // right it has.
    account.rights = {{"5", "Standard"}};
    m_user = User{account.email, account.authString, false, account.accountId};
    m_double = std::make_unique<LicenceServiceDouble>(account);
    QString error;
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    m_double->applyToEnvironment();
}

void TestWatch::init()
{
    m_double->clearScripts();
    m_double->clearRequests();
    // Must be read before the test makes its first pass, because createdProfileCount() counts from
    // here.
    m_profilesBefore = m_double->createdProfiles().size();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(watched()));
    QVERIFY(QDir().mkpath(output()));
    m_record = std::make_unique<ScopedEnvironment>("KORVANE_STANDIN_RECORD", QFile::encodeName(record()));
    // The clock is only made here. makeState() and makeTracker() install it as the program's
    // clock; stopDialogue() uses neither and so runs without it.
    m_clock = std::make_shared<testing::ManualClock>();
}

void TestWatch::cleanup()
{
    m_record.reset();
    // Takes the test's clock out again, so that the next test does not start with the time of this
    // one.
    setProgramClock(nullptr);
}

// Builds a state that is ready for passes: log tables prepared, both folders and a right set, the
// manual clock installed. A test that needs other settings changes them afterwards, before its
// first pass.
std::unique_ptr<AutoEncryptionState> TestWatch::makeState()
{
    auto state = std::make_unique<AutoEncryptionState>(m_user, openProcessLog(dbPath()));
    state->prepareDatabase();
    state->setWatchDirectory(watched());
    state->setOutputDirectory(output());
    state->setSelectedRight(Right{"5", "Standard"});
    setProgramClock(m_clock);
    // Passes are started by the tests; the schedule is only looked at.
    state->settings().setLookInterval(1h);
    return state;
}

// Installs the manual clock as well, so that advancing m_clock is what lets the waiting time of
// the tracker go by.
FileStabilityTracker TestWatch::makeTracker() const
{
    setProgramClock(m_clock);
    FileStabilityTracker tracker;
    return tracker;
}

// Runs one pass to its end and then moves the clock by the two seconds of the stability rule. Two
// calls in a row thus see an unchanged file at 0 s and at 2 s, and the second one admits it.
void TestWatch::runPass(AutoEncryptionState &state)
{
    QSignalSpy finished(&state, &AutoEncryptionState::passFinished);
    state.startWatchPass();
    QVERIFY(finished.wait(kWaitMs));
    // The signal can come while the worker is still ending. A pass requested while another runs is
    // dropped, so the next call must not come before the worker is gone.
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kWaitMs);
    m_clock->advance(2s);
}

// Each row gives, look by look, the file size, the clock step made before the look and the
// expected answer. The lists of a row must have the same length, since the test reads them with
// one index.
void TestWatch::stabilityNeedsTwoEqualSizesApart_data()
{
    QTest::addColumn<QList<int>>("sizes");  // size before each look
    QTest::addColumn<QList<int>>("gapsMs"); // clock moves before each look
    QTest::addColumn<QList<bool>>("stable");
    QTest::newRow("same size 2 s apart") << QList<int>{5, 5} << QList<int>{0, 2000} << QList<bool>{false, true};
    // Looks at 0, 1.9 and 3.8 s. The third is refused although the first was 3.8 s ago, because
    // the look that came too early became the new start of the wait.
    QTest::newRow("same size 1.9 s apart restarts the wait")
        << QList<int>{5, 5, 5} << QList<int>{0, 1900, 1900} << QList<bool>{false, false, false};
    // The size changes from 5 to 9 at 2 s, which starts the wait again; at 4 s it has been 9 for
    // two seconds and the file is stable.
    QTest::newRow("growing file") << QList<int>{5, 9, 9} << QList<int>{0, 2000, 2000}
                                  << QList<bool>{false, false, true};
    // Admitting a file drops what was remembered of it. After the yes at 2 s, the look at 4 s
    // counts as a first sighting and the one at 6 s says yes again.
    QTest::newRow("tested again after admission starts over")
        << QList<int>{5, 5, 5, 5} << QList<int>{0, 2000, 2000, 2000} << QList<bool>{false, true, false, true};
    QTest::newRow("shrinking file") << QList<int>{9, 5, 5} << QList<int>{0, 3000, 3000}
                                    << QList<bool>{false, false, true};
}

void TestWatch::stabilityNeedsTwoEqualSizesApart()
{
    QFETCH(QList<int>, sizes);
    QFETCH(QList<int>, gapsMs);
    QFETCH(QList<bool>, stable);
    FileStabilityTracker tracker = makeTracker();
    const QString path = file("12_A/clip.mp4");
    DiagnosticCapture capture;
    for (int look = 0; look < sizes.size(); ++look) {
        // Written again before every look, also when the size stays the same. The rows that expect
        // true thus show that rewriting a file with an equal size does not restart the wait.
        QVERIFY(writeFile(path, QByteArray(sizes[look], 'x')));
        m_clock->advance(std::chrono::milliseconds(gapsMs[look]));
        QCOMPARE(lookForStability(tracker, path), stable[look]);
    }
    // Waiting for a file is normal and must not put anything in the diagnostics.
    QVERIFY(capture.lines().isEmpty());
}

void TestWatch::stabilityRefusesEmptyUnreadableAndMissingFiles()
{
    FileStabilityTracker tracker = makeTracker();
    QVERIFY(writeFile(file("12_A/empty.mp4"), QByteArray()));
    const bool haveUnreadable = makeUnreadable(file("12_A/locked.mp4"));
    DiagnosticCapture capture;
    // The looks are 5 s apart, well beyond the two seconds, so a refusal here cannot be due to the
    // waiting time.
    for (int look = 0; look < 3; ++look) {
        QVERIFY(!lookForStability(tracker, file("12_A/empty.mp4")));
        if (haveUnreadable)
            QVERIFY(!lookForStability(tracker, file("12_A/locked.mp4")));
        m_clock->advance(5s);
    }
    QVERIFY(capture.lines().isEmpty());
    // A missing file is different from an empty or locked one: the look at it leaves one line in
    // the diagnostics.
    QVERIFY(!lookForStability(tracker, file("12_A/gone.mp4")));
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY2(capture.lines().first().startsWith("Checking file stability failed: "),
             qPrintable(capture.lines().first()));
    // Skipped at the end and not at the start, so that the checks on empty and missing files have
    // been made in either case.
    if (!haveUnreadable)
        QSKIP("no file that cannot be opened for reading could be made here");
}

// A look that could not open the file, or saw it empty, neither starts nor
// ends the wait: the earlier observation still counts.
void TestWatch::unusableLookKeepsTheEarlierObservation()
{
    FileStabilityTracker tracker = makeTracker();
    const QString path = file("12_A/clip.mp4");
    // A usable look at a file of 5 bytes. The same value is given again at the end, so nothing but
    // the looks in between could change the outcome.
    const StabilityProbe seen{true, QString(), 5, true};
    QVERIFY(!tracker.isStable(path, seen));
    m_clock->advance(2s);
    QVERIFY(!tracker.isStable(path, StabilityProbe{true, QString(), 5, false}));
    QVERIFY(!tracker.isStable(path, StabilityProbe{false, "gone", 0, false}));
    QVERIFY(!tracker.isStable(path, StabilityProbe{true, QString(), 0, false}));
    QVERIFY(tracker.hasObservation(path));
    // The clock stands at 2 s since before the three unusable looks. Had one of them restarted the
    // wait or dropped the observation, this look would be refused.
    QVERIFY(tracker.isStable(path, seen));
    QVERIFY(!tracker.hasObservation(path));
}

// Whatever the sizes, a look that found a writer is the start of a new wait;
// a look where no lease could be tried leaves it to the size rule.
void TestWatch::lookThatSawAWriterStartsTheWaitAgain()
{
    FileStabilityTracker tracker = makeTracker();
    const QString path = file("12_A/clip.mp4");
    // The field for an open writer keeps its default here, which stands for a look where no lease
    // could be tried. The two copies below differ from it in that field alone.
    StabilityProbe unknown{true, QString(), 5, true};
    StabilityProbe closed = unknown;
    closed.openForWriting = OpenForWriting::no;
    StabilityProbe writing = unknown;
    writing.openForWriting = OpenForWriting::yes;

    QVERIFY(!tracker.isStable(path, closed));
    m_clock->advance(2s);
    // Size and time would be enough for a yes at this point; the writer alone turns it into a no.
    // The observation stays, now counted from this look.
    QVERIFY(!tracker.isStable(path, writing));
    QVERIFY(tracker.hasObservation(path));
    m_clock->advance(2s);
    QVERIFY(!tracker.isStable(path, writing));
    m_clock->advance(1s);
    QVERIFY(!tracker.isStable(path, closed)); // 1 s after the writer was last seen
    // The look at 5 s came too early and started the wait again, so two more seconds are needed: 7
    // s is the first moment at which the file can be stable.
    m_clock->advance(2s);
    QVERIFY(tracker.isStable(path, closed));

    // The yes above dropped the observation, so this is a first sighting again. The two looks with
    // an unknown writer then follow the plain rule of equal sizes two seconds apart.
    QVERIFY(!tracker.isStable(path, unknown));
    m_clock->advance(2s);
    QVERIFY(tracker.isStable(path, unknown));
}

void TestWatch::probeSeesWhetherTheFileIsOpenForWriting_data()
{
    QTest::addColumn<QString>("holder"); // "", "child writer", "child reader", "own writer"
    QTest::addColumn<bool>("writer");
    QTest::newRow("nobody has it open") << QString() << false;
    QTest::newRow("another process appends to it") << "child writer" << true;
    QTest::newRow("another process only reads it") << "child reader" << false;
    // The kernel refuses a read lease while the file is open for writing anywhere, also in the
    // process that asks for the lease.
    QTest::newRow("this process has it open for writing") << "own writer" << true;
}

void TestWatch::probeSeesWhetherTheFileIsOpenForWriting()
{
    QFETCH(QString, holder);
    QFETCH(bool, writer);
    if (!leasesWorkIn(m_dir->path()))
        QSKIP("no read lease can be taken here; the size rule alone decides");
    const QString path = file("12_A/clip.mp4");
    QVERIFY(writeFile(path, "some bytes"));
    // Filled just in the rows with a child. It lives until the end of the test, so the file is
    // still held during the probe and during the open that follows it.
    std::optional<HoldingProcess> child;
    QFile own(path);
    if (holder == u"own writer") {
        QVERIFY(own.open(QIODevice::Append));
    } else if (!holder.isEmpty()) {
        child.emplace(path, holder == u"child writer" ? HoldingProcess::Mode::writing : HoldingProcess::Mode::reading);
        // The probe must not run before the child has the file open, or it would see a file that
        // nobody holds.
        QVERIFY(child->waitUntilHolding());
    }
    const StabilityProbe probe = probeFile(path);
    QVERIFY(probe.openable);
    QCOMPARE(probe.openForWriting, writer ? OpenForWriting::yes : OpenForWriting::no);
    // The lease was given back: a writer can still open the file at once.
    QFile later(path);
    QVERIFY(later.open(QIODevice::Append));
}

// The same size, looks far apart: still not stable while the copy is open.
void TestWatch::fileStaysUnstableWhileAWriterHoldsIt()
{
    if (!leasesWorkIn(m_dir->path()))
        QSKIP("no read lease can be taken here; the size rule alone decides");
    FileStabilityTracker tracker = makeTracker();
    const QString path = file("12_A/copying.mp4");
    QVERIFY(writeFile(path, "first half"));
    HoldingProcess writer(path, HoldingProcess::Mode::writing);
    QVERIFY(writer.waitUntilHolding());
    DiagnosticCapture capture;
    // Three looks 10 s apart with the size unchanged: the size rule alone would say yes at the
    // second one.
    for (int look = 0; look < 3; ++look) {
        m_clock->advance(10s);
        QVERIFY(!lookForStability(tracker, path));
    }
    QVERIFY(writer.letGo());
    QVERIFY(!lookForStability(tracker, path)); // the wait starts when the writer has gone
    m_clock->advance(2s);
    QVERIFY(lookForStability(tracker, path));
    QVERIFY(capture.lines().isEmpty());
}

// A writer that opens the file while a probe holds the lease breaks it, and
// the kernel signals the lease holder: that must not end this process.
void TestWatch::writerOpeningDuringALeaseLeavesTheProcessRunning()
{
    if (!leasesWorkIn(m_dir->path()))
        QSKIP("no read lease can be taken here; the size rule alone decides");
    const QString path = file("12_A/clip.mp4");
    QVERIFY(writeFile(path, "some bytes"));
    QCOMPARE(probeFile(path).openForWriting, OpenForWriting::no);
    // The probe's lease, held here for as long as the test needs.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // A read lease can be taken only through a descriptor opened read-only, and while nobody has
    // the file open for writing. The writer must therefore be started after this line.
    QCOMPARE(::fcntl(fd, F_SETLEASE, F_RDLCK), 0);
    // By default the kernel tells the holder with SIGIO, whose default action ends the process.
    // Getting past the next lines is therefore the main check of this test.
    HoldingProcess writer(path, HoldingProcess::Mode::writing); // its open waits for the lease
    // Breaking: the signal has been sent.
    QTRY_VERIFY_WITH_TIMEOUT(::fcntl(fd, F_GETLEASE) == F_UNLCK, kWaitMs);
    // Giving up the lease lets the open in the child go on. Without this line the child would stay
    // blocked until the kernel takes the lease away by itself.
    QCOMPARE(::fcntl(fd, F_SETLEASE, F_UNLCK), 0);
    ::close(fd);
    QVERIFY(writer.waitUntilHolding());
}

void TestWatch::passAdmitsStableFilesBelowSubFoldersOnly()
{
    // Four of these nine are to be admitted. The others are a type that is not taken, a hidden
    // file, a file in a hidden folder below 12_Movies, one directly in the watched folder and one
    // in a hidden sub-folder.
    for (const char *name :
         {"12_Movies/clip.mp4", "12_Movies/CLIP2.MP4", "12_Movies/s1/deep/ep1.mp4", "12_Movies/photo.jpeg",
          "12_Movies/.hidden.mp4", "12_Movies/.cache/x.mp4", "Docs/page.html", "top.mp4", ".hiddenfolder/y.mp4"})
        QVERIFY(writeFile(file(name), QByteArray("bytes of ") + name));
    QVERIFY(writeFile(file("12_Movies/empty.mp4"), QByteArray()));
    // The result need not be checked: where no such file can be made, the expected rows are the
    // same.
    makeUnreadable(file("12_Movies/locked.mp4"));

    auto state = makeState();
    DiagnosticCapture capture;
    runPass(*state); // first sighting: nothing admitted yet, folders provisioned
    QVERIFY(state->files().isEmpty());
    // One profile each for 12_Movies and Docs. The hidden folder gets none, and neither does the
    // file at the top.
    QCOMPARE(createdProfileCount(), 2);
    runPass(*state);

    QCOMPARE(namesAndStatuses(state->files()),
             (QStringList{"CLIP2.MP4 completed", "clip.mp4 completed", "ep1.mp4 completed", "page.html completed"}));
    const auto movies = sqlRows(dbPath(), "SELECT license_id FROM Folder_License_Map WHERE folder_name = '12_Movies'");
    const auto docs = sqlRows(dbPath(), "SELECT license_id FROM Folder_License_Map WHERE folder_name = 'Docs'");
    QCOMPARE(movies.size(), 1);
    QCOMPARE(docs.size(), 1);
    // The output folder is named after the licence ID and the source folder. Below it the
    // sub-folders are kept, and "_P" goes before the extension, whose case stays: CLIP2.MP4
    // becomes CLIP2_P.MP4.
    const QString moviesOut = output() + "/" + movies[0][0] + "_12_Movies";
    // Decrypting with the parameter of the licence mapped to 12_Movies shows that the file was
    // encrypted with the profile of its own top folder, although it lies two folders deeper.
    QCOMPARE(
        decryptWithStandin(LicenceServiceDouble::encryptedParamFor(movies[0][0]), moviesOut + "/s1/deep/ep1_P.mp4"),
        std::optional<QByteArray>("bytes of 12_Movies/s1/deep/ep1.mp4"));
    QVERIFY(QFile::exists(moviesOut + "/CLIP2_P.MP4"));
    QVERIFY(QFile::exists(output() + "/" + docs[0][0] + "_Docs/page_P.html"));
    QCOMPARE(runCount(record()), 4);
    QCOMPARE(createdProfileCount(), 2); // each folder once
    for (const FileItem &item : state->files())
        QVERIFY(!item.outputPath.isEmpty());
    QCOMPARE(capture.count("✅ File processing record added successfully: clip.mp4"), 1);
    // The ID of the last file stays set after the pass. Other tests therefore take the change of
    // this value, not its presence, as the sign that a file has begun.
    QVERIFY(state->currentProcessingFileId().has_value());
}

void TestWatch::growingFileIsAdmittedOnlyOnceItStopsChanging()
{
    auto state = makeState();
    const QString path = file("12_A/growing.mp4");
    QVERIFY(writeFile(path, "part 1"));
    runPass(*state);
    // Seen with 6 bytes at 0 s and with 14 at 2 s, so the second pass starts the wait again and
    // the third, at 4 s, admits the file.
    QVERIFY(writeFile(path, "part 1, part 2"));
    runPass(*state);
    QVERIFY(state->files().isEmpty());
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"growing.mp4 completed"});
    QCOMPARE(runCount(record()), 1);
}

void TestWatch::fileHeldOpenForWritingIsEncryptedOnlyOnceClosed()
{
    if (!leasesWorkIn(m_dir->path()))
        QSKIP("no read lease can be taken here; the size rule alone decides");
    auto state = makeState();
    const QString path = file("12_A/copying.mp4");
    QVERIFY(writeFile(path, "all bytes, writer not yet closed"));
    HoldingProcess writer(path, HoldingProcess::Mode::writing);
    QVERIFY(writer.waitUntilHolding());
    // The passes look at the file at 0, 2 and 4 s with its size unchanged, so the open writer is
    // what keeps it out.
    for (int pass = 0; pass < 3; ++pass)
        runPass(*state);
    QVERIFY(state->files().isEmpty());
    QCOMPARE(runCount(record()), 0);
    QVERIFY(writer.letGo());
    runPass(*state);
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"copying.mp4 completed"});
    QCOMPARE(runCount(record()), 1);
}

void TestWatch::recordedFileIsNeverAdmittedAgain()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    QVERIFY(writeFile(file("12_A/b.mp4"), "b"));
    // Put into the log before the state exists, so b.mp4 has no row and no memory in the program:
    // the record alone has to keep it out.
    QVERIFY(recordFile(dbPath(), file("12_A/b.mp4"))); // by another copy of the tool
    {
        auto state = makeState();
        runPass(*state);
        runPass(*state);
        QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 completed"});
        // With the list empty, a.mp4 is no longer known as a row. The two passes that follow would
        // admit it like a new file if they did not ask the log.
        state->clearFileList();
        QVERIFY(state->files().isEmpty());
        runPass(*state);
        runPass(*state);
        QVERIFY(state->files().isEmpty());
    }
    auto restarted = makeState(); // a restart of the program
    runPass(*restarted);
    runPass(*restarted);
    QVERIFY(restarted->files().isEmpty());
    // The one run is that of a.mp4 in the first state. The single profile shows that the folder's
    // mapping was also found again after the restart.
    QCOMPARE(runCount(record()), 1);
    QCOMPARE(createdProfileCount(), 1);
}

void TestWatch::linkCyclesAreEnteredOnce()
{
    QVERIFY(writeFile(file("12_A/s/a.mp4"), "a"));
    // One link leads back to the watched folder and the other to the sub-folder being scanned.
    // Following either would reach a.mp4 again and again by longer paths.
    QVERIFY(QFile::link(watched(), file("12_A/s/to-watched")));
    QVERIFY(QFile::link(file("12_A"), file("12_A/s/to-self")));
    auto state = makeState();
    DiagnosticCapture capture;
    runPass(*state);
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 completed"});
    // Two passes, so two lines for each link: it is refused anew in every pass, but not more than
    // once in each.
    QCOMPARE(capture.count("Not scanning folder again (it leads back to a folder being scanned): "
                           + file("12_A/s/to-watched")),
             2);
    QCOMPARE(
        capture.count("Not scanning folder again (it leads back to a folder being scanned): " + file("12_A/s/to-self")),
        2);
}

void TestWatch::unlistableWatchedFolderChangesNothing()
{
    auto state = makeState();
    state->setWatchDirectory(m_dir->filePath("missing"));
    DiagnosticCapture capture;
    runPass(*state);
    // One line for the folder that could not be listed, and nothing after it: the pass ends
    // without asking the service for a profile.
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY(capture.lines().first().startsWith("Scanning directory failed: "));
    QVERIFY(m_double->requests().isEmpty());
    QVERIFY(!state->isProcessing());
}

void TestWatch::passWithoutFoldersDoesNothing()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    auto state = makeState();
    state->setOutputDirectory(std::nullopt);
    DiagnosticCapture capture;
    runPass(*state);
    runPass(*state);
    QVERIFY(state->files().isEmpty());
    QVERIFY(capture.lines().isEmpty());
    QVERIFY(m_double->requests().isEmpty());
    // The passes do start and finish, and are counted; without an output folder they leave the
    // files alone and ask the service for nothing.
    QCOMPARE(state->startedPassCount(), 2u);
}

void TestWatch::startPostsTheStatusAndTicksRunPasses()
{
    auto state = makeState();
    // Replaces the hour set by makeState(). The manual clock is not advanced in this test, so the
    // ticks have to come from real time, and a short interval keeps the test quick.
    state->settings().setLookInterval(20ms);
    QSignalSpy scheduleChanges(&state->schedule(), &PassSchedule::runningChanged);
    WatchingRecorder recorder;
    state->startWatching();
    QVERIFY(state->isWatching());
    QVERIFY(!state->shouldStopEncryption());
    QVERIFY(state->schedule().isRunning());
    QVERIFY(state->status().nextLook);
    QCOMPARE(state->schedule().interval(), 20ms);
    // Starting changes the schedule once and stopping changes it once more, which makes the 2
    // expected further down.
    QCOMPARE(scheduleChanges.count(), 1);
    QTRY_VERIFY(!recorder.posted.isEmpty());
    QCOMPARE(recorder.posted, (QList<QVariantMap>{{{"isWatching", true}}}));
    // The first pass at once, then one per tick.
    QTRY_VERIFY_WITH_TIMEOUT(state->startedPassCount() >= 3, kWaitMs);

    QVERIFY(stopAndWait(*state));
    QVERIFY(!state->isWatching());
    QVERIFY(state->shouldStopEncryption());
    QVERIFY(!state->schedule().isRunning());
    QVERIFY(!state->status().nextLook);
    QCOMPARE(scheduleChanges.count(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker(), kWaitMs);
    // Read after the worker has gone, so that a pass still ending cannot change the number that is
    // compared below.
    const quint64 passes = state->startedPassCount();
    // Nothing marks a tick that does not come: five intervals' time for a
    // timer wrongly left running to start another pass.
    QTest::qWait(100);
    QCOMPARE(state->startedPassCount(), passes);
    QCOMPARE(recorder.posted.size(), 1); // stopping posts nothing

    // The default interval is five seconds.
    AutoEncryptionState fresh(m_user, openProcessLog(dbPath()));
    // Built without makeState(), which would have set the interval to an hour. It has no folders
    // either, so its first pass finds nothing to do.
    fresh.startWatching();
    QCOMPARE(fresh.schedule().interval(), 5000ms);
    QVERIFY(stopAndWait(fresh));
}

void TestWatch::stopDialogue_data()
{
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<bool>("chinese");
    QTest::newRow("confirmed") << true << false;
    QTest::newRow("confirmed, Chinese") << true << true;
    QTest::newRow("declined") << false << false;
}

void TestWatch::stopDialogue()
{
    QFETCH(bool, confirm);
    QFETCH(bool, chinese);
    User user = m_user;
    user.isChineseVersion = chinese;
    // Built directly because the language comes from the user, which makeState() does not let a
    // test choose. No folders are set, so passes have nothing to encrypt.
    AutoEncryptionState state(user, openProcessLog(dbPath()));
    state.settings().setLookInterval(1h);
    state.startWatching();
    // Made after watching has started, so that the post of the start is not in the list. The list
    // must then stay empty, as neither answer posts anything.
    WatchingRecorder recorder;
    ScriptedPrompt prompt(confirm);
    state.confirmStopWatching(prompt);
    const auto text = [chinese](const char *key) { return localized(QString::fromLatin1(key), chinese); };
    QCOMPARE(prompt.asked,
             (QList<QStringList>{{text("stop_scanning_confirmation_title"), text("stop_scanning_confirmation_message"),
                                  text("confirm"), text("cancel")}}));
    // The answer takes effect before confirmStopWatching() returns: a yes has already stopped the
    // schedule here, while a no leaves everything running.
    QCOMPARE(state.isWatching(), !confirm);
    QCOMPARE(state.shouldStopEncryption(), confirm);
    QCOMPARE(state.schedule().isRunning(), !confirm);
    // The second alert is a task of its own.
    QVERIFY(prompt.informed.isEmpty());
    // Runs what was queued for the interface thread, and with it the second alert. Before this
    // line no alert may have been shown.
    QVERIFY(runQueuedWork());
    const QList<QStringList> secondAlert =
        confirm ? QList<QStringList>{{text("scan_stopped_title"), text("scan_stopped_message"), text("ok")}}
                : QList<QStringList>{};
    QCOMPARE(prompt.informed, secondAlert);
    QVERIFY(recorder.posted.isEmpty());
    // Makes sure that the key has a text. If the lookup gave back the key itself, both sides of
    // the comparisons above would be equal and would prove nothing.
    QVERIFY(text("scan_stopped_title") != "scan_stopped_title");
    // After a no the state is still watching and has to be stopped here before it goes away.
    if (!confirm)
        QVERIFY(stopAndWait(state));
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kWaitMs);
}

void TestWatch::twoPassesRequestedAtOnceGiveOne()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    auto state = makeState();
    runPass(*state);
    // Holds the packager, so that the pass cannot finish before all the other requests have been
    // made.
    PackagerHold hold(m_dir->filePath("hold")); // the pass runs until the requests are in
    QVERIFY(hold.isHeld());
    QSignalSpy started(state.get(), &AutoEncryptionState::currentProcessingFileIdChanged);
    // The pass of Start and an early tick.
    state->startWatching();
    state->startWatchPass();
    QVERIFY(started.wait(kWaitMs));
    // Requests during the long pass, also from two threads at once.
    state->startWatchPass();
    // Lets the two threads meet: each adds one and spins until both are there, so that their calls
    // come as close together as possible.
    std::atomic<int> ready{0};
    auto request = [&] {
        ++ready;
        while (ready.load() < 2) {
        }
        state->runWatchPass();
    };
    std::thread first(request), second(request);
    // Joined while the packager is still held. A dropped request must therefore return at once; if
    // it waited for the running pass, this join would not end.
    first.join();
    second.join();
    QVERIFY(hold.release());
    QVERIFY(stopAndWait(*state));
    QTRY_VERIFY_WITH_TIMEOUT(!state->isProcessing() && !state->hasRunningWorker(), kWaitMs);
    // The pass of startWatching(), the extra request right after it and the three during the hold,
    // two of them from the threads, add up to one pass beside the first runPass().
    QCOMPARE(state->startedPassCount(), 2u); // the first test pass and one of the rest
    QCOMPARE(runCount(record()), 1);
}

void TestWatch::stopDuringAPassFinishesTheFileAndStillProvisions()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    QVERIFY(writeFile(file("12_A/b.mp4"), "b"));
    auto state = makeState();
    runPass(*state); // 12_A provisioned, files seen once
    // A new folder that the listing gives after 12_A, so that it is still
    // ahead of the pass when the stop comes.
    QString later;
    // The order of a listing cannot be chosen, so up to 50 names are tried until one comes after
    // 12_A. Names that come before it are removed again, or they would be provisioned too.
    for (int i = 0; i < 50 && later.isEmpty(); ++i) {
        const QString name = QStringLiteral("New_%1").arg(i);
        QVERIFY(QDir().mkpath(file(name)));
        const FolderListing listing = listFolder(watched());
        QStringList order;
        for (const FolderEntry &entry : listing.entries)
            order << entry.name;
        if (order.indexOf(name) > order.indexOf("12_A"))
            later = name;
        else
            QVERIFY(QDir(file(name)).removeRecursively());
    }
    QVERIFY(!later.isEmpty());

    PackagerHold hold(m_dir->filePath("hold")); // the first file runs until the stop is in
    QVERIFY(hold.isHeld());
    QSignalSpy started(state.get(), &AutoEncryptionState::currentProcessingFileIdChanged);
    QSignalSpy finished(state.get(), &AutoEncryptionState::passFinished);
    WatchingRecorder recorder;
    state->startWatching();
    QVERIFY(started.wait(kWaitMs));
    ScriptedPrompt prompt(true);
    state->confirmStopWatching(prompt);
    QVERIFY(!state->isWatching());
    // The stop ends the watching at once but not the pass, which still has the held file to
    // finish.
    QVERIFY(state->isProcessing());
    QVERIFY(hold.release());
    QVERIFY(finished.wait(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(!state->isProcessing(), kWaitMs);

    QCOMPARE(started.count(), 1);
    QStringList statuses = namesAndStatuses(state->files());
    // Which of the two files goes first depends on the listing, so both outcomes are accepted.
    // What counts is that one is done and the other still waits.
    QVERIFY2(statuses == (QStringList{"a.mp4 completed", "b.mp4 pending"})
                 || statuses == (QStringList{"a.mp4 pending", "b.mp4 completed"}),
             qPrintable(statuses.join(", ")));
    QCOMPARE(runCount(record()), 1);
    // The new folder lay ahead of the pass when the stop came. Its mapping shows that a stopped
    // pass starts no more files but still provisions the folders that remain.
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM Folder_License_Map WHERE folder_name = " + sqlQuote(later)),
             QList<QStringList>{{"1"}});
    // The post of startWatching(); the stop adds none.
    QCOMPARE(recorder.posted.size(), 1);
    QTRY_COMPARE(prompt.informed.size(), 1);

    // Started again: the file left pending is taken up.
    m_clock->advance(2s);
    state->settings().setLookInterval(1h);
    QSignalSpy again(state.get(), &AutoEncryptionState::passFinished);
    state->startWatching();
    QVERIFY(again.wait(kWaitMs));
    QCOMPARE(namesAndStatuses(state->files()), (QStringList{"a.mp4 completed", "b.mp4 completed"}));
    QVERIFY(stopAndWait(*state));
}

void TestWatch::stopAndStartWhileTheOldPassRuns()
{
    for (const char *name : {"a.mp4", "b.mp4", "c.mp4"})
        QVERIFY(writeFile(file(QStringLiteral("12_A/") + name), name));
    auto state = makeState();
    runPass(*state);
    PackagerHold hold(m_dir->filePath("hold")); // the first file runs until the restart is in
    QVERIFY(hold.isHeld());
    QSignalSpy started(state.get(), &AutoEncryptionState::currentProcessingFileIdChanged);
    state->startWatching();
    QVERIFY(started.wait(kWaitMs));
    // Taken while the old pass is in its first file. The number must be the same at the end, since
    // the restart may not bring a second pass.
    const quint64 passes = state->startedPassCount();

    std::shared_future<void> stopped = state->stopWatchingForClose();
    // The hold keeps the first file running, so the stop cannot be complete yet.
    QVERIFY(stopped.wait_for(0s) != std::future_status::ready);
    // Start again at once: the old pass goes on with its remaining files and
    // the new pass is dropped.
    state->startWatching();
    // The restart takes back the stop request. The old pass asks for it before its next file, so
    // it goes on to all three files instead of ending after the first.
    QVERIFY(!state->shouldStopEncryption());
    QSignalSpy finished(state.get(), &AutoEncryptionState::passFinished);
    QVERIFY(hold.release());
    QVERIFY(finished.wait(kWaitMs));
    // Whoever waits for the stop is still answered once the old pass ends, although watching was
    // started again in between.
    QTRY_VERIFY_WITH_TIMEOUT(stopped.wait_for(0s) == std::future_status::ready, kWaitMs);
    QCOMPARE(state->startedPassCount(), passes);
    QCOMPARE(namesAndStatuses(state->files()), (QStringList{"a.mp4 completed", "b.mp4 completed", "c.mp4 completed"}));
    QCOMPARE(started.count(), 3);
    QCOMPARE(runCount(record()), 3);
    QVERIFY(stopAndWait(*state));
}

void TestWatch::passRunsItsJobsAtOnceAndAStopLetsThemFinish_data()
{
    QTest::addColumn<int>("jobs");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("three at once") << 3;
}

// Every file held: a pass has `jobs` files of the sub-folder running, the
// first ones of the list, and once a file ends the next in the list starts;
// a stop then starts no further file and lets every running one finish.
void TestWatch::passRunsItsJobsAtOnceAndAStopLetsThemFinish()
{
    // With three jobs, files 1 to 3 of the list run first. Ending the third lets the fourth start,
    // and after the stop those four complete while two stay pending. With one job, two complete
    // and four stay pending.
    QFETCH(int, jobs);
    const QStringList names = {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4", "f.mp4"};
    for (const QString &name : names)
        QVERIFY(writeFile(file("12_A/" + name), name.toUtf8()));
    auto state = makeState();
    state->setJobs(jobs);
    QCOMPARE(state->jobs(), jobs);
    runPass(*state); // 12_A provisioned, files seen once
    QTemporaryDir holds;
    PackagerHoldEach hold(holds.path()); // after the state: released before it waits for the pass
    for (const QString &name : names)
        QVERIFY(hold.hold(name));
    const auto processing = [&state] {
        int count = 0;
        for (const FileItem &item : state->files())
            count += item.status == FileStatus::processing;
        return count;
    };

    QSignalSpy finished(state.get(), &AutoEncryptionState::passFinished);
    state->startWatching();
    QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), jobs, kWaitMs);
    // The pass has published its list before it started a file.
    QVERIFY(runQueuedWork());
    // The order is read from the rows, because the listing need not give the files in the order of
    // their names.
    QStringList order;
    for (const FileItem &item : state->files())
        order << item.name;
    QCOMPARE(order.size(), names.size());
    for (int i = 0; i < order.size(); ++i)
        QVERIFY2(hold.hasStarted(order.at(i)) == (i < jobs), qPrintable(order.at(i)));
    QCOMPARE(processing(), jobs);
    // The newest ends first; the next of the list follows, not another.
    QVERIFY(hold.release(order.at(jobs - 1)));
    QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), jobs + 1, kWaitMs);
    for (int i = 0; i < order.size(); ++i)
        QVERIFY2(hold.hasStarted(order.at(i)) == (i <= jobs), qPrintable(order.at(i)));
    // Changes to the rows are queued for the interface thread. They have to be run before the
    // statuses are counted.
    QVERIFY(runQueuedWork());
    QCOMPARE(processing(), jobs);

    // The stop has to be in before the files are let go, or the pass could start further ones in
    // the meantime.
    const std::shared_future<void> stopped = state->stopWatchingForClose();
    // Let go of every file: only those running may still go ahead.
    for (const QString &name : names)
        hold.release(name);
    QVERIFY(finished.wait(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(stopped.wait_for(0s) == std::future_status::ready && !state->isProcessing(), kWaitMs);
    QCOMPARE(hold.startedCount(), jobs + 1); // none after the stop
    QCOMPARE(runCount(record()), jobs + 1);
    QCOMPARE(processing(), 0);
    QStringList expected;
    for (int i = 0; i < order.size(); ++i)
        expected << order.at(i) + (i <= jobs ? " completed" : " pending");
    expected.sort();
    QCOMPARE(namesAndStatuses(state->files()), expected);
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details"),
             QList<QStringList>{{QString::number(jobs + 1)}});
}

void TestWatch::unwritableOutputIsRetriedTwoPassesLater()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    // A plain file in the place of a folder makes creating the output folder fail for root as
    // well, which taking away permissions would not.
    QVERIFY(writeFile(m_dir->filePath("blocked"), "a plain file where a folder should be"));
    auto state = makeState();
    state->setOutputDirectory(m_dir->filePath("blocked/out"));
    runPass(*state);
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 failed"});
    QVERIFY(state->files().first().errorMessage.startsWith("Failed to create directory: "));

    QVERIFY(QFile::remove(m_dir->filePath("blocked")));
    QVERIFY(QDir().mkpath(m_dir->filePath("blocked/out")));
    // Admission dropped what was remembered of the file, so this pass counts as a first sighting
    // and the row still says failed. The next pass, two seconds later, finds the file stable and
    // tries again.
    runPass(*state); // first look after its failure
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 failed"});
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 completed"});
    QVERIFY(QFile::exists(state->files().first().outputPath));
}

void TestWatch::destroyingTheStateDuringAPassWaitsForIt()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    QVERIFY(writeFile(file("12_A/b.mp4"), "b"));
    auto state = makeState();
    runPass(*state);
    // Makes the packager run last long enough for the state to be destroyed while the file is
    // being encrypted.
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.5");
    QSignalSpy started(state.get(), &AutoEncryptionState::currentProcessingFileIdChanged);
    state->startWatching();
    QVERIFY(started.wait(kWaitMs));
    // Returns when the pass has ended, which is why the counts below can be compared without any
    // further waiting.
    state.reset();
    // The running file was finished and recorded; the next one never began.
    QCOMPARE(runCount(record()), 1);
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details"), QList<QStringList>{{"1"}});
    // The tasks the pass queued for the state run before this one and find
    // no state.
    bool ranAfterThem = false;
    // The task writes to a local variable, so the test has to wait until it has run before it
    // returns.
    queueToInterfaceThread([&ranAfterThem] { ranAfterThem = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ranAfterThem, kWaitMs);
}

namespace {

// Rows follow the listing, so a test finds its file by name. The result is -1 when there is none;
// callers use the result as an index and must know that the row exists.
int rowNamed(const AutoEncryptionState &state, const QString &name)
{
    for (int i = 0; i < state.files().size(); ++i) {
        if (state.files().at(i).name == name)
            return i;
    }
    return -1;
}

} // namespace

void TestWatch::encryptAgainForgetsTheRecordForTheNextPass()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    QVERIFY(writeFile(file("12_A/b.mp4"), "b"));
    auto state = makeState();
    runPass(*state);
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), (QStringList{"a.mp4 completed", "b.mp4 completed"}));
    const int a = rowNamed(*state, "a.mp4");
    QSignalSpy changed(state.get(), &AutoEncryptionState::rowChanged);
    QCOMPARE(encryptAgainAndWait(*state, state->files().at(a).id), ForgetResult::removed);
    // One change, for the row that was asked for: it goes from completed to pending, and b.mp4 is
    // not touched.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.first().first().toInt(), a);
    QCOMPARE(namesAndStatuses(state->files()), (QStringList{"a.mp4 pending", "b.mp4 completed"}));
    QCOMPARE(sqlRows(dbPath(), "SELECT file_path FROM File_Process_Details"), QList<QStringList>{{file("12_A/b.mp4")}});

    // One pass is enough here. A row that is pending is taken up directly and does not need the
    // two looks of a file that is new to the list.
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), (QStringList{"a.mp4 completed", "b.mp4 completed"}));
    // Two runs for the first encryption of both files and one for a.mp4 again. The next pass must
    // not add a fourth.
    QCOMPARE(runCount(record()), 3);
    QCOMPARE(sqlRows(dbPath(),
                     "SELECT COUNT(*) FROM File_Process_Details WHERE file_path = " + sqlQuote(file("12_A/a.mp4"))),
             QList<QStringList>{{"1"}});
    runPass(*state);
    QCOMPARE(runCount(record()), 3);
    QCOMPARE(createdProfileCount(), 1);
}

void TestWatch::encryptAgainDuringAPassIsNotUndoneByIt()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    auto state = makeState();
    runPass(*state);
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 completed"});
    // A new file keeps the next pass busy while the row is asked for again.
    QVERIFY(writeFile(file("12_A/b.mp4"), "b"));
    // First look at b.mp4; the pass started below is the one that admits it and is then held in
    // it.
    runPass(*state);
    PackagerHold hold(m_dir->filePath("hold"));
    QVERIFY(hold.isHeld());
    QSignalSpy started(state.get(), &AutoEncryptionState::currentProcessingFileIdChanged);
    QSignalSpy finished(state.get(), &AutoEncryptionState::passFinished);
    state->startWatchPass();
    QVERIFY(started.wait(kWaitMs));
    // Answered while the pass is still held, so taking the record out of the log does not have to
    // wait for the pass to end.
    QCOMPARE(encryptAgainAndWait(*state, state->files().at(rowNamed(*state, "a.mp4")).id), ForgetResult::removed);
    QVERIFY(hold.release());
    QVERIFY(finished.wait(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker(), kWaitMs);
    // The pass had copied the list before: it still said completed.
    QCOMPARE(namesAndStatuses(state->files()), (QStringList{"a.mp4 pending", "b.mp4 completed"}));
    QCOMPARE(runCount(record()), 2);
    // The held pass was not run by runPass(), so the clock has to be moved here.
    m_clock->advance(2s);
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), (QStringList{"a.mp4 completed", "b.mp4 completed"}));
    QCOMPARE(runCount(record()), 3);
}

// A file the log would not record is kept as done while watching goes on;
// asked for again, it is encrypted again all the same.
void TestWatch::encryptAgainTakesAFileTheLogDidNotRecord()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    auto state = makeState();
    // The trigger makes SQLite refuse the record of a.mp4, while the packager run before it
    // succeeds.
    QVERIFY(sqlExec(dbPath(), "CREATE TRIGGER refuse_a BEFORE INSERT ON File_Process_Details "
                              "WHEN NEW.file_name = 'a.mp4' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    runPass(*state);
    runPass(*state);
    // The log has no record of the file, so this third pass would encrypt it again if the state
    // did not remember it as done.
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 completed"});
    QCOMPARE(runCount(record()), 1);
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details"), QList<QStringList>{{"0"}});

    QVERIFY(sqlExec(dbPath(), "DROP TRIGGER refuse_a"));
    // There was nothing to remove from the log, yet the row goes back to pending just as it does
    // after a removal.
    QCOMPARE(encryptAgainAndWait(*state, state->files().at(rowNamed(*state, "a.mp4")).id), ForgetResult::noRecord);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 pending"});
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 completed"});
    QCOMPARE(runCount(record()), 2);
    QCOMPARE(sqlRows(dbPath(), "SELECT file_name FROM File_Process_Details"), QList<QStringList>{{"a.mp4"}});
    runPass(*state);
    QCOMPARE(runCount(record()), 2);
}

void TestWatch::encryptAgainLeavesOtherRowsAlone_data()
{
    QTest::addColumn<QString>("situation");
    // Also the value encryptAgain() must return: false means that the request was turned down at
    // once and no answer will follow.
    QTest::addColumn<bool>("asked"); // the log is asked, the row shown waiting meanwhile
    QTest::addColumn<QStringList>("statuses");
    QTest::newRow("a failed row") << "failed" << false << QStringList{"a.mp4 failed"};
    QTest::newRow("no such row") << "unknown" << false << QStringList{"a.mp4 completed"};
    QTest::newRow("the log cannot be used") << "unusable log" << true << QStringList{"a.mp4 completed"};
}

void TestWatch::encryptAgainLeavesOtherRowsAlone()
{
    QFETCH(QString, situation);
    QFETCH(bool, asked);
    QFETCH(QStringList, statuses);
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    auto state = makeState();
    {
        // The failed row: the packager fails on it.
        std::unique_ptr<ScopedEnvironment> failing;
        // Set for the two passes alone. The variable is put back before encryptAgain() is called.
        if (situation == u"failed")
            failing = std::make_unique<ScopedEnvironment>("KORVANE_STANDIN_EXIT", "1");
        runPass(*state);
        runPass(*state);
    }
    QCOMPARE(namesAndStatuses(state->files()), statuses);
    const QList<QStringList> recorded = sqlRows(dbPath(), "SELECT * FROM File_Process_Details");
    if (situation == u"unusable log") {
        // Replaced after the passes, so the row is completed and the request is accepted; the
        // failure comes when the log is asked. The contents are not an SQLite database.
        QFile garbage(dbPath());
        QVERIFY(garbage.open(QIODevice::WriteOnly | QIODevice::Truncate));
        garbage.write(QByteArray(4096, 'x'));
    }
    const QUuid id = situation == u"unknown" ? QUuid::createUuid() : state->files().first().id;
    QSignalSpy changed(state.get(), &AutoEncryptionState::rowChanged);
    QSignalSpy finished(state.get(), &AutoEncryptionState::encryptAgainFinished);
    QCOMPARE(state->encryptAgain(id), asked);
    if (asked) {
        // The row is shown as pending before the log has answered. After the failure it must go
        // back, or the next pass would encrypt a file whose record may still stand.
        QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 pending"});
        QVERIFY(finished.wait(kWaitMs));
        QCOMPARE(finished.first().at(1).value<ForgetResult>(), ForgetResult::logUnusable);
        // Shown waiting while the log was asked, then as it was.
        QCOMPARE(changed.size(), 2);
    } else {
        QVERIFY(!state->hasRunningLogCall());
        QVERIFY(changed.isEmpty());
    }
    QCOMPARE(namesAndStatuses(state->files()), statuses);
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningLogCall(), kWaitMs);
    QVERIFY(finished.size() == (asked ? 1 : 0));
    // In the remaining situations the log must hold what it held before the request. With the
    // unusable log there is no database left to compare.
    if (situation != u"unusable log")
        QCOMPARE(sqlRows(dbPath(), "SELECT * FROM File_Process_Details"), recorded);
}

// Runs the tests with an event loop but without a display. The loop is needed for the queued tasks
// and for signals from the worker threads.
QTEST_GUILESS_MAIN(TestWatch)
#include "tst_watch.moc"
