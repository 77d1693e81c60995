/*
 * Checks PackagerPool directly, without a batch loop on top: submit() hands in a request and
 * returns a ticket, and waitNext() gives back the ticket, the request and the outcome of a run
 * that has ended. Held runs let the tests see how many go at once and choose which one ends next.
 * The remaining tests cover the limits of the capacity, a run that fails, and a pool destroyed
 * while its runs are still going.
 */
#include "PackagerPool.h"
#include "tst_manual_support.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <thread>

using namespace korvane;
using namespace korvane::testing;

class TestPackagerPool : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void runsUpToItsCapacityAtOnce_data();
    void runsUpToItsCapacityAtOnce();
    void capacityStaysWithinItsBounds_data();
    void capacityStaysWithinItsBounds();
    void outcomesOfFailedRunsComeBackToo();
    void goingAwayWaitsForStartedRuns();

private:
    QString input(const QString &name) const { return m_work.filePath(QStringLiteral("in/") + name); }
    PackagerRequest requestFor(const QString &name) const
    {
        return {"com", "EP", input(name), m_work.filePath(QStringLiteral("out/") + name), false};
    }

    QTemporaryDir m_work;
};

void TestPackagerPool::initTestCase()
{
    QVERIFY(m_work.isValid());
    QVERIFY2(QFileInfo(standinPackager()).isExecutable(), qPrintable(standinPackager()));
    // The output folder is made here once for all tests; the failing run further down relies on a
    // folder that is not made.
    QVERIFY(QDir().mkpath(m_work.filePath("out")));
    for (const char *name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4"})
        QVERIFY(writeFile(input(name), QByteArray("plain ") + name));
}

void TestPackagerPool::runsUpToItsCapacityAtOnce_data()
{
    QTest::addColumn<int>("capacity");
    QTest::newRow("one run at a time") << 1;
    QTest::newRow("two at once") << 2;
    QTest::newRow("as many as there are files") << 5;
}

// Every run of a full pool is held at once (a pool that ran them one after
// another would never get there); outcomes come back in the order the runs
// end, each with its own request.
void TestPackagerPool::runsUpToItsCapacityAtOnce()
{
    QFETCH(int, capacity);
    QTemporaryDir holds;
    PackagerHoldEach hold(holds.path());
    const QStringList names = {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4"};
    for (const QString &name : names)
        QVERIFY(hold.hold(name));

    PackagerPool pool(defaultPackager(), capacity);
    QCOMPARE(pool.capacity(), capacity);
    QHash<quint64, QString> nameOf;
    qsizetype next = 0;
    // Submits files in list order until the pool is full or the list is used up. It returns false
    // if submit() refuses although hasRoom() was true.
    const auto fill = [&] {
        while (pool.hasRoom() && next < names.size()) {
            const std::optional<quint64> ticket = pool.submit(requestFor(names.at(next)));
            if (!ticket)
                return false;
            // The position moves on only once a ticket was given, so next is also the number of
            // files submitted so far.
            nameOf.insert(*ticket, names.at(next++));
        }
        return true;
    };
    QVERIFY(fill());
    QCOMPARE(pool.outstanding(), capacity);
    // A full pool refuses a request instead of queueing it.
    QVERIFY(!pool.submit(requestFor("e.mp4")));
    QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), capacity, 30000);

    // Release the running ones last-started first.
    QStringList ended;
    while (!nameOf.isEmpty()) {
        QString newest;
        // With capacity 2 the runs end in the order b, c, d, e, a: each release lets the next file
        // in, and that one is then the newest.
        for (qsizetype i = next - 1; i >= 0 && newest.isEmpty(); --i) {
            if (!ended.contains(names.at(i)) && hold.hasStarted(names.at(i)))
                newest = names.at(i);
        }
        QVERIFY(!newest.isEmpty());
        QVERIFY(hold.release(newest));
        // Only the newest run was released, so it is the one this blocking call must return, even
        // with older runs still going.
        const PackagerPool::Finished finished = pool.waitNext();
        // Taking the ticket out is what ends the loop at last. An unknown ticket would yield an
        // empty name and fail the comparison.
        QCOMPARE(nameOf.take(finished.ticket), newest);
        QCOMPARE(finished.request.inputPath, input(newest));
        const auto *exited = std::get_if<PackagerExited>(&finished.outcome);
        QVERIFY(exited);
        QCOMPARE(exited->exitStatus, 0);
        ended << newest;
        QVERIFY(fill());
        // Waits until the file just submitted has really started, as the search above considers
        // started runs only.
        QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), int(next), 30000);
    }
    QCOMPARE(pool.outstanding(), 0);
    QCOMPARE(ended.size(), names.size());
    // With a single slot the newest run is also the only one, so the files end in list order.
    if (capacity == 1)
        QCOMPARE(ended, names);
    for (const QString &name : names)
        QCOMPARE(decryptWithStandin("EP", requestFor(name).outputPath),
                 std::optional<QByteArray>("plain " + name.toUtf8()));
}

