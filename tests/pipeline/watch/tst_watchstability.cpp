// When a file below the watched folder counts as stable: unchanged (size,
// modification time, inode) for long enough since it was first seen so, no
// writer holding it, and the lease probe that tells.

#include "FileStabilityTracker.h"
#include "WatchTestFixture.h"

#include <QFileInfo>

#include <optional>
#include <sys/stat.h>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

class TestWatchStability
    : public QObject
    , private WatchTestFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setUpTestCase(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void stabilityNeedsTwoEqualSizesApart_data();
    void stabilityNeedsTwoEqualSizesApart();
    void admittedAtTheFirstLookAfterTheStableTime_data();
    void admittedAtTheFirstLookAfterTheStableTime();
    void changeDuringTheWindowStartsItAgain_data();
    void changeDuringTheWindowStartsItAgain();
    void stabilityRefusesEmptyUnreadableAndMissingFiles();
    void unusableLookKeepsTheEarlierObservation();
    void lookThatSawAWriterStartsTheWaitAgain();
    void probeSeesWhetherTheFileIsOpenForWriting_data();
    void probeSeesWhetherTheFileIsOpenForWriting();
    void fileStaysUnstableWhileAWriterHoldsIt();
    void writerOpeningDuringALeaseLeavesTheProcessRunning();
};

void TestWatchStability::stabilityNeedsTwoEqualSizesApart_data()
{
    QTest::addColumn<QList<int>>("sizes");  // size before each look
    QTest::addColumn<QList<int>>("gapsMs"); // clock moves before each look
    QTest::addColumn<QList<bool>>("stable");
    QTest::newRow("same size 2 s apart") << QList<int>{5, 5} << QList<int>{0, 2000} << QList<bool>{false, true};
    QTest::newRow("same size 1.9 s apart twice: the wait runs from the first sighting")
        << QList<int>{5, 5, 5} << QList<int>{0, 1900, 1900} << QList<bool>{false, false, true};
    QTest::newRow("growing file") << QList<int>{5, 9, 9} << QList<int>{0, 2000, 2000}
                                  << QList<bool>{false, false, true};
    QTest::newRow("tested again after admission starts over")
        << QList<int>{5, 5, 5, 5} << QList<int>{0, 2000, 2000, 2000} << QList<bool>{false, true, false, true};
    QTest::newRow("shrinking file") << QList<int>{9, 5, 5} << QList<int>{0, 3000, 3000}
                                    << QList<bool>{false, false, true};
}

void TestWatchStability::stabilityNeedsTwoEqualSizesApart()
{
    QFETCH(QList<int>, sizes);
    QFETCH(QList<int>, gapsMs);
    QFETCH(QList<bool>, stable);
    FileStabilityTracker tracker = makeTracker();
    const QString path = file("12_A/clip.mp4");
    DiagnosticCapture capture;
    for (int look = 0; look < sizes.size(); ++look) {
        // Written only when the size changes: rewriting would move the
        // modification time, a change of its own.
        if (look == 0 || sizes[look] != sizes[look - 1])
            QVERIFY(writeFile(path, QByteArray(sizes[look], 'x')));
        m_clock->advance(std::chrono::milliseconds(gapsMs[look]));
        QCOMPARE(lookForStability(tracker, path), stable[look]);
    }
    QVERIFY(capture.lines().isEmpty());
}

// Looks every 5 s from the first sighting: a file is admitted at the first
// look that comes at least the stable time after it, never before, however
// far the stable time is above the look interval.
void TestWatchStability::admittedAtTheFirstLookAfterTheStableTime_data()
{
    QTest::addColumn<int>("stableSeconds");
    QTest::addColumn<int>("admittingLook"); // counted from the first sighting, 0
    QTest::newRow("2 s, below the interval") << 2 << 1;
    QTest::newRow("6 s, just above it") << 6 << 2;
    QTest::newRow("10 s, two intervals") << 10 << 2;
    QTest::newRow("30 s, for a slow share") << 30 << 6;
}

