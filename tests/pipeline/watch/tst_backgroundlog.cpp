// The automatic state's calls to the processing log that the screen makes
// on workers: a pass never looks before the log has been prepared, and a
// state that goes waits for the call that runs.

#include "AutoEncryptionState.h"
#include "Diagnostics.h"
#include "ProcessLog.h"
#include "SilentServer.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kWaitMs = 60000;

// libpq's shortest: it counts whole seconds, at least 2.
std::shared_ptr<ProcessLog> hangingLog(const SilentServer &server)
{
    ProcessLogOptions options;
    options.connectTimeout = 2s;
    return openProcessLog(server.postgresAddress(), options);
}

} // namespace

class TestBackgroundLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void passStartedWhilePreparingWaitsForThePreparation();
    void preparationAskedAgainWhileItRunsIsOne();
    void goingWhilePreparingWaitsForThePreparation();
};

void TestBackgroundLog::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
}

void TestBackgroundLog::passStartedWhilePreparingWaitsForThePreparation()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("watched")) && QDir(dir.path()).mkpath(QStringLiteral("out")));
    SilentServer server;
    QVERIFY(server.isListening());
    DiagnosticCapture capture;
    AutoEncryptionState state({}, hangingLog(server));
    state.setWatchDirectory(dir.filePath(QStringLiteral("watched")));
    state.setOutputDirectory(dir.filePath(QStringLiteral("out")));
    QSignalSpy preparing(&state, &AutoEncryptionState::preparingDatabaseChanged);
    // Each change of the log problem the status tells, in order.
    QList<std::optional<QString>> problem;
    QObject::connect(&state, &AutoEncryptionState::statusChanged, &state, [&] {
        const std::optional<QString> now = state.status().logProblem;
        if (problem.isEmpty() ? now.has_value() : problem.last() != now)
            problem.append(now);
    });
    QSignalSpy finished(&state, &AutoEncryptionState::passFinished);

    state.prepareDatabaseInBackground();
    QVERIFY(state.isPreparingDatabase());
    QVERIFY(state.hasRunningLogCall());
    state.startWatchPass();
    QVERIFY(finished.wait(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker() && !state.hasRunningLogCall(), kWaitMs);

    QVERIFY(!state.isPreparingDatabase());
    QCOMPARE(preparing.size(), 2);
    QCOMPARE(preparing.at(0).at(0).toBool(), true);
    QCOMPARE(preparing.at(1).at(0).toBool(), false);
    QCOMPARE(problem.size(), 1);
    QVERIFY(state.status().logProblem && !state.status().logProblem->isEmpty());
    // The pass connected only once the preparation had given up (libpq's
    // clock counts whole seconds: at least one has gone by). The times are
    // taken when this thread gets to each connection, which can be late for
    // the first on a busy machine; a pass that did not wait would connect
    // within milliseconds.
    QCOMPARE(server.accepted(), 2);
    QVERIFY2(server.acceptTimes().at(1) - server.acceptTimes().at(0) >= 500,
             qPrintable(QStringLiteral("%1 ms apart").arg(server.acceptTimes().at(1) - server.acceptTimes().at(0))));
    const QStringList lines = capture.lines();
    const qsizetype prepared = lines.indexOf(QStringLiteral("❌ Unable to open database"));
    QVERIFY2(prepared >= 0, qPrintable(lines.join(u'\n')));
    const auto unusable = std::find_if(lines.begin(), lines.end(), [](const QString &line) {
        return line.startsWith(QStringLiteral("❌ The processing log cannot be used"));
    });
    QVERIFY2(unusable - lines.begin() > prepared, qPrintable(lines.join(u'\n')));
}

void TestBackgroundLog::preparationAskedAgainWhileItRunsIsOne()
{
    SilentServer server;
    QVERIFY(server.isListening());
    AutoEncryptionState state({}, hangingLog(server));
    QSignalSpy preparing(&state, &AutoEncryptionState::preparingDatabaseChanged);
    state.prepareDatabaseInBackground();
    state.prepareDatabaseInBackground(); // the tab shown again meanwhile
    QTRY_VERIFY_WITH_TIMEOUT(!state.isPreparingDatabase(), kWaitMs);
    QCOMPARE(preparing.size(), 2);
    QCOMPARE(server.accepted(), 1);

    // Once it has ended, a new preparation tries again.
    state.prepareDatabaseInBackground();
    QVERIFY(state.isPreparingDatabase());
    QTRY_VERIFY_WITH_TIMEOUT(!state.isPreparingDatabase(), kWaitMs);
    QCOMPARE(server.accepted(), 2);
}

void TestBackgroundLog::goingWhilePreparingWaitsForThePreparation()
{
    SilentServer server;
    QVERIFY(server.isListening());
    DiagnosticCapture capture;
    auto state = std::make_unique<AutoEncryptionState>(OptionalUser{}, hangingLog(server));
    bool ended = false;
    connect(state.get(), &AutoEncryptionState::preparingDatabaseChanged, this,
            [&ended](bool preparing) { ended = ended || !preparing; });
    state->prepareDatabaseInBackground();
    QTRY_VERIFY_WITH_TIMEOUT(server.accepted() == 1, kWaitMs);
    state.reset(); // returns once the preparation has given up
    QVERIFY(capture.contains(QStringLiteral("❌ Unable to open database")));
    QCoreApplication::processEvents();
    QVERIFY(!ended); // nothing reaches a state that has gone
}

QTEST_GUILESS_MAIN(TestBackgroundLog)
#include "tst_backgroundlog.moc"
