#pragma once

// What the watcher tests share: a licence-service double for the whole
// program, a scratch watched and output folder per test, the stand-in's run
// record, a clock the tests move, and helpers for files that are locked,
// still being written or looked at for stability.

#include "AutoEncryptionState.h"
#include "Diagnostics.h"
#include "LicenceServiceDouble.h"
#include "ManualClock.h"
#include "ProcessLog.h"
#include "ProcessLogSeed.h"
#include "tst_auto_support.h"
#include "tst_manual_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::testing {

constexpr int kWaitMs = 60000;

inline QStringList namesAndStatuses(const QList<FileItem> &files)
{
    QStringList out;
    for (const FileItem &item : files)
        out << item.name + u' ' + rawValue(item.status);
    out.sort();
    return out;
}

inline int runCount(const QString &recordFile)
{
    return int(readFile(recordFile).count('\n'));
}

inline bool makeUnreadable(const QString &path)
{
    if (::geteuid() != 0) {
        if (!writeFile(path, "locked"))
            return false;
        return QFile::setPermissions(path, QFileDevice::Permissions());
    }
    // Root opens any plain file; a write-only kernel attribute has a size but
    // refuses to be opened for reading by anyone.
    const char *candidate = "/sys/bus/pci/rescan";
    struct stat st;
    if (::stat(candidate, &st) != 0 || st.st_size == 0 || ::access(candidate, F_OK) != 0)
        return false;
    const int fd = ::open(candidate, O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return QFile::link(candidate, path);
}

// A process that holds `path` open (appending, or reading only) until it is
// let go: a copy that another program is still writing.
class HoldingProcess
{
public:
    enum class Mode { writing, reading };
    HoldingProcess(const QString &path, Mode mode)
    {
        const QString open = mode == Mode::writing ? QStringLiteral("exec 3>>\"$1\"") : QStringLiteral("exec 3<\"$1\"");
        m_process.start(
            QStringLiteral("sh"),
            {QStringLiteral("-c"), open + QStringLiteral(" && echo ready && read line"), QStringLiteral("sh"), path});
    }
    ~HoldingProcess() { letGo(); }
    // True once the file is open in the child.
    bool waitUntilHolding()
    {
        while (!m_process.canReadLine()) {
            if (m_process.state() == QProcess::NotRunning || !m_process.waitForReadyRead(kWaitMs))
                return false;
        }
        return m_process.readLine() == "ready\n";
    }
    // Returns once the child, and with it its open file, is gone.
    bool letGo()
    {
        if (m_process.state() == QProcess::NotRunning)
            return true;
        m_process.closeWriteChannel();
        return m_process.waitForFinished(kWaitMs);
    }

private:
    QProcess m_process;
};

// Whether a read lease can be tried on files below `folder` here; without
// leases the size rule alone decides.
inline bool leasesWorkIn(const QString &folder)
{
    const QString path = folder + QStringLiteral("/lease-check");
    if (!writeFile(path, "x"))
        return false;
    const bool work = probeFile(path).openForWriting == OpenForWriting::no;
    QFile::remove(path);
    return work;
}

// The test classes call setUpTestCase, setUp and tearDown from their
// initTestCase, init and cleanup.
class WatchTestFixture
{
protected:
    void setUpTestCase()
    {
        setDiagnosticsToStandardOutput(false);
        DoubleAccount account;
        account.rights = {{"5", "Standard"}};
        m_user = User{account.email, account.authString, false, account.accountId};
        m_double = std::make_unique<LicenceServiceDouble>(account);
        QString error;
        QVERIFY2(m_double->start(0, &error), qPrintable(error));
        m_double->applyToEnvironment();
    }

    void setUp()
    {
        m_double->clearScripts();
        m_double->clearRequests();
        m_profilesBefore = m_double->createdProfiles().size();
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir().mkpath(watched()));
        QVERIFY(QDir().mkpath(output()));
        m_record = std::make_unique<ScopedEnvironment>("KORVANE_STANDIN_RECORD", QFile::encodeName(record()));
        m_clock = std::make_shared<testing::ManualClock>();
    }

    void tearDown()
    {
        m_record.reset();
        setProgramClock(nullptr);
    }

    // With the SQLite log of the test's folder, or the log at `logAddress`.
    std::unique_ptr<AutoEncryptionState> makeState(const QString &logAddress = QString())
    {
        using namespace std::chrono_literals;
        auto state =
            std::make_unique<AutoEncryptionState>(m_user, openProcessLog(logAddress.isEmpty() ? dbPath() : logAddress));
        state->prepareDatabase();
        state->setWatchDirectory(watched());
        state->setOutputDirectory(output());
        state->setSelectedRight(Right{"5", "Standard"});
        setProgramClock(m_clock);
        // Passes are started by the tests; the schedule is only looked at.
        state->settings().setLookInterval(1h);
        return state;
    }

    // The stability rule as a pass applies it, with the default window.
    FileStabilityTracker makeTracker() const
    {
        setProgramClock(m_clock);
        FileStabilityTracker tracker;
        return tracker;
    }

    void runPass(AutoEncryptionState &state)
    {
        using namespace std::chrono_literals;
        QSignalSpy finished(&state, &AutoEncryptionState::passFinished);
        state.startWatchPass();
        QVERIFY(finished.wait(kWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kWaitMs);
        m_clock->advance(2s);
    }

    QString watched() const { return m_dir->filePath("watched"); }
    QString output() const { return m_dir->filePath("out"); }
    QString dbPath() const { return m_dir->filePath("FileProcessLogDB.db"); }
    QString record() const { return m_dir->filePath("record"); }
    QString file(const QString &relative) const { return watched() + u'/' + relative; }
    qsizetype createdProfileCount() const { return m_double->createdProfiles().size() - m_profilesBefore; }

    std::unique_ptr<LicenceServiceDouble> m_double;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ScopedEnvironment> m_record;
    std::shared_ptr<testing::ManualClock> m_clock;
    User m_user;
    qsizetype m_profilesBefore = 0;
};

} // namespace korvane::testing
