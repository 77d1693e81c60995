// The packager as the window meets it: the Packager setting of the manual
// screen, and the one alert that Start gives, in the window's own message
// box, when the packager cannot be run. Signed in through the real window
// against the licence-service double.

#include "Localization.h"
#include "MainView.h"
#include "MainWindow.h"
#include "MainWindowFixture.h"
#include "ManualEncryptionScreen.h"
#include "ManualEncryptionState.h"
#include "PackagerProgram.h"
#include "RememberedSettings.h"
#include "ResourceFolder.h"
#include "SignInScreen.h"
#include "tst_app_support.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace korvane;
using namespace korvane::testing;

namespace {

// What the next message box said, once it has been answered with its
// first button.
struct AnsweredBox
{
    // Taken from the box's main text, not from its window title; message is the informative text
    // below it.
    QString title;
    QString message;
    // Counts the boxes answered. A later box overwrites the two strings, so they belong to a known
    // box only while this is 1.
    int shown = 0;
};

} // namespace

// Each test signs in through a real window, sets the packager by field or by environment, and
// clicks Start. The named packager program belongs to the whole process and not to a window, so
// init() and cleanup() both clear it to keep one test's choice out of the next.
class TestPackagerSetting : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void startAlertsOnceAndStartsNothing_data();
    void startAlertsOnceAndStartsNothing();
    void namedPackagerRunsAndIsRemembered();

private:
    // Reports failure as a null pointer, because QVERIFY returns without a value and cannot be
    // used in a function that has one. Callers check the result themselves.
    std::unique_ptr<MainWindow> signedInWindow();
    ManualEncryptionScreen *manualScreen(MainWindow &window);
    void answerEveryBox(AnsweredBox &box);
    // A resource folder with the language tables and no packager.
    QString bareResources() const { return m_app.work->filePath(QStringLiteral("resources")); }

    MainWindowFixture m_app;
    QTimer m_boxWatch;
};

void TestPackagerSetting::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    m_app.useHomeOfItsOwn(QStringLiteral("Korvane Packager Setting Test"));
    m_app.startService();
}

void TestPackagerSetting::init()
{
    m_app.startWindowTest({"out"});
    // A failed check inside a helper only leaves the helper, so the failure has to be looked up
    // here to stop the set-up.
    if (QTest::currentTestFailed())
        return;
    setNamedPackagerProgram(QString());
    for (const QString &name : {QStringLiteral("a.mp4"), QStringLiteral("b.mp4")})
        QVERIFY(writeFile(m_app.input() + u'/' + name, "video"));
    // Must be read while the usual resource folder is in force; the tests later point
    // KORVANE_RESOURCE_DIR at the bare copy. Only the language tables are copied, so texts can
    // still be looked up there while the packager is missing.
    const QString resources = resourceFolder().value_or(QString());
    for (const QString &table : {QStringLiteral("en.lproj"), QStringLiteral("zh-Hans.lproj")}) {
        const QString file = table + QStringLiteral("/Localizable.qm");
        QVERIFY(writeFile(bareResources() + u'/' + file, readFile(resources + u'/' + file)));
    }
}

// Qt Test calls this after a failed test as well, so the timer cannot go on answering boxes in the
// next one.
void TestPackagerSetting::cleanup()
{
    m_boxWatch.stop();
    // Stopping is not enough: the old connection refers to a local variable of the finished test
    // and would fire again once the next test starts the timer.
    m_boxWatch.disconnect();
    setNamedPackagerProgram(QString());
}

// Polls every 10 ms for a modal message box and presses its first button. The timer keeps firing
// inside the event loop of a modal box, where the test itself cannot act. The result is captured
// by reference, so it must be alive whenever the timer fires.
void TestPackagerSetting::answerEveryBox(AnsweredBox &box)
{
    m_boxWatch.setInterval(10);
    connect(&m_boxWatch, &QTimer::timeout, this, [&box] {
        // The cast gives null both when no modal widget is up and when it is some other dialogue,
        // which is then left alone.
        auto *shown = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!shown || !shown->isVisible())
            return;
        // Everything is noted before the click, because the click closes the box.
        ++box.shown;
        box.title = shown->text();
        box.message = shown->informativeText();
        shown->buttons().first()->click();
    });
    m_boxWatch.start();
}

