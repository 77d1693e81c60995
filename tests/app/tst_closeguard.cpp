// The window's close guard without any widget: the decision, the alert, the
// status observers and who owns the guard.

#include "GuardedWindow.h"
#include "Localization.h"
#include "NotificationCenter.h"
#include "ScreenCloseGuard.h"
#include "ScriptedPrompt.h"
#include "WindowDelegate.h"

#include <QTest>

#include <functional>
#include <thread>

using namespace korvane;
using korvane::testing::PromptRecord;
using korvane::testing::ScriptedPrompt;

// Covers the close guard from a lone WindowDelegate up to a window whose screens swap their guard
// on posted notifications. A guard is built with a processing flag, a language, a task type and a
// close action, and puts its question to a prompt that records it and returns a scripted answer.
// The ScreenCloseGuard owns the guard, while the window hands out the current one until that owner
// detaches or goes away. Posts go through one shared NotificationCenter, so the screens are locals
// of their tests and none is left to react in the next one. The declaration below lets TaskType be
// a data column.
Q_DECLARE_METATYPE(korvane::TaskType)

namespace {

// A prompt that runs something while its question is open, the way events
// keep arriving while a modal alert runs its own event loop.
class ReentrantPrompt : public ScriptedPrompt
{
public:
    std::function<void()> whileAsking;
    bool askToConfirm(const QString &title, const QString &message, const QString &confirmText,
                      const QString &cancelText) override
    {
        // The callback runs before the base class handles the question, so its effects are in
        // place by the time the answer is returned. The check is needed because calling an empty
        // std::function throws.
        if (whileAsking)
            whileAsking();
        return ScriptedPrompt::askToConfirm(title, message, confirmText, cancelText);
    }
};

} // namespace

class TestCloseGuard : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void windowShouldClose_data();
    void windowShouldClose();
    void windowWithoutGuardClosesAtOnce();
    void statusNotification_data();
    void statusNotification();
    void noWindowInstallsNothing();
    void notificationFromWorkerThreadArrivesOnInterfaceThread();
    void lastShownOrReportedScreenGuardsTheWindow();
    void guardReplacedWhileAlertIsOpen();
    void retiredScreenLeavesTheWindowUnguarded();
};

// Six cases, each built twice, give twelve rows. Both questions share the expected results, so a
// rule that changes for closing alone has to be split here.
void TestCloseGuard::windowShouldClose_data()
{
    QTest::addColumn<bool>("signOut"); // the sign-out question instead of the close one
    QTest::addColumn<bool>("isProcessing");
    QTest::addColumn<bool>("isChinese");
    QTest::addColumn<bool>("withAction");
    // Rows that expect no question carry an empty list.
    QTest::addColumn<QList<bool>>("answers");
    QTest::addColumn<bool>("expectClose");
    QTest::addColumn<int>("expectQuestions");
    QTest::addColumn<int>("expectActionRuns");

    // Signing out follows the rules of closing, with texts of its own.
    for (const bool signOut : {false, true}) {
        // Starts a row and fills its first column, so the lines below begin with isProcessing. The
        // temporary tag text may go at the end of the statement because newRow copies it.
        const auto row = [signOut](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable((signOut ? QStringLiteral("sign out, ") : QStringLiteral("close, "))
                                            + QString::fromLatin1(name)))
                   << signOut;
        };
        // Reads as idle, English, with an action, no answers: the window closes after 0 questions
        // and the action runs once. Being idle skips the question, not the action.
        row("no work: closes and still runs the close action")
            << false << false << true << QList<bool>{} << true << 0 << 1;
        row("no work, no close action") << false << false << false << QList<bool>{} << true << 0 << 0;
        row("work, confirmed: close action and close") << true << false << true << QList<bool>{true} << true << 1 << 1;
        // The action belongs to the decision to close, so a declined question has to leave it at 0
        // runs.
        row("work, declined: stays open, nothing runs")
            << true << false << true << QList<bool>{false} << false << 1 << 0;
        row("work, Chinese user, confirmed") << true << true << true << QList<bool>{true} << true << 1 << 1;
        row("work, confirmed, no close action") << true << false << false << QList<bool>{true} << true << 1 << 0;
    }
}

