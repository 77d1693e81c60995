// The automatic screen over a shared PostgreSQL log: a server that stops
// answering never stills the window, and a watcher that overlaps another
// one is refused in the window's own message box.

#include "AppTestFixture.h"
#include "AutoEncryptionScreen.h"
#include "AutoEncryptionState.h"
#include "AutoScreenFixture.h"
#include "Catalogues.h"
#include "FileTableModel.h"
#include "HistoryDialog.h"
#include "Localization.h"
#include "MessageBoxPrompt.h"
#include "PostgresCluster.h"
#include "SilentServer.h"
#include "WatcherRefusalText.h"
#include "WatcherRegistration.h"
#include "tst_app_support.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTest>
#include <QTimer>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

// How long the calling thread has waited for a processor while runnable,
// from the kernel's accounting; zero where the kernel keeps none.
qint64 runQueueWaitNs()
{
    QFile stats(QStringLiteral("/proc/thread-self/schedstat"));
    if (!stats.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = stats.readAll().simplified().split(' ');
    return fields.size() >= 2 ? fields.at(1).toLongLong() : 0;
}

} // namespace

class TestAutoScreenLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void silentLogLeavesTheScreenResponsive();
    void overlappingWatcherIsRefusedInTheWindowsBox();

private:
    using Controls = AutoScreenControls;
    static Controls controls(AutoEncryptionScreen &screen) { return autoScreenControls(screen); }
    std::unique_ptr<AutoEncryptionScreen> makeScreen(ScreenFixture &fixture, bool chinese, const QString &,
                                                     std::shared_ptr<ProcessLog> log)
    {
        return showAutoScreen(userOf(m_app.account, chinese), fixture.context(), std::move(log));
    }

    AppTestFixture m_app;
};

void TestAutoScreenLog::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    m_app.startService();
}

void TestAutoScreenLog::init()
{
    m_app.startScreenTest({"watched", "out"});
}

// A PostgreSQL log whose server stops answering: showing the tab, History
// and Encrypt again each wait for the connect timeout, on workers; the
// interface thread keeps serving events all the while, and the screens then
// say that the log cannot be used, as they do for a log that fails at once.
void TestAutoScreenLog::silentLogLeavesTheScreenResponsive()
{
    PostgresCluster cluster;
    QString error;
    QVERIFY2(cluster.start(&error), qPrintable(error));
    QVERIFY2(cluster.createDatabase(QStringLiteral("history"), &error), qPrintable(error));
    SilentServer server(cluster.folder() + QStringLiteral("/.s.PGSQL.%1").arg(PostgresCluster::kPort));
    QVERIFY(server.isListening());
    // libpq's shortest: it counts whole seconds, at least 2.
    ProcessLogOptions options;
    options.connectTimeout = 2s;
    const std::shared_ptr<ProcessLog> log = openProcessLog(server.postgresAddress(QStringLiteral("history")), options);

    writeFile(m_app.watched() + QStringLiteral("/course/a.mp4"), "video");
    ScreenFixture fixture;
    fixture.picks = {{m_app.watched(), {}}, {m_app.output(), {}}};
    auto screen = makeScreen(fixture, false, {}, log);
    // Before the screen goes, also after a failed check: its destructor
    // waits for its workers, and none may wait for passing on by this thread.
    const auto silenceFirst = qScopeGuard([&server] { server.silence(); });
    Controls c = controls(*screen);
    AutoEncryptionState &state = screen->state();
    state.settings().setLookInterval(50ms);
    state.setStabilityWindow(0ms);
    QTRY_VERIFY_WITH_TIMEOUT(!screen->catalogue().isLoadingRights(), kWaitMs);
    click(c.watchBrowse);
    click(c.outputBrowse);
    click(c.start);
    QTRY_VERIFY_WITH_TIMEOUT(state.files().size() == 1 && state.files().first().status == FileStatus::completed,
                             kWaitMs);
    fixture.prompt.answers = {true};
    click(c.stop);
    QTRY_VERIFY_WITH_TIMEOUT(!screen->hasRunningWork(), kWaitMs);
    QTRY_COMPARE(fixture.prompt.count(PromptRecord::inform), 1); // stopped
    QVERIFY(!state.status().logProblem);

    // From here on the server hangs.
    server.silence();
    // The gap between two ticks, less the time the thread only waited for
    // a processor: on a busy machine the scheduler is not the interface
    // thread standing still, a wait for the log is.
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 lastQueued = 0;
    qint64 longestGap = 0;
    QTimer tick;
    tick.setInterval(10ms);
    connect(&tick, &QTimer::timeout, this, [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 queued = runQueueWaitNs();
        longestGap = std::max(longestGap, (now - lastTick - (queued - lastQueued)) / 1000000);
        lastTick = now;
        lastQueued = queued;
    });
    clock.start();
    lastQueued = runQueueWaitNs();
    tick.start();

    // The tab shown again prepares the log; Start waits for it.
    screen->hide();
    screen->show();
    auto *preparing = child<QLabel>(screen.get(), "logPreparing");
    QVERIFY(state.isPreparingDatabase());
    QVERIFY(preparing->isVisible());
    QCOMPARE(preparing->text(), localized(QStringLiteral("process_log_opening"), false));
    click(c.start);
    QVERIFY(state.isWatching());

    QPushButton *history = child<QPushButton>(screen.get(), "historyButton");
    click(history);
    HistoryDialog *dialog = screen->findChild<HistoryDialog *>();
    QVERIFY(dialog);
    auto *loading = child<QLabel>(dialog, "historyLoading");
    QVERIFY(dialog->isLoading());
    QVERIFY(loading->isVisible());
    QCOMPARE(loading->text(), localized(QStringLiteral("history_loading"), false));
    QVERIFY(!history->isEnabled());
    QVERIFY(!child<QPushButton>(dialog, "exportCsvButton")->isEnabled());

    const QUuid id = state.files().first().id;
    const int row = c.table->fileModel()->rowOf(id);
    std::unique_ptr<QMenu> menu(screen->createRowMenu(row));
    QCOMPARE(menu->actions().size(), 3);
    menu->actions().at(2)->trigger();
    const auto status = [&] { return c.table->model()->index(row, FileTableModel::statusColumn).data().toString(); };
    QCOMPARE(status(), localized(QStringLiteral("STATUS_PENDING"), false));
    menu.reset(screen->createRowMenu(row));
    QCOMPARE(menu->actions().size(), 2); // asked already
    const qsizetype informed = fixture.prompt.count(PromptRecord::inform);
    QVERIFY(state.hasRunningLogCall());

    // Each attempt ends with the connect timeout; the pass's after the
    // preparation's.
    QTRY_VERIFY_WITH_TIMEOUT(state.status().logProblem && !dialog->isLoading() && !state.hasRunningLogCall()
                                 && fixture.prompt.count(PromptRecord::inform) == informed + 1,
                             kWaitMs);
    tick.stop();
    QVERIFY2(longestGap <= 100, qPrintable(QStringLiteral("the interface thread stood still for %1 ms, %2 ms in all")
                                               .arg(longestGap)
                                               .arg(clock.elapsed())));
    QVERIFY(server.accepted() >= 4);

    auto *problem = child<QLabel>(screen.get(), "logProblem");
    QVERIFY(problem->isVisible());
    QCOMPARE(problem->text(), localized(QStringLiteral("process_log_unusable"), false).arg(*state.status().logProblem));
    QVERIFY(!preparing->isVisible());

    QVERIFY(!loading->isVisible());
    auto *historyProblem = child<QLabel>(dialog, "historyProblem");
    QVERIFY(historyProblem->isVisible());
    QVERIFY(!dialog->list().problem().isEmpty());
    QCOMPARE(historyProblem->text(),
             localized(QStringLiteral("history_log_unusable"), false).arg(dialog->list().problem()));
    QCOMPARE(dialog->table()->model()->rowCount(), 0);
    QVERIFY(history->isEnabled());
    QVERIFY(child<QPushButton>(dialog, "exportCsvButton")->isEnabled());

    const PromptRecord &alert = fixture.prompt.records.last();
    QCOMPARE(alert.title, localized(QStringLiteral("encrypt_again_failed_title"), false));
    QCOMPARE(alert.message, localized(QStringLiteral("history_log_unusable"), false).arg(log->location()));
    QCOMPARE(status(), localized(QStringLiteral("STATUS_COMPLETED"), false));
    dialog->close();

    fixture.prompt.answers = {true};
    click(c.stop);
    QTRY_VERIFY_WITH_TIMEOUT(!screen->hasRunningWork(), kWaitMs);
}

