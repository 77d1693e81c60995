// Desktop notices: what reaches org.freedesktop.Notifications on the session
// bus (a service of the test's own on a private bus), one per batch, at most
// one a minute for watched failures, none while the window is active, and no
// hold-up when the service is absent.

#include "WatchPass.h"
#include "AutoEncryptionState.h"
#include "BatchProgress.h"
#include "DesktopNotifier.h"
#include "DesktopWorkNotices.h"
#include "Diagnostics.h"
#include "ManualEncryptionState.h"
#include "SqliteProcessLog.h"
#include "WorkNotices.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

using namespace korvane;
using namespace std::chrono_literals;

namespace {

constexpr int kWaitMs = 30000;
const QString kService = QStringLiteral("org.freedesktop.Notifications");

struct Notice
{
    QString app;
    QString summary;
    QString body;
    uint replacesId = 0;
    int timeout = 0;
};

// Records every Notify call, as a desktop's notification server would take them.
class NotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QList<Notice> notices;

    bool registerOn(const QString &connectionName)
    {
        m_name = connectionName;
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_name);
        return bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                  QDBusConnection::ExportScriptableSlots)
               && bus.registerService(kService);
    }
    ~NotificationServer() override
    {
        if (m_name.isEmpty())
            return;
        QDBusConnection bus(m_name);
        bus.unregisterService(kService);
        bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(m_name);
    }

public Q_SLOTS:
    Q_SCRIPTABLE uint Notify(const QString &app, uint replacesId, const QString &icon, const QString &summary,
                             const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        Q_UNUSED(icon);
        Q_UNUSED(actions);
        Q_UNUSED(hints);
        notices.append({app, summary, body, replacesId, timeout});
        return uint(notices.size());
    }

private:
    QString m_name;
};

struct HandClock
{
    std::chrono::steady_clock::time_point now{};
    WorkNotices::Clock clock()
    {
        return [this] { return now; };
    }
};

PassSummary failedPass(int failed)
{
    PassSummary pass;
    pass.listed = pass.logUsable = true;
    pass.failed = failed;
    return pass;
}

// Sends through the real notifier.
WorkNotices::Send desktopSend()
{
    return [notifier = DesktopNotifier()](const QString &summary, const QString &body) mutable {
        notifier.notify(summary, body);
    };
}

// A notice sent after everything else: once it has arrived, every earlier
// one on the same connection has too (the bus keeps their order).
void sendMarker()
{
    DesktopNotifier().notify(QStringLiteral("marker"), QString());
}

QStringList summaries(const QList<Notice> &notices)
{
    QStringList out;
    for (const Notice &notice : notices)
        out << notice.summary + u'|' + notice.body;
    return out;
}

} // namespace

class TestWorkNotices : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void notifierCallsNotifyAsKorvane();
    void batchEndGivesOneNotice_data();
    void batchEndGivesOneNotice();
    void watchedFailuresAtMostOnceAMinute();
    void heldFailuresAreDroppedWhenTheWindowIsActive();
    void windowActiveSendsNothing();
    void statesReachTheDesktop();
    void absentServiceHoldsNothingUp();

private:
    QTemporaryDir m_work;
};

void TestWorkNotices::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "runs on a session bus of its own (dbus-run-session)");
    QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(kService));
    // A notification server the bus could start by itself would take the
    // calls meant for the test's own.
    const QStringList activatable = QDBusConnection::sessionBus().interface()->activatableServiceNames();
    if (activatable.contains(kService))
        QSKIP("this machine's session bus starts a notification server of its own");
}

void TestWorkNotices::notifierCallsNotifyAsKorvane()
{
    NotificationServer server;
    QVERIFY(server.registerOn(QStringLiteral("notices-1")));
    QVERIFY(DesktopNotifier().notify(QStringLiteral("Manual encryption finished"), QStringLiteral("3 of 3")));
    QTRY_COMPARE_WITH_TIMEOUT(server.notices.size(), 1, kWaitMs);
    const Notice notice = server.notices.first();
    QCOMPARE(notice.app, QStringLiteral("Korvane"));
    QCOMPARE(notice.summary, QStringLiteral("Manual encryption finished"));
    QCOMPARE(notice.body, QStringLiteral("3 of 3"));
    QCOMPARE(notice.replacesId, 0u);
    QCOMPARE(notice.timeout, -1);
}

void TestWorkNotices::batchEndGivesOneNotice_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<QString>("expected");
    QTest::newRow("finished") << false << false << "Manual encryption finished|3 of 3 · 1 failed · took about 2 min";
    QTest::newRow("cancelled") << false << true
                               << "Manual encryption cancelled|3 of 3 · 1 failed · cancelled after about 2 min";
    QTest::newRow("finished, Chinese") << true << false << "手动加密已完成|已完成 3/3 · 失败 1 · 用时约 2 分钟";
}

void TestWorkNotices::batchEndGivesOneNotice()
{
    QFETCH(bool, chinese);
    QFETCH(bool, cancelled);
    QFETCH(QString, expected);
    NotificationServer server;
    QVERIFY(server.registerOn(QStringLiteral("notices-2")));
    std::chrono::steady_clock::time_point now{};
    BatchProgress progress;
    progress.setClock([&now] { return now; });
    QList<FileItem> files(3);
    QList<QUuid> ids;
    for (const FileItem &item : files)
        ids << item.id;
    progress.start(ids, files);
    now += 100s;
    progress.finish(BatchSummary{3, 2, 1, 0, cancelled});
    WorkNotices notices(
        desktopSend(), [] { return false; }, chinese);
    notices.batchFinished(progress);
    sendMarker();
    QTRY_COMPARE_WITH_TIMEOUT(server.notices.size(), 2, kWaitMs);
    QCOMPARE(summaries(server.notices), (QStringList{expected, "marker|"}));
}

