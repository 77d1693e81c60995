// What the kernel's notifications make of the next look: which product
// folders a look must list again, when a look must be whole, and when
// events are given up for looking.

#include "FolderEvents.h"
#include "tst_manual_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <unistd.h>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;
using TimePoint = FolderEvents::TimePoint;

namespace {

constexpr int kWaitMs = 30000;

// Reads until an event calls for a look (the kernel hands them over at
// once, but not within the same instant).
bool waitForLook(FolderEvents &events)
{
    // Only the sleeps are counted, 3000 of 10 ms, so the real limit is a little over kWaitMs.
    for (int waited = 0; waited < kWaitMs; waited += 10) {
        if (events.readEvents())
            return true;
        QTest::qSleep(10);
    }
    return false;
}

} // namespace

// Drives one FolderEvents by hand through its cycle: readEvents takes in real kernel
// notifications, beginPass turns them into the scope of a look, and endPass reports how that look
// went. The times are arguments, so intervals of minutes pass without waiting.
class TestFolderEvents : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void changeNamesItsProductFolder_data();
    void changeNamesItsProductFolder();
    void fileCreatedAndStillOpenNamesNothing();
    void lostEventsAskForAWholeLook();
    void wholeLookComesAfterItsInterval();
    void waitingFoldersComeBackOnceTheirTimeHasCome();
    void unfinishedPassMakesTheNextWhole();
    void watchLimitGivesEventsUp();
    void methodIsToldOnceEachWay();

private:
    // Events for the watched folder with two products, `A` (with `A/sub`)
    // and `B`, watched as a whole look would, and trusted.
    std::unique_ptr<FolderEvents> makeEvents(qsizetype largestWatchCount = 0);
    QString watched() const { return m_dir->filePath("watched"); }
    QString path(const QString &relative) const { return watched() + u'/' + relative; }

    std::unique_ptr<QTemporaryDir> m_dir;
    const TimePoint m_start = TimePoint(1h);
};

// Runs before each test function; replacing m_dir also removes the folder of the test before.
void TestFolderEvents::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(path("A/sub")));
    QVERIFY(QDir().mkpath(path("B")));
}

std::unique_ptr<FolderEvents> TestFolderEvents::makeEvents(qsizetype largestWatchCount)
{
    auto events = std::make_unique<FolderEvents>(watched(), 10min, largestWatchCount);
    // Without an inotify descriptor the object is returned with no watches set, so a non-null
    // result does not prove that events work; changeNamesItsProductFolder checks the descriptor as
    // well.
    if (events->descriptor() < 0)
        return events;
    events->setFileSystemChecked();
    // Before any watch is set no event could have named a folder, so the first look has to be
    // whole. A null return makes the caller's QVERIFY(events) fail.
    const PassScope first = events->beginPass(m_start, false);
    if (!first.whole)
        return nullptr;
    // The second argument is the product folder that events are credited to. The watched folder
    // belongs to no product, so it is empty here, and a new entry C in it names C itself. For
    // A/sub the first path section gives A, so a write down there names A.
    events->watchFolder(QFile::encodeName(watched()), QString());
    for (const char *folder : {"A", "A/sub", "B"})
        events->watchFolder(QFile::encodeName(path(folder)), path(QString::fromLatin1(folder).section(u'/', 0, 0)));
    // Finished, with no folder left waiting, at m_start: the ten minutes to the next whole look
    // count from there.
    events->endPass(first, true, {}, m_start, m_start);
    return events;
}

// The first word of a change picks the action, the rest is the path below the watched folder.
void TestFolderEvents::changeNamesItsProductFolder_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("named");
    QTest::newRow("file written and closed") << "write A/clip.mp4" << QStringList{"A"};
    QTest::newRow("file written below a sub-folder") << "write A/sub/clip.mp4" << QStringList{"A"};
    QTest::newRow("file moved in from outside") << "move-in B/clip.mp4" << QStringList{"B"};
    QTest::newRow("folder made in a product") << "mkdir B/new" << QStringList{"B"};
    QTest::newRow("new product folder") << "mkdir C" << QStringList{"C"};
    QTest::newRow("product folder moved in") << "move-in D" << QStringList{"D"};
}