// A watcher that another host runs over the folder above this one: Start
// is refused in the window's own message box, which names that watcher, and
// watching stops without a file being encrypted.
void TestAutoScreenLog::overlappingWatcherIsRefusedInTheWindowsBox()
{
    PostgresCluster cluster;
    QString error;
    QVERIFY2(cluster.start(&error), qPrintable(error));
    QVERIFY2(cluster.createDatabase(QStringLiteral("fleet"), &error), qPrintable(error));
    const QString address = cluster.connectionUri(QStringLiteral("fleet"));
    const QString library = m_app.work->filePath(QStringLiteral("library"));
    writeFile(library + QStringLiteral("/watched/course/a.mp4"), "video");
    const QString inner = library + QStringLiteral("/watched");
    const std::shared_ptr<ProcessLog> other = openProcessLog(address);
    other->prepare();
    QCOMPARE(other->registerWatcher(WatcherPlan{library, m_app.output() + QStringLiteral("-other"), 5s}).outcome,
             WatcherStart::Outcome::registered);

    ScreenFixture fixture;
    fixture.picks = {{inner, {}}, {m_app.output(), {}}};
    ScreenContext context = fixture.context();
    MessageBoxPrompt prompt(nullptr);
    context.prompt = &prompt;
    auto screen = showAutoScreen(userOf(m_app.account, false), context, openProcessLog(address));
    Controls c = controls(*screen);
    AutoEncryptionState &state = screen->state();
    state.settings().setLookInterval(50ms);
    state.setStabilityWindow(0ms);
    QTRY_VERIFY_WITH_TIMEOUT(!screen->catalogue().isLoadingRights(), kWaitMs);
    click(c.watchBrowse);
    click(c.outputBrowse);

    QString title;
    QString text;
    QTimer boxWatch;
    boxWatch.setInterval(10ms);
    connect(&boxWatch, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        boxWatch.stop();
        title = box->text();
        text = box->informativeText();
        box->buttons().first()->click();
    });
    boxWatch.start();
    click(c.start);
    QTRY_VERIFY_WITH_TIMEOUT(!title.isEmpty(), kWaitMs);
    QCOMPARE(title, localized(QStringLiteral("watch_refused_title"), false));
    QVERIFY2(text.contains(QSysInfo::machineHostName()) && text.contains(library) && text.contains(inner),
             qPrintable(text));
    QTRY_VERIFY_WITH_TIMEOUT(!state.isWatching(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!screen->hasRunningWork(), kWaitMs);
    QVERIFY(QDir(m_app.output()).isEmpty());
    other->unregisterWatcher();
}

QTEST_MAIN(TestAutoScreenLog)
#include "tst_autoscreenlog.moc"
