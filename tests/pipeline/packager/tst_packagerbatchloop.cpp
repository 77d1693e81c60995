/*
 * Runs a scripted batch through a PackagerPool and checks in which order files start, end, are
 * skipped or are no longer asked for. ScriptedBatch answers the loop's questions from a fixed list
 * of steps and logs them under a mutex, so a test can read the log while the loop works in a
 * thread of its own. PackagerHoldEach keeps single runs going until they are released by name,
 * which makes the order of the ends predictable. Tests that hold runs have to release them before
 * joining the loop's thread, or the join would wait for good.
 */
#include "Mp4EncryptPackager.h"
#include "PackagerBatchLoop.h"
#include "WrappedStandinPackager.h"
#include "tst_manual_support.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <mutex>
#include <thread>

using namespace korvane;
using namespace korvane::testing;

namespace {

constexpr int kWaitMs = 30000;

// Compares the requests field by field, so a request that comes back with any of these five values
// altered is noticed in runEnded().
bool sameRequest(const PackagerRequest &a, const PackagerRequest &b)
{
    return a.domain == b.domain && a.packagerParameter == b.packagerParameter && a.inputPath == b.inputPath
           && a.outputPath == b.outputPath && a.announce == b.announce;
}

// A batch of the test's: its files in order, each run, skipped or the point
// to stop at, and a record of what the loop asked and handed back.
class ScriptedBatch : public PackagerBatchLoop
{
public:
    enum class Step { run, skip, stop };

    // The list of steps may be shorter than the list of names: a file without a step is run, so an
    // empty list runs them all.
    ScriptedBatch(QStringList names, QList<Step> steps, std::function<PackagerRequest(const QString &)> requestFor)
        : m_names(std::move(names))
        , m_steps(std::move(steps))
        , m_requestFor(std::move(requestFor))
    {
    }

    // A list of its own: one that shared the loop's would be reallocated
    // under the reader when the loop appends.
    QStringList events() const
    {
        std::lock_guard lock(m_mutex);
        QStringList copy;
        copy.reserve(m_events.size());
        for (const QString &event : m_events)
            copy.append(event);
        return copy;
    }
    QList<PackagerVerdict> verdicts() const
    {
        std::lock_guard lock(m_mutex);
        return m_verdicts;
    }
    int waitingCalls() const { return m_waitingCalls.load(); }

    // This is what runEnded() returns; false tells the loop to start no more files. Like interval,
    // it is read without the lock, so it has to be set before run() begins.
    bool keepStartingAfterEachRun = true;
    std::optional<std::chrono::milliseconds> interval;

protected:
    NextPackagerRun next() override
    {
        // The end of the list is not logged, so a "stop at" event always comes from a scripted
        // stop.
        if (m_next >= m_names.size())
            return NextPackagerRun::stopStarting();
        // The position moves on before the step is looked at, so a skipped file or one stopped at
        // is used up as well and isn't offered twice.
        const qsizetype file = m_next++;
        const QString &name = m_names.at(file);
        switch (m_steps.value(file, Step::run)) {
        case Step::stop:
            record("stop at " + name);
            return NextPackagerRun::stopStarting();
        case Step::skip:
            record("skip " + name);
            return NextPackagerRun::skipFile();
        case Step::run:
            break;
        }
        record("start " + name);
        // The index given here comes back as file in runEnded(), which uses it to find the name
        // again.
        return NextPackagerRun::runFile(file, m_requestFor(name));
    }

    // The expected request is built afresh from the name and compared with the one handed back. A
    // difference adds an event of its own, which also upsets tests that compare the whole log.
    bool runEnded(qsizetype file, const PackagerRequest &request, const PackagerVerdict &verdict,
                  int stillRunning) override
    {
        std::lock_guard lock(m_mutex);
        m_events << QStringLiteral("ended %1 (%2 still running)").arg(m_names.at(file)).arg(stillRunning);
        m_verdicts << verdict;
        if (!sameRequest(request, m_requestFor(m_names.at(file))))
            m_events << "the request came back changed";
        return keepStartingAfterEachRun;
    }

    std::optional<std::chrono::milliseconds> waitingInterval() const override { return interval; }
    // The counter is atomic because the test polls it from its own thread while the loop raises
    // it.
    void whileWaiting() override { ++m_waitingCalls; }

private:
    // Takes the mutex itself, and std::mutex can't be locked twice by one thread. That is why
    // runEnded(), which already holds it, appends to m_events directly.
    void record(const QString &event)
    {
        std::lock_guard lock(m_mutex);
        m_events << event;
    }

    const QStringList m_names;
    const QList<Step> m_steps;
    const std::function<PackagerRequest(const QString &)> m_requestFor;
    qsizetype m_next = 0;
    mutable std::mutex m_mutex;
    QStringList m_events;
    QList<PackagerVerdict> m_verdicts;
    std::atomic<int> m_waitingCalls{0};
};

} // namespace