void TestFolderEvents::changeNamesItsProductFolder()
{
    QFETCH(QString, change);
    QFETCH(QStringList, named);
    const auto events = makeEvents();
    QVERIFY(events);
    QVERIFY(events->descriptor() >= 0);
    const QString what = change.section(u' ', 0, 0);
    const QString target = path(change.section(u' ', 1));
    if (what == "write") {
        QVERIFY(writeFile(target, "bytes"));
    } else if (what == "mkdir") {
        QVERIFY(QDir().mkdir(target));
    } else {
        const QString outside = m_dir->filePath("outside");
        // The suffix decides what is moved: B/clip.mp4 arrives as a file, D as a folder.
        if (target.endsWith(".mp4"))
            QVERIFY(writeFile(outside, "bytes"));
        else
            QVERIFY(QDir().mkdir(outside));
        // The source lies beside the watched folder on the same file system, so the target arrives
        // by a rename alone, with no write or close inside a watched folder.
        QVERIFY(QFile::rename(outside, target));
    }
    QVERIFY(waitForLook(*events));
    const PassScope scope = events->beginPass(m_start + 5s, false);
    QVERIFY(!scope.whole);
    QVERIFY(scope.namedByEvents);
    QStringList products;
    for (const QString &product : named)
        products << path(product);
    // A QSet has no fixed order, so the values are sorted before they are compared with the list.
    QStringList got = scope.productFolders.values();
    got.sort();
    QCOMPARE(got, products);
    // Told once: the look after that one has nothing to list.
    events->endPass(scope, true, {}, m_start + 5s, m_start + 5s);
    QVERIFY(events->beginPass(m_start + 10s, false).isIdle());
}