std::unique_ptr<MainWindow> TestPackagerSetting::signedInWindow()
{
    // The window's own message boxes answer: no prompt is set.
    auto window = std::make_unique<MainWindow>();
    // The picker tells the two Browse buttons apart by the dialogue's title. It compares with the
    // English text, and any other title gets the output folder.
    window->setFolderPicker([this](QWidget *, const QString &title, const QString &) -> FolderPick {
        if (title == localized(QStringLiteral("select_input_directory"), false))
            return {m_app.input(), {}};
        return {m_app.output(), {}};
    });
    window->show();
    SignInScreen *screen = window->signInScreen();
    if (!screen)
        return nullptr;
    QTest::keyClicks(child<QLineEdit>(screen, "emailField"), m_app.account.email);
    QTest::keyClicks(child<QLineEdit>(screen, "authStringField"), m_app.account.authString);
    click(child<QPushButton>(screen, "signInButton"));
    // Signing in waits for the service's answer, so the main view appears some time after the
    // click.
    if (!QTest::qWaitFor([&] { return window->mainView() && window->mainView()->isVisible(); }, kWaitMs))
        return nullptr;
    return window;
}

// Brings the screen to the point where Start can be clicked: a profile chosen and both folders
// picked. The returned screen belongs to the window, so it must not be used after the window is
// gone.
ManualEncryptionScreen *TestPackagerSetting::manualScreen(MainWindow &window)
{
    ManualEncryptionScreen *screen = window.mainView()->manualScreen();
    if (!QTest::qWaitFor([&] { return screen->state().selectedLicenseProfile().has_value(); }, kWaitMs))
        return nullptr;
    click(child<QPushButton>(screen, "inputBrowseButton"));
    click(child<QPushButton>(screen, "outputBrowseButton"));
    return screen;
}

void TestPackagerSetting::startAlertsOnceAndStartsNothing_data()
{
    // @R@ stands for the bare resource folder, @X@ for a file that cannot be
    // executed, @M@ for a path where nothing is.
    QTest::addColumn<QString>("setting");  // typed into the Packager field; empty: left empty
    QTest::addColumn<QString>("variable"); // KORVANE_PACKAGER; empty: unset
    QTest::addColumn<QString>("what");     // key of what is wrong, with the path
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("where"); // key of where it was looked for
    // With neither setting nor variable, the packager is looked for in the resource folder, and
    // the message names the full path tried there.
    QTest::newRow("missing from the resource folder") << ""
                                                      << ""
                                                      << "packager_missing"
                                                      << "@R@/mp4encrypt"
                                                      << "packager_source_resource_folder";
    QTest::newRow("named in the setting, missing") << "@M@"
                                                   << ""
                                                   << "packager_missing"
                                                   << "@M@"
                                                   << "packager_source_named";
    // The path exists here, so the alert has to say that it is a folder and not that something is
    // missing.
    QTest::newRow("named in the setting, a folder") << "@R@"
                                                    << ""
                                                    << "packager_is_folder"
                                                    << "@R@"
                                                    << "packager_source_named";
    QTest::newRow("named by the variable, not executable") << ""
                                                           << "@X@"
                                                           << "packager_not_executable"
                                                           << "@X@"
                                                           << "packager_source_variable";
}