void TestWatchStability::admittedAtTheFirstLookAfterTheStableTime()
{
    QFETCH(int, stableSeconds);
    QFETCH(int, admittingLook);
    FileStabilityTracker tracker = makeTracker();
    tracker.setWindow(std::chrono::seconds(stableSeconds));
    const QString path = file("12_A/clip.mp4");
    QVERIFY(writeFile(path, "complete copy"));
    DiagnosticCapture capture;
    for (int look = 0; look < admittingLook; ++look) {
        QVERIFY2(!lookForStability(tracker, path), qPrintable(QString::number(look)));
        m_clock->advance(5s);
    }
    QVERIFY(lookForStability(tracker, path));
    QVERIFY(capture.lines().isEmpty());
}

namespace {

bool setModificationTime(const QString &path, qint64 seconds, long nanoseconds)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), nanoseconds}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

} // namespace

// A stable time of 10 s, looks every 5 s; between the first and the second
// look the file changes, so that the wait starts at the second look.
void TestWatchStability::changeDuringTheWindowStartsItAgain_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("it grows") << "grow";
    QTest::newRow("its modification time moves at the same size") << "touch";
    QTest::newRow("only the nanoseconds of its modification time move") << "nanoseconds";
    QTest::newRow("another file of the same size and time takes its place") << "replace";
}

void TestWatchStability::changeDuringTheWindowStartsItAgain()
{
    QFETCH(QString, change);
    FileStabilityTracker tracker = makeTracker();
    tracker.setWindow(10s);
    const QString path = file("12_A/clip.mp4");
    QVERIFY(writeFile(path, "first part"));
    QVERIFY(setModificationTime(path, 1700000000, 100));
    DiagnosticCapture capture;
    QVERIFY(!lookForStability(tracker, path));
    m_clock->advance(5s);
    if (change == u"grow") {
        QVERIFY(writeFile(path, "first part, second part"));
    } else if (change == u"touch") {
        QVERIFY(setModificationTime(path, 1700000060, 100));
    } else if (change == u"nanoseconds") {
        QVERIFY(setModificationTime(path, 1700000000, 200));
        if (probeFile(path).modifiedNs % 1000000000 != 200)
            QSKIP("this file system keeps no nanoseconds of the modification time");
    } else {
        const QString other = file("12_A/clip.mp4.part");
        QVERIFY(writeFile(other, "other part"));
        QVERIFY(setModificationTime(other, 1700000000, 100));
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    }
    QVERIFY(!lookForStability(tracker, path)); // 5 s: the wait starts here
    m_clock->advance(5s);
    QVERIFY(!lookForStability(tracker, path)); // 10 s after the first look, 5 s after the change
    m_clock->advance(5s);
    QVERIFY(lookForStability(tracker, path));
    QVERIFY(capture.lines().isEmpty());
}

void TestWatchStability::stabilityRefusesEmptyUnreadableAndMissingFiles()
{
    FileStabilityTracker tracker = makeTracker();
    QVERIFY(writeFile(file("12_A/empty.mp4"), QByteArray()));
    const bool haveUnreadable = makeUnreadable(file("12_A/locked.mp4"));
    DiagnosticCapture capture;
    for (int look = 0; look < 3; ++look) {
        QVERIFY(!lookForStability(tracker, file("12_A/empty.mp4")));
        if (haveUnreadable)
            QVERIFY(!lookForStability(tracker, file("12_A/locked.mp4")));
        m_clock->advance(5s);
    }
    QVERIFY(capture.lines().isEmpty());
    QVERIFY(!lookForStability(tracker, file("12_A/gone.mp4")));
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY2(capture.lines().first().startsWith("Checking file stability failed: "),
             qPrintable(capture.lines().first()));
    if (!haveUnreadable)
        QSKIP("no file that cannot be opened for reading could be made here");
}

// A look that could not open the file, or saw it empty, neither starts nor
// ends the wait: the earlier observation still counts.
void TestWatchStability::unusableLookKeepsTheEarlierObservation()
{
    FileStabilityTracker tracker = makeTracker();
    const QString path = file("12_A/clip.mp4");
    const StabilityProbe seen{true, QString(), 5, true};
    QVERIFY(!tracker.isStable(path, seen));
    m_clock->advance(2s);
    QVERIFY(!tracker.isStable(path, StabilityProbe{true, QString(), 5, false}));
    QVERIFY(!tracker.isStable(path, StabilityProbe{false, "gone", 0, false}));
    QVERIFY(!tracker.isStable(path, StabilityProbe{true, QString(), 0, false}));
    QVERIFY(tracker.hasObservation(path));
    QVERIFY(tracker.isStable(path, seen));
    QVERIFY(!tracker.hasObservation(path));
}