void TestCloseGuard::windowShouldClose()
{
    QFETCH(bool, signOut);
    QFETCH(bool, isProcessing);
    QFETCH(bool, isChinese);
    QFETCH(bool, withAction);
    QFETCH(QList<bool>, answers);
    QFETCH(bool, expectClose);
    QFETCH(int, expectQuestions);
    QFETCH(int, expectActionRuns);

    int runs = 0;
    // Both arms name CloseAction because the conditional needs one common type for the lambda and
    // the empty function. The counter is declared before the guard, so the captured reference
    // stays valid for the guard's whole life.
    WindowDelegate guard(isProcessing, isChinese, TaskType::manualEncryption,
                         withAction ? WindowDelegate::CloseAction([&runs] { ++runs; }) : WindowDelegate::CloseAction());
    ScriptedPrompt prompt;
    prompt.answers = answers;
    // Only one of the two calls is evaluated, so a row records one question at most.
    QCOMPARE(signOut ? guard.windowShouldSignOut(prompt) : guard.windowShouldClose(prompt), expectClose);
    QCOMPARE(prompt.records.size(), expectQuestions);
    QCOMPARE(runs, expectActionRuns);
    // Has to come before the record is read: the idle rows leave the list empty, and first() may
    // not be called on an empty list.
    if (expectQuestions == 0)
        return;

    const PromptRecord &asked = prompt.records.first();
    const QString titleKey =
        signOut ? QStringLiteral("sign_out_confirmation_title") : QStringLiteral("close_window_title");
    const QString messageKey =
        signOut ? QStringLiteral("sign_out_confirmation_message") : QStringLiteral("close_window_message");
    const QString confirmKey = signOut ? QStringLiteral("sign_out") : QStringLiteral("confirm");
    QCOMPARE(asked.kind, PromptRecord::confirm);
    QCOMPARE(asked.title, localized(titleKey, isChinese));
    QCOMPARE(asked.message, localized(messageKey, isChinese));
    // The order matters as well as the texts: the confirming button comes first, cancel second.
    QCOMPARE(asked.buttons,
             (QStringList{localized(confirmKey, isChinese), localized(QStringLiteral("cancel"), isChinese)}));
    // Return takes the choice that keeps the work going.
    QVERIFY(asked.returnKeepsWorking);
    // The texts really come from the table of the guard's language.
    QVERIFY(asked.title != titleKey);
    // The comparisons above use the same lookup on both sides, so a Chinese guard that got English
    // texts from the table would still pass them. This one needs the two languages to differ.
    if (isChinese)
        QVERIFY(asked.title != localized(titleKey, false));
}

// With no guard installed both questions are answered yes at once, and the prompt is never used.
void TestCloseGuard::windowWithoutGuardClosesAtOnce()
{
    GuardedWindow window;
    ScriptedPrompt prompt;
    QVERIFY(!window.delegate());
    QVERIFY(window.windowShouldClose(prompt));
    QVERIFY(window.windowShouldSignOut(prompt));
    QVERIFY(prompt.records.isEmpty());
}