void TestPackagerPool::capacityStaysWithinItsBounds_data()
{
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("capacity");
    // Zero and negative values are raised to 1, so a pool always has room for a run; values above
    // the largest are cut down to it.
    QTest::newRow("none") << 0 << 1;
    QTest::newRow("negative") << -3 << 1;
    QTest::newRow("the largest") << PackagerPool::kLargestCapacity << PackagerPool::kLargestCapacity;
    QTest::newRow("beyond the largest") << PackagerPool::kLargestCapacity + 1 << PackagerPool::kLargestCapacity;
}

void TestPackagerPool::capacityStaysWithinItsBounds()
{
    QFETCH(int, asked);
    QFETCH(int, capacity);
    PackagerPool pool(defaultPackager(), asked);
    QCOMPARE(pool.capacity(), capacity);
    QVERIFY(pool.hasRoom());
}

void TestPackagerPool::outcomesOfFailedRunsComeBackToo()
{
    PackagerPool pool(defaultPackager(), 2);
    QCOMPARE(pool.outstanding(), 0);
    // The packager does start here but can't write its copy, so the outcome is still
    // PackagerExited, with a status other than 0.
    const PackagerRequest unwritable{"com", "EP", input("a.mp4"), m_work.filePath("no/such/folder/a.mp4"), false};
    const std::optional<quint64> ticket = pool.submit(unwritable);
    QVERIFY(ticket);
    QCOMPARE(pool.outstanding(), 1);
    const PackagerPool::Finished finished = pool.waitNext();
    QCOMPARE(finished.ticket, *ticket);
    const auto *exited = std::get_if<PackagerExited>(&finished.outcome);
    QVERIFY(exited);
    QVERIFY(exited->exitStatus != 0);
    // Collecting the outcome frees the slot, for a failed run just as for a good one.
    QCOMPARE(pool.outstanding(), 0);
    QVERIFY(pool.hasRoom());
}

void TestPackagerPool::goingAwayWaitsForStartedRuns()
{
    QTemporaryDir holds;
    PackagerHoldEach hold(holds.path());
    QVERIFY(hold.hold("b.mp4"));
    QVERIFY(hold.hold("c.mp4"));
    const QString outB = m_work.filePath("out/gone-b.mp4");
    const QString outC = m_work.filePath("out/gone-c.mp4");
    QFile::remove(outB);
    QFile::remove(outC);
    // Held by pointer so that the test can choose the moment of destruction.
    auto pool = std::make_unique<PackagerPool>(defaultPackager(), 2);
    QVERIFY(pool->submit({"com", "EP", input("b.mp4"), outB, false}));
    QVERIFY(pool->submit({"com", "EP", input("c.mp4"), outC, false}));
    // Both runs must be going before the pool is destroyed, since the test is about started runs.
    QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), 2, 30000);
    // Released from another thread, as a rule while the pool is already going
    // away; either way both copies are whole once it has gone.
    std::thread releaser([&] {
        QTest::qSleep(50);
        hold.release("b.mp4");
        hold.release("c.mp4");
    });
    // The destructor has to block until both runs are over. The releases come from the other
    // thread because this one is stuck here meanwhile, and waitNext() is never called, so
    // uncollected outcomes must not get in the way.
    pool.reset();
    releaser.join();
    QCOMPARE(decryptWithStandin("EP", outB), std::optional<QByteArray>("plain b.mp4"));
    QCOMPARE(decryptWithStandin("EP", outC), std::optional<QByteArray>("plain c.mp4"));
}

QTEST_GUILESS_MAIN(TestPackagerPool)
#include "tst_packagerpool.moc"
