// The watcher reacting to the file system's events: a file closed or moved
// in is encrypted once its stable time has passed, with no look due for an
// hour; new folders are watched as they appear; links leading outside stay
// out; the whole look catches what no event told; and where events cannot
// be had (the watch limit, a FUSE mount) the folder is watched by looking,
// said once. Every file is encrypted exactly once.

#include "EventScopedPass.h"
#include "WatchTestFixture.h"

#include <QStandardPaths>

#include <sys/mount.h>
#include <unistd.h>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr auto kShortStableTime = 300ms;

// `share` seen through bindfs at `point`, unmounted when it goes.
class FuseMount
{
public:
    static QString unavailable()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("bindfs")).isEmpty())
            return QStringLiteral("bindfs is not installed (Debian package bindfs, see scripts/install-deps)");
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            return QStringLiteral("/dev/fuse cannot be opened, so no FUSE mount can be made");
        return {};
    }
    bool mount(const QString &share, const QString &point)
    {
        QProcess bindfs;
        bindfs.setProcessChannelMode(QProcess::ForwardedChannels);
        bindfs.start(QStringLiteral("bindfs"), {share, point});
        if (!bindfs.waitForFinished(kWaitMs) || bindfs.exitCode() != 0)
            return false;
        m_point = point;
        return true;
    }
    ~FuseMount()
    {
        if (m_point.isEmpty())
            return;
        if (::umount2(QFile::encodeName(m_point).constData(), MNT_DETACH) != 0)
            QProcess::execute(QStringLiteral("fusermount"), {QStringLiteral("-uz"), m_point});
    }

private:
    QString m_point;
};

} // namespace

class TestWatchEvents
    : public QObject
    , private WatchTestFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setUpTestCase(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void arrivingFileIsEncryptedOnceWithoutALookDue_data();
    void arrivingFileIsEncryptedOnceWithoutALookDue();
    void encryptAgainIsTakenUpWithoutAnEvent();
    void linkLeadingOutsideStaysOut();
    void wholeLookCatchesWhatNoEventTold();
    void watchLimitMeansLookingSaidOnce();
    void fuseMountIsWatchedByLookingSaidOnce();

private:
    // Watching on the real clock with a short stable time and an hour
    // between looks: only an event can explain an encryption after the first.
    std::unique_ptr<AutoEncryptionState> startReacting();
    // The first look and what it found out about the folder.
    void waitForFirstLook(AutoEncryptionState &state, WatchMethod method);
    bool isCompleted(const AutoEncryptionState &state, const QString &path) const;
};

std::unique_ptr<AutoEncryptionState> TestWatchEvents::startReacting()
{
    auto state = makeState();
    setProgramClock(nullptr);
    state->setStabilityWindow(kShortStableTime);
    DiagnosticCapture capture;
    state->startWatching();
    waitForFirstLook(*state, WatchMethod::events);
    [&] {
        QCOMPARE(
            capture.count("✅ " + watched() + " is watched by its file system's events, with a whole look every 10 min"),
            1);
    }();
    return state;
}