void TestWorkNotices::watchedFailuresAtMostOnceAMinute()
{
    NotificationServer server;
    QVERIFY(server.registerOn(QStringLiteral("notices-3")));
    HandClock hand;
    WorkNotices notices(
        desktopSend(), [] { return false; }, false);
    notices.setClock(hand.clock());

    notices.passFinished(failedPass(0)); // nothing failed
    notices.passFinished(failedPass(1)); // at once
    hand.now += 10s;
    notices.passFinished(failedPass(2)); // within the minute: held
    hand.now += 20s;
    notices.passFinished(failedPass(1));
    QCOMPARE(notices.heldFailures(), 3);
    hand.now += 29s; // 59 s after the first notice
    notices.sendHeldFailures();
    QCOMPARE(notices.heldFailures(), 3);
    hand.now += 1s;
    notices.sendHeldFailures(); // the minute is over: the burst in one notice
    QCOMPARE(notices.heldFailures(), 0);
    notices.sendHeldFailures(); // nothing more held
    hand.now += 61s;
    notices.passFinished(failedPass(1)); // a minute after the last notice: at once
    sendMarker();
    QTRY_COMPARE_WITH_TIMEOUT(server.notices.size(), 4, kWaitMs);
    const QString title = QStringLiteral("Automatic encryption: files failed|");
    QCOMPARE(summaries(server.notices),
             (QStringList{title + "Encryption failed for 1 of the watched files. See the Automatic Encryption tab.",
                          title + "Encryption failed for 3 of the watched files. See the Automatic Encryption tab.",
                          title + "Encryption failed for 1 of the watched files. See the Automatic Encryption tab.",
                          "marker|"}));
}

void TestWorkNotices::heldFailuresAreDroppedWhenTheWindowIsActive()
{
    QStringList sent;
    bool active = false;
    HandClock hand;
    WorkNotices notices([&sent](const QString &summary, const QString &) { sent << summary; },
                        [&active] { return active; }, true);
    notices.setClock(hand.clock());
    notices.passFinished(failedPass(1));
    hand.now += 5s;
    notices.passFinished(failedPass(4));
    QCOMPARE(notices.heldFailures(), 4);
    // The user came back and sees the table: the held failures are not told.
    active = true;
    hand.now += 60s;
    notices.sendHeldFailures();
    QCOMPARE(notices.heldFailures(), 0);
    QCOMPARE(sent, QStringList{QStringLiteral("自动加密：有文件加密失败")});
}

void TestWorkNotices::windowActiveSendsNothing()
{
    NotificationServer server;
    QVERIFY(server.registerOn(QStringLiteral("notices-4")));
    BatchProgress progress;
    progress.start({}, {});
    progress.finish(BatchSummary{});
    WorkNotices notices(
        desktopSend(), [] { return true; }, false);
    notices.batchFinished(progress);
    notices.passFinished(failedPass(3));
    QCOMPARE(notices.heldFailures(), 0);
    sendMarker();
    QTRY_COMPARE_WITH_TIMEOUT(server.notices.size(), 1, kWaitMs);
    QCOMPARE(summaries(server.notices), QStringList{"marker|"});
}

void TestWorkNotices::statesReachTheDesktop()
{
    NotificationServer server;
    QVERIFY(server.registerOn(QStringLiteral("notices-5")));
    ManualEncryptionState manual;
    AutoEncryptionState automatic(OptionalUser{}, std::make_shared<SqliteProcessLog>(m_work.filePath("log.db")));
    bool active = false;
    QObject owner;
    attachDesktopWorkNotices(
        &owner, manual, automatic, [&active] { return active; }, false);

    // The batch's end as the state tells it; the progress has ended by the
    // time the notice is written.
    QList<FileItem> files(2);
    manual.progress().start({files.at(0).id, files.at(1).id}, files);
    Q_EMIT manual.batchFinished(BatchSummary{2, 2, 0, 0, false});
    Q_EMIT automatic.passFinished(failedPass(2));
    active = true; // in front now: neither is told
    Q_EMIT manual.batchFinished(BatchSummary{2, 2, 0, 0, false});
    Q_EMIT automatic.passFinished(failedPass(5));
    sendMarker();
    QTRY_COMPARE_WITH_TIMEOUT(server.notices.size(), 3, kWaitMs);
    QCOMPARE(summaries(server.notices),
             (QStringList{"Manual encryption finished|2 of 2 · took less than a minute",
                          "Automatic encryption: files failed|Encryption failed for 2 of the watched files. See the "
                          "Automatic Encryption tab.",
                          "marker|"}));
}

void TestWorkNotices::absentServiceHoldsNothingUp()
{
    QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(kService));
    // Sent without waiting: each call returns at once, and the event loop
    // keeps turning while the bus answers "no such service".
    for (int i = 0; i < 20; ++i)
        QVERIFY(DesktopNotifier().notify(QStringLiteral("unheard"), QString()));
    bool turned = false;
    QTimer::singleShot(0, this, [&turned] { turned = true; });
    QTRY_VERIFY_WITH_TIMEOUT(turned, kWaitMs);
    // A server that comes later gets the next notice and none of the lost ones.
    NotificationServer server;
    QVERIFY(server.registerOn(QStringLiteral("notices-6")));
    sendMarker();
    QTRY_COMPARE_WITH_TIMEOUT(server.notices.size(), 1, kWaitMs);
    QCOMPARE(summaries(server.notices), QStringList{"marker|"});
    // A bus that is not connected sends nothing and says so.
    QVERIFY(!DesktopNotifier(QDBusConnection(QStringLiteral("no-such-connection"))).notify("x", "y"));
}

QTEST_MAIN(TestWorkNotices)
#include "tst_worknotices.moc"