class TestPackagerBatchLoop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void filesStartInOrderAsTheRunsEnd_data();
    void filesStartInOrderAsTheRunsEnd();
    void stopStartsNoFurtherFileAndTheRunningOnesLand();
    void verdictThatStopsLetsTheRunningOnesLand();
    void whileWaitingIsCalledOnlyWhileARunIsGoing_data();
    void whileWaitingIsCalledOnlyWhileARunIsGoing();
    void anotherPackagerRunsThroughTheLoop_data();
    void anotherPackagerRunsThroughTheLoop();

private:
    QString input(const QString &name) const { return m_work.filePath(QStringLiteral("in/") + name); }
    // A folder of each test's own.
    QString output(const QString &name) const { return m_out->filePath(name); }
    // Input and output share a file name but not a folder. The output folder is new for each test
    // and data row, so a copy left by an earlier one can't pass for a result.
    PackagerRequest requestFor(const QString &name) const { return {"com", "EP", input(name), output(name), false}; }

    QTemporaryDir m_work;
    std::unique_ptr<QTemporaryDir> m_out;
    const QStringList m_names = {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4"};
};

void TestPackagerBatchLoop::initTestCase()
{
    QVERIFY(m_work.isValid());
    QVERIFY2(QFileInfo(standinPackager()).isExecutable(), qPrintable(standinPackager()));
    // The content carries the file's name, so a decrypted copy shows which input it was made from.
    for (const QString &name : m_names)
        QVERIFY(writeFile(input(name), "plain " + name.toUtf8()));
}

void TestPackagerBatchLoop::init()
{
    m_out = std::make_unique<QTemporaryDir>();
    QVERIFY(m_out->isValid());
}

void TestPackagerBatchLoop::filesStartInOrderAsTheRunsEnd_data()
{
    QTest::addColumn<int>("capacity");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("two at once") << 2;
    QTest::newRow("more room than files") << 8;
}

// Every file held: the loop fills the pool in list order and then waits;
// each run that ends (the newest first) lets exactly the next file start.
void TestPackagerBatchLoop::filesStartInOrderAsTheRunsEnd()
{
    QFETCH(int, capacity);
    QTemporaryDir holds;
    PackagerHoldEach hold(holds.path());
    // All holds are in place before the loop's thread starts; a run started earlier could end
    // before the test is ready for it.
    for (const QString &name : m_names)
        QVERIFY(hold.hold(name));
    ScriptedBatch batch(m_names, {}, [this](const QString &name) { return requestFor(name); });
    PackagerPool pool(defaultPackager(), capacity);
    std::thread loop([&] { batch.run(pool); });
    // A failed check returns from the test at once. The guard then releases every run and joins,
    // in that order, because destroying a std::thread that is still joinable ends the program.
    auto releaseAll = qScopeGuard([&] {
        for (const QString &name : m_names)
            hold.release(name);
        loop.join();
    });

    const int files = int(m_names.size());
    const auto endedEvents = [&] { return batch.events().filter(QStringLiteral("ended ")); };
    // With five files, capacity 2 starts 2 at first, and capacity 8 starts all 5.
    int started = std::min(capacity, files);
    QStringList ended;
    for (;;) {
        QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), started, kWaitMs);
        QStringList expected;
        for (int i = 0; i < started; ++i)
            expected << "start " + m_names.at(i);
        QCOMPARE(batch.events().filter(QStringLiteral("start ")), expected);
        // Nothing has been released since the last round, so no further end may have been logged.
        QCOMPARE(endedEvents().size(), ended.size());
        // The loop is left only after the checks above, so the final state is compared too.
        if (ended.size() == files)
            break;
        // The newest run still going ends next.
        QString newest;
        // Searches back from the last file started for one that hasn't ended. With capacity 2, a
        // and b start; b ends and c starts, and so on, which gives the order b, c, d, e, a. With
        // capacity 8 it is e, d, c, b, a.
        for (int i = started - 1; i >= 0 && newest.isEmpty(); --i) {
            if (!ended.contains(m_names.at(i)))
                newest = m_names.at(i);
        }
        QVERIFY(hold.release(newest));
        ended << newest;
        QTRY_COMPARE_WITH_TIMEOUT(endedEvents().size(), ended.size(), kWaitMs);
        QVERIFY(endedEvents().last().startsWith("ended " + newest + ' '));
        started = std::min(started + 1, files);
    }
    // The guard is switched off before the plain join, since joining the same thread twice would
    // throw.
    releaseAll.dismiss();
    loop.join();
    QCOMPARE(pool.outstanding(), 0);
    for (const PackagerVerdict &verdict : batch.verdicts())
        QCOMPARE(verdict.kind, PackagerVerdict::Kind::completed);
    for (const QString &name : m_names)
        QCOMPARE(decryptWithStandin("EP", output(name)), std::optional<QByteArray>("plain " + name.toUtf8()));
}

