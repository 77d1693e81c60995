#pragma once

// A test of the whole window: besides what the screen tests have, HOME (where
// the automatic screen keeps its processing log) is a folder of this
// program's own, the settings are kept under the program's own name, and
// each test signs in with nothing saved.

#include "AppTestFixture.h"
#include "AutoEncryptionScreen.h"
#include "AutoEncryptionState.h"
#include "MainView.h"
#include "MainWindow.h"
#include "SavedSignInStore.h"
#include "WindowDelegate.h"

#include <QCoreApplication>
#include <QFile>
#include <QTabWidget>

#include <chrono>

namespace korvane::testing {

struct MainWindowFixture : AppTestFixture
{
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<ScopedEnvironment> homeVariable;

    // From initTestCase, before startService().
    void useHomeOfItsOwn(const QString &applicationName)
    {
        home = std::make_unique<QTemporaryDir>();
        QVERIFY(home->isValid());
        homeVariable = std::make_unique<ScopedEnvironment>("HOME", QFile::encodeName(home->path()));
        QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
        QCoreApplication::setApplicationName(applicationName);
    }

    // From init.
    void startWindowTest(std::initializer_list<const char *> folders)
    {
        QSettings().clear();
        SavedSignInStore().forget();
        forgetServiceCalls();
        makeWork(folders);
    }

    // In a signed-in window: `files` new files to watch, and the automatic
    // tab shown with its guard in place, looking every 50 ms and taking a
    // file as stable at once.
    void showAutoTab(MainWindow &window, int files)
    {
        using namespace std::chrono_literals;
        for (int i = 0; i < files; ++i)
            writeFile(watched() + QStringLiteral("/course/%1.mp4").arg(i), "video");
        window.mainView()->tabs()->setCurrentIndex(1);
        AutoEncryptionScreen *screen = window.mainView()->autoScreen();
        QTRY_VERIFY(window.guardedWindow().delegate()
                    && window.guardedWindow().delegate()->taskType() == TaskType::autoScanning);
        screen->state().settings().setLookInterval(50ms);
        screen->state().setStabilityWindow(0ms);
    }
};

} // namespace korvane::testing