void TestFolderEvents::fileCreatedAndStillOpenNamesNothing()
{
    const auto events = makeEvents();
    QVERIFY(events);
    QFile file(path("A/growing.mp4"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write("first part") > 0);
    QVERIFY(file.flush());
    // Gives the kernel time to deliver the creation and the write, so that the false below means
    // they call for no look, not that they were still on their way.
    QTest::qSleep(100);
    // The writer's close is what tells a copy is there.
    QVERIFY(!events->readEvents());
    QVERIFY(events->beginPass(m_start + 5s, false).isIdle());
    file.close();
    QVERIFY(waitForLook(*events));
}

void TestFolderEvents::lostEventsAskForAWholeLook()
{
    // More events than the kernel queues for an unread descriptor.
    bool ok = false;
    const int queued = readFile("/proc/sys/fs/inotify/max_queued_events").trimmed().toInt(&ok);
    QVERIFY2(ok && queued > 0, "fs.inotify.max_queued_events cannot be read");
    // Overflowing the queue takes about half as many files as its length, over 50,000 beyond this
    // limit.
    if (queued > 100000)
        QSKIP("fs.inotify.max_queued_events is too large here to overflow in a test");
    const auto events = makeEvents();
    QVERIFY(events);
    // Each file gives two events: its creation and its close.
    for (int i = 0; i <= queued / 2; ++i)
        QVERIFY(writeFile(path("B/f%1.mp4").arg(i), QByteArray()));
    // Nothing may read the descriptor during the loop, or the queue would drain and never
    // overflow. With a limit of 16384 the loop writes 8193 files, which is 16386 events. Once some
    // are lost the folders they named are unknown, so only a whole look can find the changes.
    QVERIFY(events->readEvents());
    QVERIFY(events->beginPass(m_start + 5s, false).whole);
}

void TestFolderEvents::wholeLookComesAfterItsInterval()
{
    const auto events = makeEvents();
    QVERIFY(events);
    // An idle pass is not closed with endPass and does not put off the whole look, which is still
    // due at exactly ten minutes.
    QVERIFY(events->beginPass(m_start + 9min, false).isIdle());
    const PassScope due = events->beginPass(m_start + 10min, false);
    QVERIFY(due.whole);
    // The interval starts again from here: the next whole look is due at 20 minutes, so 15 is
    // idle.
    events->endPass(due, true, {}, m_start + 10min, m_start + 10min);
    QVERIFY(events->beginPass(m_start + 15min, false).isIdle());
    // Work a whole look must take up makes one at once.
    QVERIFY(events->beginPass(m_start + 15min, true).whole);
}

void TestFolderEvents::waitingFoldersComeBackOnceTheirTimeHasCome()
{
    const auto events = makeEvents();
    QVERIFY(events);
    QVERIFY(writeFile(path("A/clip.mp4"), "bytes"));
    QVERIFY(waitForLook(*events));
    const PassScope named = events->beginPass(m_start + 1s, false);
    QCOMPARE(named.productFolders, QSet<QString>{path("A")});
    // The look saw a file still to wait for: not listed again before its time.
    events->endPass(named, true, {path("A")}, m_start + 3s, m_start + 1s);
    QVERIFY(events->beginPass(m_start + 2s, false).isIdle());
    const PassScope again = events->beginPass(m_start + 3s, false);
    QCOMPARE(again.productFolders, QSet<QString>{path("A")});
    // Tells a folder that comes back because its wait is over from one that a new event has named.
    QVERIFY(!again.namedByEvents);
    // Admitted then: nothing waits any more.
    events->endPass(again, true, {}, m_start + 5s, m_start + 3s);
    QVERIFY(events->beginPass(m_start + 8s, false).isIdle());
}

void TestFolderEvents::unfinishedPassMakesTheNextWhole()
{
    const auto events = makeEvents();
    QVERIFY(events);
    QVERIFY(writeFile(path("B/clip.mp4"), "bytes"));
    QVERIFY(waitForLook(*events));
    const PassScope scope = events->beginPass(m_start + 1s, false);
    QVERIFY(!scope.whole);
    // beginPass has already handed out B, so a failed look would lose that change. The next look
    // is therefore whole, even at 2 s, before the retry time of 3 s given here.
    events->endPass(scope, false, {}, m_start + 3s, m_start + 1s); // the log could not be used
    QVERIFY(events->beginPass(m_start + 2s, false).whole);
}

void TestFolderEvents::watchLimitGivesEventsUp()
{
    // The largest count stands in for the kernel's own limit, so no system setting has to change.
    // The fourth folder, B, exceeds it while makeEvents is still setting watches.
    const auto events = makeEvents(3); // the watched folder, A and A/sub; not B
    QVERIFY(events);
    const std::optional<FolderEvents::MethodChange> change = events->takeMethodChange();
    QVERIFY(change);
    QCOMPARE(change->method, WatchMethod::looking);
    QCOMPARE(change->reason, "the limit of inotify watches is reached (fs.inotify.max_user_watches)");
    // The three watches already set are dropped too: partial cover would miss changes in B without
    // a sign. From then on a write in A calls for no look, and the look at 5 s is whole although
    // no interval has passed.
    QCOMPARE(events->watchCount(), 0);
    QVERIFY(writeFile(path("A/clip.mp4"), "bytes"));
    QTest::qSleep(100);
    QVERIFY(!events->readEvents());
    QVERIFY(events->beginPass(m_start + 5s, false).whole);
}

void TestFolderEvents::methodIsToldOnceEachWay()
{
    const auto events = makeEvents();
    QVERIFY(events);
    // The watched folder, A, A/sub and B.
    QCOMPARE(events->watchCount(), 4);
    const std::optional<FolderEvents::MethodChange> byEvents = events->takeMethodChange();
    QVERIFY(byEvents);
    QCOMPARE(byEvents->method, WatchMethod::events);
    // Taking a change clears it, so a caller that asks after each look reports each switch once.
    QVERIFY(!events->takeMethodChange());
    events->fallBackToLooking("a reason");
    const std::optional<FolderEvents::MethodChange> byLooking = events->takeMethodChange();
    QVERIFY(byLooking);
    QCOMPARE(byLooking->method, WatchMethod::looking);
    QCOMPARE(byLooking->reason, "a reason");
    QVERIFY(!events->takeMethodChange());
}

QTEST_GUILESS_MAIN(TestFolderEvents)
#include "tst_folderevents.moc"