// A stop is looked at before each file: the file it comes at and every one
// after it never start, the runs going then finish, and each verdict lands.
void TestPackagerBatchLoop::stopStartsNoFurtherFileAndTheRunningOnesLand()
{
    using Step = ScriptedBatch::Step;
    QTemporaryDir holds;
    PackagerHoldEach hold(holds.path());
    QVERIFY(hold.hold("a.mp4"));
    QVERIFY(hold.hold("c.mp4"));
    // Here a and c run, b is skipped, the stop comes at d, and e is never asked about.
    ScriptedBatch batch(m_names, {Step::run, Step::skip, Step::run, Step::stop, Step::run},
                        [this](const QString &name) { return requestFor(name); });
    // With room for four and only two runs going, it is the stop and not a full pool that keeps e
    // from starting.
    PackagerPool pool(defaultPackager(), 4);
    std::thread loop([&] { batch.run(pool); });
    auto releaseAll = qScopeGuard([&] {
        hold.release("a.mp4");
        hold.release("c.mp4");
        loop.join();
    });
    QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), 2, kWaitMs);
    QVERIFY(hold.release("c.mp4"));
    // The five events are two starts, the skip, the stop and the end of c. Waiting for them before
    // a is released fixes the order of the last two events.
    QTRY_COMPARE_WITH_TIMEOUT(batch.events().size(), 5, kWaitMs);
    QVERIFY(hold.release("a.mp4"));
    releaseAll.dismiss();
    loop.join();
    QCOMPARE(batch.events(), (QStringList{"start a.mp4", "skip b.mp4", "start c.mp4", "stop at d.mp4",
                                          "ended c.mp4 (1 still running)", "ended a.mp4 (0 still running)"}));
    QVERIFY(!QFileInfo::exists(output("e.mp4")));
}

// A verdict that says to start no more (the manual batch's missing
// packager): the runs already going still end, and nothing else is asked.
void TestPackagerBatchLoop::verdictThatStopsLetsTheRunningOnesLand()
{
    QTemporaryDir nowhere;
    ScriptedBatch batch(m_names, {}, [this](const QString &name) { return requestFor(name); });
    batch.keepStartingAfterEachRun = false;
    // The folder exists but the program in it does not, so each of the three runs ends with
    // executableNotFound.
    PackagerPool pool(std::make_shared<const WrappedStandinPackager>(nowhere.filePath("missing")), 3);
    // No run is held, so the loop can work on the test's own thread and return once everything has
    // ended.
    batch.run(pool);
    const QStringList events = batch.events();
    // The loop fills the pool before it takes any verdict, so the three starts come first. Three
    // starts and three ends make 6 events, which leaves none for d and e. The order of the ends
    // isn't fixed, so only the last one's count is checked.
    QCOMPARE(events.mid(0, 3), (QStringList{"start a.mp4", "start b.mp4", "start c.mp4"}));
    QCOMPARE(events.size(), 6);
    QCOMPARE(events.filter(QStringLiteral("ended ")).size(), 3);
    QVERIFY(events.last().endsWith("(0 still running)"));
    for (const PackagerVerdict &verdict : batch.verdicts()) {
        QCOMPARE(verdict.kind, PackagerVerdict::Kind::executableNotFound);
        QCOMPARE(verdict.packagerMessage, QString::fromLatin1(WrappedStandinPackager::kNotFound));
    }
}

void TestPackagerBatchLoop::whileWaitingIsCalledOnlyWhileARunIsGoing_data()
{
    QTest::addColumn<bool>("withInterval");
    QTest::newRow("every 10 ms") << true;
    QTest::newRow("no interval") << false;
}

void TestPackagerBatchLoop::whileWaitingIsCalledOnlyWhileARunIsGoing()
{
    QFETCH(bool, withInterval);
    QTemporaryDir holds;
    PackagerHoldEach hold(holds.path());
    QVERIFY(hold.hold("a.mp4"));
    ScriptedBatch batch({"a.mp4"}, {}, [this](const QString &name) { return requestFor(name); });
    if (withInterval)
        batch.interval = std::chrono::milliseconds(10);
    PackagerPool pool(defaultPackager(), 1);
    std::thread loop([&] { batch.run(pool); });
    auto release = qScopeGuard([&] {
        hold.release("a.mp4");
        loop.join();
    });
    QTRY_VERIFY_WITH_TIMEOUT(hold.hasStarted("a.mp4"), kWaitMs);
    // Three calls show that waiting is reported again and again, not just once per run.
    if (withInterval)
        QTRY_VERIFY_WITH_TIMEOUT(batch.waitingCalls() >= 3, kWaitMs);
    else
        QTest::qWait(100); // time for wrong calls to show
    QVERIFY(hold.release("a.mp4"));
    release.dismiss();
    loop.join();
    // Read after the join, when the count can no longer change.
    const int afterTheRun = batch.waitingCalls();
    // One comparison serves both rows: calls are expected with an interval and none without.
    QCOMPARE(afterTheRun > 0, withInterval);
    QCOMPARE(batch.events(), (QStringList{"start a.mp4", "ended a.mp4 (0 still running)"}));
}

