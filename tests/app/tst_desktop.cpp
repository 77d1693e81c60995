// The desktop services behind the screens: the message boxes that answer the
// dialog interface, and "show in file browser" over the session bus with its
// fallback.

#include "FileBrowser.h"
#include "MessageBoxPrompt.h"
#include "tst_app_support.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace korvane;
using namespace korvane::testing;

namespace {

// Stands in for the desktop's file browser on a connection of its own.
class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // One entry for each request received, holding the URIs of that request.
    QList<QStringList> shown;

public Q_SLOTS:
    // The marking is required: the object is registered with ExportScriptableSlots, which exports
    // only slots marked scriptable. The name and the parameter types form the D-Bus method, so
    // renaming the slot breaks the call.
    Q_SCRIPTABLE void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId);
        shown.append(uris);
    }
};

// Runs `handle` on the next modal box that opens.
void whenBoxOpens(std::function<void(QMessageBox *)> handle)
{
    // A modal box blocks its caller, so the handler is set up beforehand and runs from a timer
    // inside the box's own event loop. It is captured by value because this function returns long
    // before the box opens.
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, handle] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // The cast also gives null when no modal widget is open or when it is of another kind. The
        // timer then simply tries again 10 ms later.
        if (!box || !box->isVisible())
            return;
        // Stopped before the handler runs, so that events processed while the box is being
        // answered cannot start the handler a second time.
        timer->stop();
        // Deferred because this code runs inside the timer's own lambda: deleting the timer here
        // would destroy the captured handler before it is called.
        timer->deleteLater();
        handle(box);
    });
    timer->start();
}

} // namespace

class TestDesktop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void confirmBox_data();
    void confirmBox();
    void informBox();
    void showInFileBrowserAsksTheFileManager();
    void showInFileBrowserFallsBackToTheFolder();
    void missingFilesAreIgnored();
};

void TestDesktop::confirmBox_data()
{
    QTest::addColumn<QString>("answer"); // "confirm", "cancel" or "escape"
    QTest::addColumn<bool>("expected");
    QTest::newRow("first button confirms") << "confirm" << true;
    QTest::newRow("second button declines") << "cancel" << false;
    QTest::newRow("Escape declines") << "escape" << false;
}

void TestDesktop::confirmBox()
{
    QFETCH(QString, answer);
    QFETCH(bool, expected);
    QWidget parent;
    parent.show();
    MessageBoxPrompt prompt(&parent);
    // Findings are collected and checked after the box has closed. A failing QVERIFY inside the
    // lambda would return from the lambda only and leave the modal box open.
    QString problems;
    whenBoxOpens([&](QMessageBox *box) {
        auto *confirm = box->findChild<QPushButton *>(QStringLiteral("confirmButton"));
        auto *cancel = box->findChild<QPushButton *>(QStringLiteral("cancelButton"));
        if (box->icon() != QMessageBox::Warning)
            problems += "not a warning; ";
        if (box->text() != QStringLiteral("停止扫描？") || box->informativeText() != QStringLiteral("Files in progress finish."))
            problems += "texts; ";
        // The null checks come first, so the position is compared only when both buttons exist.
        // Mapping to the box gives both x values one origin, whatever widget the buttons sit in.
        if (!confirm || !cancel || confirm->text() != QStringLiteral("Confirm") || cancel->text() != QStringLiteral("Cancel"))
            problems += "buttons; ";
        else if (confirm->mapTo(box, QPoint()).x() >= cancel->mapTo(box, QPoint()).x())
            problems += "confirming button is not first; ";
        if (box->parentWidget() != &parent)
            problems += "not over the window; ";
        // The box has to be answered whatever problems were found, since askToConfirm returns only
        // after it closes.
        if (answer == QLatin1String("escape"))
            QTest::keyClick(box, Qt::Key_Escape);
        else
            (answer == QLatin1String("confirm") ? confirm : cancel)->click();
    });
    // Returns after the handler has answered the box, so the locals captured by reference above
    // outlive their use.
    const bool result = prompt.askToConfirm(QStringLiteral("停止扫描？"), QStringLiteral("Files in progress finish."),
                                            QStringLiteral("Confirm"), QStringLiteral("Cancel"));
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
    QCOMPARE(result, expected);
}

