// Reading the history off the interface thread: what the log holds, or why
// it cannot be read, arrives on the interface thread; a log that hangs
// leaves the thread free and one read answers every request made meanwhile.

#include "Diagnostics.h"
#include "HistoryCsv.h"
#include "HistoryList.h"
#include "HistoryLoader.h"
#include "InterfaceThread.h"
#include "ProcessLog.h"
#include "SilentServer.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

// Upper bound in milliseconds for each wait, one minute. The waits end as soon as their condition
// holds, so a large value costs time only when a test fails, and it stays far above the 2 s
// connect timeout that ends a hanging read.
constexpr int kWaitMs = 60000;

// Reduces records to their file paths in list order, so that one QCOMPARE checks number, content
// and order together.
QStringList paths(const QList<HistoryRecord> &records)
{
    QStringList list;
    for (const HistoryRecord &record : records)
        list << record.filePath;
    return list;
}

} // namespace

class TestHistoryLoader : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void readsWhatTheLogSays_data();
    void readsWhatTheLogSays();
    void hangingLogIsWaitedForOnAWorker();
    void goingWhileReadingWaitsForTheRead();
    void manualBatchesAreReadFilteredAndExported_data();
    void manualBatchesAreReadFilteredAndExported();

private:
    static ProcessLogOptions shortTimeout();
};

void TestHistoryLoader::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
}

// Keeps the tests against a SilentServer short: a read that gets no answer ends when this timeout
// runs out, and those tests have to sit through it.
ProcessLogOptions TestHistoryLoader::shortTimeout()
{
    // libpq's shortest: it counts whole seconds, at least 2.
    ProcessLogOptions options;
    options.connectTimeout = 2s;
    return options;
}

void TestHistoryLoader::readsWhatTheLogSays_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("two records") << "records";
    QTest::newRow("no records") << "empty";
    QTest::newRow("not a database") << "garbage";
}

void TestHistoryLoader::readsWhatTheLogSays()
{
    QFETCH(QString, situation);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("FileProcessLogDB.db"));
    // Opened before the file has any content. In the garbage case prepare() is skipped and the
    // bytes are written behind the log's back, so the damage is first met when the history is
    // read.
    const std::shared_ptr<ProcessLog> log = openProcessLog(path);
    if (situation == u"garbage") {
        QFile garbage(path);
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(4096, 'x'));
    } else {
        log->prepare();
    }
    if (situation == u"records") {
        // The session lives only inside this block, so it is closed before the history is read
        // below.
        const std::unique_ptr<ProcessLogSession> session = log->openSession();
        QVERIFY(session);
        QVERIFY(session->recordFile({"a.mp4", "/w/12_A/a.mp4", "345", "12_A"}));
        QVERIFY(session->recordFile({"b.mp4", "/w/12_A/b.mp4", "345", "12_A"}));
    }
    // Read directly on this thread, as the reference for what the loader has to deliver through
    // its signal.
    const History expected = log->history({});

    HistoryLoader loader(log);
    // The spy and the connection must be in place before load(), or the first loadingChanged would
    // be missed.
    QSignalSpy loading(&loader, &HistoryLoader::loadingChanged);
    // An optional tells "nothing arrived" from "an empty history arrived"; the "no records" row
    // needs that difference.
    std::optional<History> got;
    bool onInterfaceThread = false;
    // With this as context object, Qt runs the lambda on the thread the test object lives on, so
    // the captured locals need no lock.
    connect(&loader, &HistoryLoader::loaded, this, [&](const History &history) {
        got = history;
        onInterfaceThread = isInterfaceThread();
    });
    QVERIFY(loader.load());
    QVERIFY(loader.isLoading());
    // The macro processes events between its checks, which is what lets a result queued from
    // another thread arrive.
    QTRY_VERIFY_WITH_TIMEOUT(!loader.isLoading(), kWaitMs);
    // The result has to be there by the time the loader stops reporting that it is loading, so a
    // screen that waits for the end of loading finds it. The check also guards the dereferences
    // below.
    QVERIFY(got);
    QVERIFY(onInterfaceThread);
    // One read gives one change to true and one back to false. Checking the size first keeps the
    // two at() calls within range.
    QCOMPARE(loading.size(), 2);
    QCOMPARE(loading.at(0).at(0).toBool(), true);
    QCOMPARE(loading.at(1).at(0).toBool(), false);
    QCOMPARE(got->readable, expected.readable);
    QCOMPARE(got->problem, expected.problem);
    QCOMPARE(paths(got->records), paths(expected.records));
    // The reference comes from the same log, so both could be wrong alike. These two checks pin
    // the outcome itself: garbage is unreadable with 0 records, an empty log is readable with 0,
    // and the filled one is readable with 2.
    QCOMPARE(got->readable, situation != u"garbage");
    QCOMPARE(got->records.size(), situation == u"records" ? 2 : 0);

    // What the history dialog then shows.
    HistoryList list;
    // take() returns whether the history was readable. An unreadable one leaves its problem text
    // and an empty list; a readable one leaves no problem text.
    QCOMPARE(list.take(*got), got->readable);
    QCOMPARE(list.problem(), got->readable ? QString() : got->problem);
    QCOMPARE(paths(list.shown()), paths(expected.records));
}