void TestPackagerBatchLoop::anotherPackagerRunsThroughTheLoop_data()
{
    QTest::addColumn<QByteArray>("fault"); // a switch of the stand-in, or none
    QTest::addColumn<int>("kind");         // PackagerVerdict::Kind
    QTest::addColumn<QString>("message");
    QTest::newRow("copies written") << QByteArray() << int(PackagerVerdict::Kind::completed) << QString();
    QTest::newRow("status 0 without a copy")
        << QByteArray("KORVANE_STANDIN_SKIP_OUTPUT") << int(PackagerVerdict::Kind::wroteNoOutput)
        << QString::fromLatin1(WrappedStandinPackager::kNoOutput);
    QTest::newRow("status 4") << QByteArray("KORVANE_STANDIN_EXIT") << int(PackagerVerdict::Kind::exitedWithError)
                              << QString();
}

// The pool and the loop run a packager that is not mp4encrypt: its own
// program and command line, and its verdicts in its own words.
void TestPackagerBatchLoop::anotherPackagerRunsThroughTheLoop()
{
    QFETCH(QByteArray, fault);
    QFETCH(int, kind);
    QFETCH(QString, message);
    QTemporaryDir programs;
    const auto packager = std::make_shared<const WrappedStandinPackager>(programs.path());
    QVERIFY(packager->install());
    // Each file gets a parameter of its own, so requests mixed up between two runs would show in
    // the command lines and when decrypting.
    const auto requestFor = [&](const QString &name) {
        return PackagerRequest{"cn", "OTHER-" + name, input(name), output(name), false};
    };
    // Optional, so that no switch is set at all for the row without a fault; once set, it lasts
    // until the end of the test.
    std::optional<ScopedEnvironment> faultSwitch;
    // The exit switch takes the status to end with, here 4, whereas the other one is simply turned
    // on with 1.
    if (!fault.isEmpty())
        faultSwitch.emplace(fault.constData(), fault == "KORVANE_STANDIN_EXIT" ? "4" : "1");
    ScopedEnvironment record("KORVANE_STANDIN_RECORD", QFile::encodeName(m_out->filePath("record")));
    ScriptedBatch batch(m_names.mid(0, 3), {}, requestFor);
    PackagerPool pool(packager, 2);
    batch.run(pool);

    QCOMPARE(batch.events().filter(QStringLiteral("ended ")).size(), 3);
    QVERIFY(!batch.events().contains("the request came back changed"));
    for (const PackagerVerdict &verdict : batch.verdicts()) {
        QCOMPARE(int(verdict.kind), kind);
        QCOMPARE(verdict.packagerMessage, message);
    }
    // What the stand-in was given, by way of the wrapper: mp4encrypt's
    // command line for the same request.
    QStringList seen;
    // Each line of the record is one run, its arguments written in hex and parted by spaces: "6162
    // 63" reads as "ab" and "c". The split leaves an empty piece after a final line break, which
    // is not added.
    for (const QByteArray &line : readFile(m_out->filePath("record")).split('\n')) {
        QStringList arguments;
        for (const QByteArray &hex : line.split(' '))
            arguments << QString::fromUtf8(QByteArray::fromHex(hex));
        if (!line.isEmpty())
            seen << arguments.join(u' ');
    }
    // Two runs at once may write their lines in either order, so they are sorted. The expected
    // lines are built for a, b and c in turn, which has to be their sorted order too.
    seen.sort();
    QStringList expected;
    for (int i = 0; i < 3; ++i)
        expected << Mp4EncryptPackager().buildArguments(requestFor(m_names.at(i))).join(u' ');
    QCOMPARE(seen, expected);
    // Only the row without a fault leaves copies that can be decrypted.
    if (kind == int(PackagerVerdict::Kind::completed)) {
        for (int i = 0; i < 3; ++i)
            QCOMPARE(decryptWithStandin("OTHER-" + m_names.at(i), output(m_names.at(i))),
                     std::optional<QByteArray>("plain " + m_names.at(i).toUtf8()));
    }
}

QTEST_GUILESS_MAIN(TestPackagerBatchLoop)
#include "tst_packagerbatchloop.moc"