// A screen follows just one notification and one entry: isProcessing for manual encryption,
// isWatching for automatic scanning. The entry has to hold a real bool, or the guard stays as it
// is.
void TestCloseGuard::statusNotification_data()
{
    QTest::addColumn<TaskType>("taskType");
    QTest::addColumn<QString>("posted");
    QTest::addColumn<QVariantMap>("userInfo");
    QTest::addColumn<bool>("expectReplaced");

    const QString processing = kProcessingStatusChanged;
    const QString watching = kWatchingStatusChanged;
    const auto manual = TaskType::manualEncryption;
    const auto automatic = TaskType::autoScanning;

    QTest::newRow("manual, Bool true") << manual << processing << QVariantMap{{"isProcessing", true}} << true;
    // The guard starts idle, so the state does not change here, yet a new guard is still expected.
    // Replacement follows the report, not a difference in value.
    QTest::newRow("manual, Bool false") << manual << processing << QVariantMap{{"isProcessing", false}} << true;
    // QVariant would convert this string, and the number in the next row, to true. The rows pin
    // down that the stored type is checked before the value is used.
    QTest::newRow("manual, string entry") << manual << processing << QVariantMap{{"isProcessing", "true"}} << false;
    QTest::newRow("manual, number entry") << manual << processing << QVariantMap{{"isProcessing", 1}} << false;
    QTest::newRow("manual, entry missing") << manual << processing << QVariantMap{{"isWatching", true}} << false;
    QTest::newRow("manual, no user info") << manual << processing << QVariantMap{} << false;
    // Both entries are present and true, so only the notification's name can be the reason for
    // ignoring it.
    QTest::newRow("manual, the other screen's notification")
        << manual << watching << QVariantMap{{"isWatching", true}, {"isProcessing", true}} << false;
    QTest::newRow("automatic, Bool true") << automatic << watching << QVariantMap{{"isWatching", true}} << true;
    QTest::newRow("automatic, string entry") << automatic << watching << QVariantMap{{"isWatching", "yes"}} << false;
    QTest::newRow("automatic, double entry") << automatic << watching << QVariantMap{{"isWatching", 1.0}} << false;
    QTest::newRow("automatic, the other screen's notification")
        << automatic << processing << QVariantMap{{"isProcessing", true}} << false;
}

void TestCloseGuard::statusNotification()
{
    QFETCH(TaskType, taskType);
    QFETCH(QString, posted);
    QFETCH(QVariantMap, userInfo);
    QFETCH(bool, expectReplaced);

    int runs = 0;
    GuardedWindow window;
    ScreenCloseGuard screen(taskType, [&runs] { ++runs; });
    // Attached as idle and Chinese. The posted map says nothing about language, so a replacement
    // guard has to take it from this call.
    screen.attachWindowDelegate(&window, false, true);
    // Held weakly on purpose: a shared pointer here would keep the old guard alive and the expiry
    // check below could never succeed.
    const std::weak_ptr<const WindowDelegate> first = screen.windowDelegate();
    QVERIFY(!first.expired());
    QCOMPARE(window.delegate(), first.lock());

    NotificationCenter::instance().post(posted, userInfo);

    // Read straight after the post with no event loop in between, so a post from the interface
    // thread has to be handled before it returns.
    const auto current = screen.windowDelegate();
    QCOMPARE(window.delegate(), current);
    if (!expectReplaced) {
        QCOMPARE(current, first.lock());
        QVERIFY(!current->isProcessing());
        return;
    }
    // A fresh guard, the old one released with the replacement.
    QVERIFY(first.expired());
    // Rows that expect a replacement have exactly one entry in the map, so first() is the reported
    // status.
    QCOMPARE(current->isProcessing(), userInfo.first().toBool());
    QVERIFY(current->isChinese());
    QCOMPARE(current->taskType(), taskType);
    ScriptedPrompt prompt;
    // Enough for both outcomes: a busy guard asks once and gets yes, an idle one asks nothing.
    // Either way the action has run once, which shows that the replacement kept it.
    prompt.answers = {true};
    QVERIFY(window.windowShouldClose(prompt));
    QCOMPARE(runs, 1);
}

// Without a window the screen does not even keep a guard for itself, and a later report does not
// create one.
void TestCloseGuard::noWindowInstallsNothing()
{
    ScreenCloseGuard screen(TaskType::manualEncryption, [] {});
    screen.attachWindowDelegate(nullptr, true, false);
    QVERIFY(!screen.windowDelegate());
    NotificationCenter::instance().post(kProcessingStatusChanged, {{"isProcessing", true}});
    QVERIFY(!screen.windowDelegate());
}