// Counts reads by the connections the server accepts: 1 after two overlapping requests, 2 after a
// later one.
void TestHistoryLoader::hangingLogIsWaitedForOnAWorker()
{
    SilentServer server;
    QVERIFY(server.isListening());
    HistoryLoader loader(openProcessLog(server.postgresAddress(), shortTimeout()));
    QSignalSpy loaded(&loader, &HistoryLoader::loaded);
    QSignalSpy loading(&loader, &HistoryLoader::loadingChanged);
    QVERIFY(loader.load());
    // Asked again meanwhile: the read that runs answers.
    QVERIFY(!loader.load());
    QVERIFY(loader.isLoading());
    // Reaching the server proves that the read is under way while this thread goes on processing
    // events.
    QTRY_VERIFY_WITH_TIMEOUT(server.accepted() == 1, kWaitMs);
    // QSignalSpy::wait() notices only signals emitted after it was called, so the connect timeout
    // must not run out before the accepted connection has been seen above.
    QVERIFY(loaded.wait(kWaitMs));
    QVERIFY(!loader.isLoading());
    QCOMPARE(loaded.size(), 1);
    QCOMPARE(loading.size(), 2);
    // The spy keeps arguments as QVariant, so History has to be known to Qt's meta-type system for
    // this conversion to work.
    const History history = loaded.first().at(0).value<History>();
    QVERIFY(!history.readable);
    QVERIFY(!history.problem.isEmpty());
    QVERIFY(history.records.isEmpty());
    // Still 1 after the read has ended: the second request was answered by the first read and not
    // queued to run after it.
    QCOMPARE(server.accepted(), 1);

    // Once it has ended, a new request reads again.
    QVERIFY(loader.load());
    QVERIFY(loaded.wait(kWaitMs));
    QCOMPARE(server.accepted(), 2);
}

void TestHistoryLoader::goingWhileReadingWaitsForTheRead()
{
    SilentServer server;
    QVERIFY(server.isListening());
    // Held by pointer so that the test picks the moment of destruction.
    auto loader = std::make_unique<HistoryLoader>(openProcessLog(server.postgresAddress(), shortTimeout()));
    bool loaded = false;
    connect(loader.get(), &HistoryLoader::loaded, this, [&loaded] { loaded = true; });
    QVERIFY(loader->load());
    // The loader may go only once the read has reached the server; destroyed earlier, it might
    // have no running read to wait for.
    QTRY_VERIFY_WITH_TIMEOUT(server.accepted() == 1, kWaitMs);
    loader.reset(); // returns once the read has given up
    // Gives anything still queued a chance to be delivered, so that the check below covers late
    // results too.
    QCoreApplication::processEvents();
    QVERIFY(!loaded);
}

void TestHistoryLoader::manualBatchesAreReadFilteredAndExported_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("shown"); // file paths, newest first

    // The reverse of the order in which the test records them: a.mp4, then b.mp4, then =cmd.mp4.
    const QStringList all = {"/in/=cmd.mp4", "/in/week 2/b.mp4", "/in/week 1/a.mp4"};
    QTest::newRow("no filter") << "" << all;
    QTest::newRow("by file, any case") << "A.MP4" << QStringList{"/in/week 1/a.mp4"};
    QTest::newRow("by folder") << "week " << QStringList{"/in/week 2/b.mp4", "/in/week 1/a.mp4"};
    // This text occurs only in the output path of b.mp4. Its input path holds "/in/week 2" without
    // the part before it, so the row fails if outputs are not searched.
    QTest::newRow("by output") << "/out/7_in/week 2" << QStringList{"/in/week 2/b.mp4"};
    QTest::newRow("by profile name") << "premium" << QStringList{"/in/=cmd.mp4"};
    QTest::newRow("by profile ID") << "12" << QStringList{"/in/=cmd.mp4"};
    QTest::newRow("nothing matches") << "zzz" << QStringList{};
}