// Whatever the sizes, a look that found a writer is the start of a new wait;
// a look where no lease could be tried leaves it to the size rule.
void TestWatchStability::lookThatSawAWriterStartsTheWaitAgain()
{
    FileStabilityTracker tracker = makeTracker();
    const QString path = file("12_A/clip.mp4");
    StabilityProbe unknown{true, QString(), 5, true};
    StabilityProbe closed = unknown;
    closed.openForWriting = OpenForWriting::no;
    StabilityProbe writing = unknown;
    writing.openForWriting = OpenForWriting::yes;

    QVERIFY(!tracker.isStable(path, closed));
    m_clock->advance(2s);
    QVERIFY(!tracker.isStable(path, writing));
    QVERIFY(tracker.hasObservation(path));
    m_clock->advance(2s);
    QVERIFY(!tracker.isStable(path, writing));
    m_clock->advance(1s);
    QVERIFY(!tracker.isStable(path, closed)); // 1 s after the writer was last seen
    m_clock->advance(2s);
    QVERIFY(tracker.isStable(path, closed));

    QVERIFY(!tracker.isStable(path, unknown));
    m_clock->advance(2s);
    QVERIFY(tracker.isStable(path, unknown));
}

void TestWatchStability::probeSeesWhetherTheFileIsOpenForWriting_data()
{
    QTest::addColumn<QString>("holder"); // "", "child writer", "child reader", "own writer"
    QTest::addColumn<bool>("writer");
    QTest::newRow("nobody has it open") << QString() << false;
    QTest::newRow("another process appends to it") << "child writer" << true;
    QTest::newRow("another process only reads it") << "child reader" << false;
    QTest::newRow("this process has it open for writing") << "own writer" << true;
}

void TestWatchStability::probeSeesWhetherTheFileIsOpenForWriting()
{
    QFETCH(QString, holder);
    QFETCH(bool, writer);
    if (!leasesWorkIn(m_dir->path()))
        QSKIP("no read lease can be taken here; the size rule alone decides");
    const QString path = file("12_A/clip.mp4");
    QVERIFY(writeFile(path, "some bytes"));
    std::optional<HoldingProcess> child;
    QFile own(path);
    if (holder == u"own writer") {
        QVERIFY(own.open(QIODevice::Append));
    } else if (!holder.isEmpty()) {
        child.emplace(path, holder == u"child writer" ? HoldingProcess::Mode::writing : HoldingProcess::Mode::reading);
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
void TestWatchStability::fileStaysUnstableWhileAWriterHoldsIt()
{
    if (!leasesWorkIn(m_dir->path()))
        QSKIP("no read lease can be taken here; the size rule alone decides");
    FileStabilityTracker tracker = makeTracker();
    const QString path = file("12_A/copying.mp4");
    QVERIFY(writeFile(path, "first half"));
    HoldingProcess writer(path, HoldingProcess::Mode::writing);
    QVERIFY(writer.waitUntilHolding());
    DiagnosticCapture capture;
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
void TestWatchStability::writerOpeningDuringALeaseLeavesTheProcessRunning()
{
    if (!leasesWorkIn(m_dir->path()))
        QSKIP("no read lease can be taken here; the size rule alone decides");
    const QString path = file("12_A/clip.mp4");
    QVERIFY(writeFile(path, "some bytes"));
    QCOMPARE(probeFile(path).openForWriting, OpenForWriting::no);
    // The probe's lease, held here for as long as the test needs.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QCOMPARE(::fcntl(fd, F_SETLEASE, F_RDLCK), 0);
    HoldingProcess writer(path, HoldingProcess::Mode::writing); // its open waits for the lease
    // Breaking: the signal has been sent.
    QTRY_VERIFY_WITH_TIMEOUT(::fcntl(fd, F_GETLEASE) == F_UNLCK, kWaitMs);
    QCOMPARE(::fcntl(fd, F_SETLEASE, F_UNLCK), 0);
    ::close(fd);
    QVERIFY(writer.waitUntilHolding());
}

QTEST_GUILESS_MAIN(TestWatchStability)
#include "tst_watchstability.moc"