void TestCloseGuard::notificationFromWorkerThreadArrivesOnInterfaceThread()
{
    GuardedWindow window;
    ScreenCloseGuard screen(TaskType::autoScanning, [] {});
    screen.attachWindowDelegate(&window, false, false);
    bool onInterfaceThread = false;
    connect(&screen, &ScreenCloseGuard::windowDelegateChanged, this,
            [&] { onInterfaceThread = QThread::currentThread() == thread(); });
    std::thread worker([] { NotificationCenter::instance().post(kWatchingStatusChanged, {{"isWatching", true}}); });
    // Blocks the interface thread until the post has returned, so a post that waited for this
    // thread would hang here. The join is also required before the std::thread is destroyed.
    worker.join();
    // Runs the event loop while it waits, which lets the queued report arrive. The pointer is
    // tested first because the expression is evaluated again and again.
    QTRY_VERIFY(window.delegate() && window.delegate()->isProcessing());
    QVERIFY(onInterfaceThread);
}

void TestCloseGuard::lastShownOrReportedScreenGuardsTheWindow()
{
    GuardedWindow window;
    ScreenCloseGuard manual(TaskType::manualEncryption, [] {});
    ScreenCloseGuard automatic(TaskType::autoScanning, [] {});
    manual.attachWindowDelegate(&window, true, false);
    // Attached second, so its idle guard takes over even though the manual screen is busy.
    automatic.attachWindowDelegate(&window, false, false);
    QCOMPARE(window.delegate(), automatic.windowDelegate());

    ScriptedPrompt prompt;
    QVERIFY(window.windowShouldClose(prompt)); // the automatic screen is idle
    QVERIFY(prompt.records.isEmpty());

    NotificationCenter::instance().post(kProcessingStatusChanged, {{"isProcessing", true}});
    // The report brings the manual screen's guard back on the window, although the automatic
    // screen is still attached.
    QCOMPARE(window.delegate(), manual.windowDelegate());
    QVERIFY(!window.windowShouldClose(prompt)); // declined
    QCOMPARE(prompt.records.size(), 1);
}

void TestCloseGuard::guardReplacedWhileAlertIsOpen()
{
    int runs = 0;
    GuardedWindow window;
    ScreenCloseGuard screen(TaskType::manualEncryption, [&runs] { ++runs; });
    screen.attachWindowDelegate(&window, true, false);
    const std::weak_ptr<const WindowDelegate> asked = screen.windowDelegate();

    ReentrantPrompt prompt;
    prompt.answers = {true};
    // The batch ends while the question is open: the screen installs a new
    // guard and lets go of the one being asked.
    prompt.whileAsking = [] {
        NotificationCenter::instance().post(kProcessingStatusChanged, {{"isProcessing", false}});
    };
    // The guard being asked loses its owner in the middle of this call, so the call itself has to
    // keep it alive until the answer is handled.
    QVERIFY(window.windowShouldClose(prompt));
    QCOMPARE(runs, 1);
    // The hold lasted only for the call; nothing keeps the old guard afterwards.
    QVERIFY(asked.expired());
    QVERIFY(!window.delegate()->isProcessing());
}

void TestCloseGuard::retiredScreenLeavesTheWindowUnguarded()
{
    // Counts the copies of the close action: each live copy of the lambda below holds one more
    // reference.
    auto token = std::make_shared<int>(0);
    GuardedWindow window;
    {
        ScreenCloseGuard screen(TaskType::manualEncryption, [token] { ++*token; });
        screen.attachWindowDelegate(&window, true, false);
        QVERIFY(window.delegate());
        screen.detach();
        QVERIFY(!window.delegate());
        // A retired screen no longer follows its notification.
        NotificationCenter::instance().post(kProcessingStatusChanged, {{"isProcessing", true}});
        QVERIFY(!window.delegate());
        // Attaching again after a detach has to work, and it leaves a guard for the screen's
        // destructor to take away.
        screen.attachWindowDelegate(&window, true, false);
    }
    // The screen owned the guard: with the screen gone, so is the guard and
    // the close action it held.
    QVERIFY(!window.delegate());
    // Only the local pointer is left, so the screen, its guards and their copies of the action are
    // all gone.
    QCOMPARE(token.use_count(), 1);
    ScriptedPrompt prompt;
    QVERIFY(window.windowShouldClose(prompt));
    QVERIFY(prompt.records.isEmpty());
}

// Creates a QCoreApplication only, enough for the queued delivery above and without any need for a
// display.
QTEST_GUILESS_MAIN(TestCloseGuard)
#include "tst_closeguard.moc"