void TestPackagerSetting::startAlertsOnceAndStartsNothing()
{
    QFETCH(QString, setting);
    QFETCH(QString, variable);
    QFETCH(QString, what);
    QFETCH(QString, path);
    QFETCH(QString, where);
    const QString notExecutable = m_app.work->filePath(QStringLiteral("vendor/mp4encrypt"));
    QVERIFY(writeFile(notExecutable, "#!/bin/sh\nexit 0\n"));
    // Leaves the owner reading and writing but not executing. The file is there with a proper
    // script in it, so the missing permission is the only thing wrong.
    QVERIFY(QFile::setPermissions(notExecutable, QFile::ReadOwner | QFile::WriteOwner));
    // Takes its text by value, since replace() changes the string it is called on. The marks are
    // needed because the real paths are known only once the test's work folder exists.
    const auto placed = [&](QString text) {
        return text.replace(QStringLiteral("@R@"), bareResources())
            .replace(QStringLiteral("@X@"), notExecutable)
            .replace(QStringLiteral("@M@"), m_app.work->filePath(QStringLiteral("nothing/here")));
    };
    const ScopedEnvironment resources("KORVANE_RESOURCE_DIR", QFile::encodeName(bareResources()));
    // Held in an optional so that the variable is touched only in the row that names one, yet
    // stays set until the test ends.
    std::optional<ScopedEnvironment> packagerVariable;
    if (!variable.isEmpty())
        packagerVariable.emplace("KORVANE_PACKAGER", QFile::encodeName(placed(variable)));

    auto window = signedInWindow();
    QVERIFY(window);
    ManualEncryptionScreen *screen = manualScreen(*window);
    QVERIFY(screen);
    auto *field = child<QLineEdit>(screen, "packagerField");
    if (!setting.isEmpty()) {
        field->setFocus();
        QTest::keyClicks(field, placed(setting));
        QTest::keyClick(field, Qt::Key_Return);
    }
    AnsweredBox box;
    // Must be running before Start is clicked: a box that waits inside the click could not be
    // answered by the lines after it.
    answerEveryBox(box);
    click(child<QPushButton>(screen, "startButton"));
    QTRY_COMPARE_WITH_TIMEOUT(box.shown, 1, kWaitMs);
    QCOMPARE(box.title, localized(QStringLiteral("packager_unusable_title"), false));
    // The path fills the placeholder of the first sentence, then come a space, the sentence on
    // where it was looked for, a blank line and the advice. In the first row the path is the bare
    // folder followed by /mp4encrypt.
    const QString expected = localized(what, false).arg(placed(path)) + u' ' + localized(where, false)
                             + QStringLiteral("\n\n") + localized(QStringLiteral("packager_how_to_provide"), false);
    QCOMPARE(box.message, expected);
    // Nothing started, and the one box stays the only one.
    QVERIFY(!screen->state().isProcessing());
    QVERIFY(!screen->state().hasRunningWorker());
    for (const FileItem &item : screen->state().files())
        QCOMPARE(item.status, FileStatus::pending);
    QVERIFY(QDir(m_app.output()).isEmpty());
    QCOMPARE(box.shown, 1);
}

void TestPackagerSetting::namedPackagerRunsAndIsRemembered()
{
    // Only the setting can find it: the resource folder has none.
    const QString packager = resourceFolder().value_or(QString()) + QStringLiteral("/mp4encrypt");
    // The packager's path was worked out above, before this override, so it still points into the
    // usual resource folder.
    const ScopedEnvironment resources("KORVANE_RESOURCE_DIR", QFile::encodeName(bareResources()));
    {
        auto window = signedInWindow();
        QVERIFY(window);
        ManualEncryptionScreen *screen = manualScreen(*window);
        QVERIFY(screen);
        auto *field = child<QLineEdit>(screen, "packagerField");
        QVERIFY(field->text().isEmpty());
        // With nothing typed, the field hints at the place that would be used by default, which
        // here is the bare folder.
        QVERIFY2(field->placeholderText().contains(bareResources() + QStringLiteral("/mp4encrypt")),
                 qPrintable(field->placeholderText()));
        field->setFocus();
        QTest::keyClicks(field, packager);
        // Start takes what is typed, without Return.
        click(child<QPushButton>(screen, "startButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!screen->state().isProcessing() && !screen->state().hasRunningWorker(), kWaitMs);
        for (const FileItem &item : screen->state().files())
            QCOMPARE(item.status, FileStatus::completed);
        // Start has to store the path as well as use it, since Return was never pressed.
        QCOMPARE(RememberedSettings::packagerProgram(), packager);
    }
    // Clears the name held by the running process, so the second window can get it only from the
    // remembered settings.
    setNamedPackagerProgram(QString());
    // The next sign-in finds it again, for any account.
    auto window = signedInWindow();
    QVERIFY(window);
    auto *field = child<QLineEdit>(window->mainView()->manualScreen(), "packagerField");
    QCOMPARE(field->text(), packager);
    // Shows that signing in restores more than the field's text: the lookup itself gives the
    // remembered program again.
    QCOMPARE(packagerProgram(QStringLiteral("mp4encrypt")).path, std::optional<QString>(packager));
}

QTEST_MAIN(TestPackagerSetting)
#include "tst_packagersetting.moc"