// The manual batches' files come with the watched ones, in a list of their
// own, narrowed by the same filter and exported through the same field writer.
void TestHistoryLoader::manualBatchesAreReadFilteredAndExported()
{
    QFETCH(QString, filter);
    QFETCH(QStringList, shown);
    QTemporaryDir dir;
    const std::shared_ptr<ProcessLog> log = openProcessLog(dir.filePath(QStringLiteral("FileProcessLogDB.db")));
    log->prepare();
    QString problem;
    QVERIFY2(
        log->recordManualFile({"/in/week 1/a.mp4", "/out/7_in/week 1/a_P.mp4", "7", "Basic", true, "", ""}, &problem),
        qPrintable(problem));
    QVERIFY(log->recordManualFile({"/in/week 2/b.mp4", "/out/7_in/week 2/b_P.mp4", "7", "Basic", true, "", ""}));
    // The failed file has no output, and its reason contains a comma and double quotes, characters
    // that would break a CSV row if they were written without quoting.
    QVERIFY(log->recordManualFile({"/in/=cmd.mp4", "", "12", "Premium", false, "licence refused, \"12\"", ""}));
    {
        const std::unique_ptr<ProcessLogSession> session = log->openSession();
        QVERIFY(session->recordFile({"w.mp4", "/w/12_A/w.mp4", "345", "12_A"}));
    }

    HistoryLoader loader(log);
    std::optional<ManualHistory> manual;
    // Set when loaded arrives, from whether manualLoaded has come by then. The manual batches have
    // to be delivered before the watched records.
    bool manualFirst = false;
    connect(&loader, &HistoryLoader::manualLoaded, this, [&](const ManualHistory &history) { manual = history; });
    connect(&loader, &HistoryLoader::loaded, this, [&] { manualFirst = manual.has_value(); });
    QVERIFY(loader.load());
    QTRY_VERIFY_WITH_TIMEOUT(!loader.isLoading(), kWaitMs);
    // True only if a manual history was stored, so this check also makes the dereference in the
    // next line valid.
    QVERIFY(manualFirst);
    QVERIFY(manual->readable);

    HistoryList list;
    QVERIFY(list.takeManual(*manual));
    QVERIFY(list.take(log->history({})));
    list.setFilter(filter);
    QStringList got;
    for (const ManualBatchRecord &record : list.shownManual())
        got << record.filePath;
    QCOMPARE(got, shown);
    QCOMPARE(list.allManual().size(), 3);
    // The watched records are narrowed by the same text, on their own.
    QCOMPARE(list.shown().size(), filter.isEmpty() || QStringLiteral("/w/12_A/w.mp4").contains(filter) ? 1 : 0);

    // A text that ends in CRLF splits into one extra, empty piece: three rows give 3 + 2 = 5
    // pieces, no rows give 2. This works because none of the recorded fields contains a CRLF.
    const QStringList lines = list.manualCsv().split(QStringLiteral("\r\n"));
    QStringList header;
    for (const char *name : {"File", "Output", "Licence profile", "Licence profile name", "Time", "Outcome", "Reason"})
        header << csvField(QString::fromLatin1(name));
    QCOMPARE(lines.first(), header.join(u','));
    QCOMPARE(lines.size(), shown.size() + 2); // the header, the rows, and what follows the last CRLF
    QVERIFY(lines.last().isEmpty());
    // Row i of the list is piece i + 1 of the export, as the header takes piece 0. Export and
    // screen must therefore use the same filter and the same order.
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const ManualBatchRecord &record = list.shownManual().at(i);
        QVERIFY2(lines.at(i + 1).startsWith(csvField(record.filePath) + u','), qPrintable(lines.at(i + 1)));
        QVERIFY(lines.at(i + 1).contains(u',' + csvField(record.time) + u','));
        // Outcome and reason are the last two columns, so matching the end of the line also shows
        // that nothing follows them.
        QVERIFY(lines.at(i + 1).endsWith(u',' + csvField(record.completed ? "completed" : "failed") + u','
                                         + csvField(record.reason)));
    }
}

// Creates a QCoreApplication: the tests get an event loop for queued signals but need no display.
QTEST_GUILESS_MAIN(TestHistoryLoader)
#include "tst_historyloader.moc"