void TestWatchEvents::waitForFirstLook(AutoEncryptionState &state, WatchMethod method)
{
    QTRY_VERIFY_WITH_TIMEOUT(state.startedPassCount() >= 1 && !state.hasRunningWorker(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(state.status().method == method
                                 && (method == WatchMethod::events || !state.status().methodReason.isEmpty()),
                             kWaitMs);
}

bool TestWatchEvents::isCompleted(const AutoEncryptionState &state, const QString &path) const
{
    for (const FileItem &item : state.files()) {
        if (item.inputPath == path)
            return item.status == FileStatus::completed;
    }
    return false;
}

void TestWatchEvents::arrivingFileIsEncryptedOnceWithoutALookDue_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("relative");
    QTest::addColumn<int>("profiles"); // made in all
    QTest::newRow("written and closed") << "write"
                                        << "Movies/clip.mp4" << 1;
    QTest::newRow("moved in") << "move"
                              << "Movies/clip.mp4" << 1;
    QTest::newRow("in a sub-folder made after the start") << "write"
                                                          << "Movies/new/deeper/clip.mp4" << 1;
    QTest::newRow("in a product folder made after the start") << "write"
                                                              << "Series/clip.mp4" << 2;
}

void TestWatchEvents::arrivingFileIsEncryptedOnceWithoutALookDue()
{
    QFETCH(QString, how);
    QFETCH(QString, relative);
    QFETCH(int, profiles);
    QVERIFY(QDir().mkpath(file("Movies")));
    const auto state = startReacting();
    QCOMPARE(createdProfileCount(), 1);
    const quint64 passesBefore = state->startedPassCount();

    const QString target = file(relative);
    QVERIFY(QDir().mkpath(QFileInfo(target).path()));
    if (how == "write") {
        QVERIFY(writeFile(target, "a complete copy"));
    } else {
        const QString staging = m_dir->filePath("staging.mp4");
        QVERIFY(writeFile(staging, "a complete copy"));
        QVERIFY(QFile::rename(staging, target));
    }
    QTRY_VERIFY_WITH_TIMEOUT(isCompleted(*state, target), kWaitMs);
    QVERIFY(state->startedPassCount() > passesBefore);
    QCOMPARE(createdProfileCount(), profiles);

    // The looks the events still bring encrypt nothing again.
    QVERIFY(writeFile(file("Movies/later.mp4"), "another copy"));
    QTRY_VERIFY_WITH_TIMEOUT(isCompleted(*state, file("Movies/later.mp4")), kWaitMs);
    QTest::qWait(int(3 * kShortStableTime.count()));
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker(), kWaitMs);
    QCOMPARE(runCount(record()), 2);
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details").value(0).value(0), "2");
}

void TestWatchEvents::encryptAgainIsTakenUpWithoutAnEvent()
{
    QVERIFY(QDir().mkpath(file("Movies")));
    const auto state = startReacting();
    QVERIFY(writeFile(file("Movies/clip.mp4"), "a complete copy"));
    QTRY_VERIFY_WITH_TIMEOUT(isCompleted(*state, file("Movies/clip.mp4")), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker(), kWaitMs);
    QCOMPARE(runCount(record()), 1);

    // Nothing on disk changes: the next look must still list its folder.
    QSignalSpy forgotten(state.get(), &AutoEncryptionState::encryptAgainFinished);
    QVERIFY(state->encryptAgain(state->files().at(0).id));
    QVERIFY(forgotten.wait(kWaitMs));
    state->startWatchPass(); // the look the interval would bring
    QTRY_COMPARE_WITH_TIMEOUT(runCount(record()), 2, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(isCompleted(*state, file("Movies/clip.mp4")), kWaitMs);
}

void TestWatchEvents::linkLeadingOutsideStaysOut()
{
    const QString outside = m_dir->filePath("outside");
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(writeFile(outside + "/secret.mp4", "not ours"));
    QVERIFY(QDir().mkpath(file("Movies")));
    QVERIFY(QFile::link(outside, file("Movies/away")));
    DiagnosticCapture capture;
    const auto state = startReacting();

    // A link made while watching, and a file written where it leads.
    QVERIFY(QFile::link(outside, file("Movies/away2")));
    QVERIFY(writeFile(outside + "/new.mp4", "not ours either"));
    QVERIFY(writeFile(file("Movies/clip.mp4"), "ours"));
    QTRY_VERIFY_WITH_TIMEOUT(isCompleted(*state, file("Movies/clip.mp4")), kWaitMs);
    QVERIFY(writeFile(file("Movies/clip2.mp4"), "ours too"));
    QTRY_VERIFY_WITH_TIMEOUT(isCompleted(*state, file("Movies/clip2.mp4")), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker(), kWaitMs);

    QCOMPARE(namesAndStatuses(state->files()), (QStringList{"clip.mp4 completed", "clip2.mp4 completed"}));
    QCOMPARE(runCount(record()), 2);
    for (const char *link : {"Movies/away", "Movies/away2"})
        QCOMPARE(capture.count("Not following link that leads outside the watched folder: " + file(link)), 1);
}

void TestWatchEvents::wholeLookCatchesWhatNoEventTold()
{
    QVERIFY(QDir().mkpath(file("Movies")));
    auto state = makeState(); // on the test's clock
    state->settings().setWholeLookInterval(10min);
    QSignalSpy passes(state.get(), &AutoEncryptionState::passFinished);
    state->startWatching();
    waitForFirstLook(*state, WatchMethod::events);
    const quint64 passesBefore = state->startedPassCount();

    // A hard link gives the folder a complete file with only a creation
    // event, which is not looked at: the writer's close never comes.
    const QString staging = m_dir->filePath("staging.mp4");
    QVERIFY(writeFile(staging, "a complete copy"));
    QCOMPARE(::link(QFile::encodeName(staging).constData(), QFile::encodeName(file("Movies/linked.mp4")).constData()),
             0);
    QTest::qWait(300);
    QCOMPARE(state->startedPassCount(), passesBefore);

    // The looks before the whole one list nothing.
    passes.clear();
    runPass(*state);
    m_clock->advance(9min);
    runPass(*state);
    QCOMPARE(passes.size(), 2);
    for (const QList<QVariant> &pass : std::as_const(passes))
        QVERIFY(pass.at(0).value<PassSummary>().idle);
    QVERIFY(state->files().isEmpty());

    m_clock->advance(1min);
    runPass(*state); // whole: the file is seen
    QVERIFY(!passes.last().at(0).value<PassSummary>().idle);
    runPass(*state); // its folder again, once its stable time has passed
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"linked.mp4 completed"});
    runPass(*state);
    QCOMPARE(runCount(record()), 1);
}

