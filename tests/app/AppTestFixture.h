#pragma once

// What the screen and window tests set up alike: the licence-service double
// serving the demo account, and a work folder of each test's own. Each step
// checks with QVERIFY: a failed check ends that step, and Qt Test then counts
// the initTestCase or init it was called from as failed.

#include "tst_app_support.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <initializer_list>
#include <memory>

namespace korvane::testing {

struct AppTestFixture
{
    DoubleAccount account = demoAccount();
    std::unique_ptr<LicenceServiceDouble> service;
    std::unique_ptr<QTemporaryDir> work;

    // From initTestCase: the double started, and the program pointed at it.
    void startService()
    {
        service = startDouble(account);
        QVERIFY(service);
    }

    // From init of a screen test: nothing remembered from an earlier test,
    // and a fresh work folder with `folders` in it.
    void startScreenTest(std::initializer_list<const char *> folders)
    {
        QSettings().clear();
        forgetServiceCalls();
        makeWork(folders);
    }

    void forgetServiceCalls()
    {
        service->clearScripts();
        service->clearRequests();
    }

    void makeWork(std::initializer_list<const char *> folders)
    {
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(work->isValid());
        for (const char *folder : folders)
            QVERIFY(QDir().mkpath(workPath(folder)));
    }

    QString workPath(const char *name) const { return work->filePath(QString::fromLatin1(name)); }
    // The folders the tests pick: a batch's input, the output, the watched one.
    QString input() const { return workPath("clips"); }
    QString output() const { return workPath("out"); }
    QString watched() const { return workPath("watched"); }
};

} // namespace korvane::testing