void TestDesktop::informBox()
{
    MessageBoxPrompt prompt(nullptr);
    QString problems;
    whenBoxOpens([&](QMessageBox *box) {
        if (box->icon() != QMessageBox::Information)
            problems += "not informational; ";
        if (box->text() != QStringLiteral("Cancelled") || box->informativeText() != QStringLiteral("The batch stopped."))
            problems += "texts; ";
        const QList<QAbstractButton *> buttons = box->buttons();
        if (buttons.size() != 1 || buttons.first()->text() != QStringLiteral("OK"))
            problems += "buttons; ";
        // A single click on the first button ends the box; without it inform would not return.
        if (!buttons.isEmpty())
            buttons.first()->click();
    });
    prompt.inform(QStringLiteral("Cancelled"), QStringLiteral("The batch stopped."), QStringLiteral("OK"));
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

void TestDesktop::showInFileBrowserAsksTheFileManager()
{
    // The test claims the file manager's well-known name, which would clash with a running
    // desktop, hence a bus of its own.
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "runs on a session bus of its own (dbus-run-session)");
    QTemporaryDir work;
    // The space and the # are there for the encoding: left as it is, the # would start the URL's
    // fragment and cut the name short.
    const QString file = work.filePath(QStringLiteral("a folder/clip #1.mp4"));
    QVERIFY(writeFile(file, "video"));
    const QString later = work.filePath(QStringLiteral("later/clip.mp4"));
    QVERIFY(writeFile(later, "video"));

    FakeFileManager manager;
    // A second, named connection puts the fake on the far side of the bus and can be dropped later
    // without touching the application's shared one.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("file-manager"));
    // The object is registered before the name is claimed, so whoever sees the name already finds
    // the object behind it.
    QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                               QDBusConnection::ExportScriptableSlots));
    QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    DesktopRequests desktop;

    showInFileBrowser(file);
    // The fake lives on this same thread, so the request reaches it only while the wait runs the
    // event loop.
    QTRY_COMPARE_WITH_TIMEOUT(manager.shown.size(), 1, kWaitMs);
    QCOMPARE(manager.shown.first(), QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});
    QVERIFY(manager.shown.first().first().contains(QStringLiteral("clip%20%231.mp4")));

    // The file browser's answer went out before it left the bus, so it
    // reaches the application before the refusal of the next request: a
    // fallback for the answered one would show up ahead of the next one's.
    QVERIFY(bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1")));
    QDBusConnection::disconnectFromBus(QStringLiteral("file-manager"));
    showInFileBrowser(later);
    QTRY_VERIFY_WITH_TIMEOUT(!desktop.urls.isEmpty(), kWaitMs);
    // Compares the whole list: exactly one folder, the second file's, shows that the answered
    // request caused no fallback.
    QCOMPARE(desktop.urls, QList<QUrl>{QUrl::fromLocalFile(work.filePath(QStringLiteral("later")))});
    QCOMPARE(manager.shown.size(), 1);
}

void TestDesktop::showInFileBrowserFallsBackToTheFolder()
{
    QTemporaryDir work;
    const QString file = work.filePath(QStringLiteral("out/clip_P.mp4"));
    QVERIFY(writeFile(file, "video"));
    // A precondition: with a file browser registered the fallback would not be taken at all.
    QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.FileManager1")));
    DesktopRequests desktop;
    showInFileBrowser(file);
    QTRY_COMPARE_WITH_TIMEOUT(desktop.urls.size(), 1, kWaitMs);
    QCOMPARE(desktop.urls.first(), QUrl::fromLocalFile(work.filePath(QStringLiteral("out"))));
}

void TestDesktop::missingFilesAreIgnored()
{
    QTemporaryDir work;
    DesktopRequests desktop;
    showInFileBrowser(work.filePath(QStringLiteral("gone.mp4")));
    showInFileBrowser(QString());
    openWithDefaultApplication(work.filePath(QStringLiteral("gone.mp4")));
    // Catches only what was opened at once. Anything still on its way over the bus is caught by
    // the exact list further down.
    QVERIFY(desktop.urls.isEmpty());
    // A file that is there, with no file browser on the bus: its folder
    // opens once the bus has refused. Whatever the ignored requests had set
    // off would have come back first.
    const QString present = work.filePath(QStringLiteral("present/clip.mp4"));
    QVERIFY(writeFile(present, "video"));
    showInFileBrowser(present);
    QTRY_VERIFY_WITH_TIMEOUT(!desktop.urls.isEmpty(), kWaitMs);
    QCOMPARE(desktop.urls, QList<QUrl>{QUrl::fromLocalFile(work.filePath(QStringLiteral("present")))});

    desktop.urls.clear();
    const QString file = work.filePath(QStringLiteral("here.mp4"));
    QVERIFY(writeFile(file, "video"));
    openWithDefaultApplication(file);
    // Compared without waiting, so the request has to be made before openWithDefaultApplication
    // returns.
    QCOMPARE(desktop.urls, QList<QUrl>{QUrl::fromLocalFile(file)});
}

// Message boxes and key clicks need a full QApplication.
QTEST_MAIN(TestDesktop)
#include "tst_desktop.moc"