void TestWatchEvents::watchLimitMeansLookingSaidOnce()
{
    QVERIFY(QDir().mkpath(file("Movies")));
    QVERIFY(QDir().mkpath(file("Series")));
    auto state = makeState();
    state->settings().setEventWatchLimit(2); // the watched folder and one product
    DiagnosticCapture capture;
    state->startWatching();
    waitForFirstLook(*state, WatchMethod::looking);
    const QString reason = "the limit of inotify watches is reached (fs.inotify.max_user_watches)";
    QCOMPARE(state->status().methodReason, reason);
    const QString line = watchedByLookingLine(watched(), 1h, reason);
    QCOMPARE(line, "⚠️ " + watched() + " is watched by looking every 3600 s: " + reason);
    QCOMPARE(capture.count(line), 1);

    const quint64 passesBefore = state->startedPassCount();
    QVERIFY(writeFile(file("Movies/clip.mp4"), "a complete copy"));
    QTest::qWait(300);
    QCOMPARE(state->startedPassCount(), passesBefore); // no event look
    // Every look is whole, as without events.
    runPass(*state);
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"clip.mp4 completed"});
    runPass(*state);
    QCOMPARE(runCount(record()), 1);
    QCOMPARE(capture.count(line), 1);
}

void TestWatchEvents::fuseMountIsWatchedByLookingSaidOnce()
{
    if (const QString why = FuseMount::unavailable(); !why.isEmpty())
        QFAIL(qPrintable(why));
    const QString share = m_dir->filePath("share");
    QVERIFY(QDir().mkpath(share + "/Movies"));
    FuseMount mount;
    QVERIFY(mount.mount(share, watched()));

    auto state = makeState();
    DiagnosticCapture capture;
    state->startWatching();
    waitForFirstLook(*state, WatchMethod::looking);
    const QString reason = "it is on FUSE, whose changes made elsewhere give no events here";
    QCOMPARE(state->status().methodReason, reason);
    const QString line = watchedByLookingLine(watched(), 1h, reason);
    QCOMPARE(capture.count(line), 1);

    // Written through the mount, found by the looks.
    QVERIFY(writeFile(file("Movies/clip.mp4"), "a complete copy"));
    runPass(*state);
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"clip.mp4 completed"});
    runPass(*state);
    QCOMPARE(runCount(record()), 1);
    QCOMPARE(capture.count(line), 1);
    state.reset();
}

QTEST_GUILESS_MAIN(TestWatchEvents)
#include "tst_watchevents.moc"
