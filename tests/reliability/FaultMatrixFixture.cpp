/*
 * Gives the rows of a test their own folders, current directory and hand-moved clock, around one
 * licence double shared by them. startService comes first; startRow then makes the folders and the
 * clock that aimAtRow hands to the watch state, runPass drives the passes, and endRow puts the
 * current directory back.
 */
#include "FaultMatrixFixture.h"

#include "AutoEncryptionState.h"

#include <QSignalSpy>

using namespace std::chrono_literals;

namespace korvane::testing {

void FaultMatrixFixture::startService()
{
    setDiagnosticsToStandardOutput(false);
    m_user = User{m_account.email, m_account.authString, false, m_account.accountId};
    m_double = std::make_unique<LicenceServiceDouble>(m_account);
    QString error;
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    m_double->applyToEnvironment();
}

void FaultMatrixFixture::startRow()
{
    m_double->clearScripts();
    m_double->clearRequests();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    for (const QString &folder : {watched(), output(), home()})
        QVERIFY(QDir().mkpath(folder));
    m_previousCurrent = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work()));
    m_record = std::make_unique<ScopedEnvironment>("KORVANE_STANDIN_RECORD", QFile::encodeName(record()));
    m_clock = std::make_shared<ManualClock>();
}

void FaultMatrixFixture::endRow()
{
    m_record.reset();
    setProgramClock(nullptr);
    if (!m_previousCurrent.isEmpty())
        QDir::setCurrent(m_previousCurrent);
}

void FaultMatrixFixture::runPass(AutoEncryptionState &state)
{
    // The spy is set up before the pass starts, so a signal sent straight away isn't missed.
    QSignalSpy finished(&state, &AutoEncryptionState::passFinished);
    state.startWatchPass();
    QVERIFY(finished.wait(kPassWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kPassWaitMs);
    // The clock moves once no worker is running, so time stands still within a pass.
    m_clock->advance(2s);
}

void FaultMatrixFixture::aimAtRow(AutoEncryptionState &state)
{
    state.setWatchDirectory(watched());
    state.setOutputDirectory(output());
    setProgramClock(m_clock);
    state.settings().setLookInterval(std::chrono::hours(1));
}

} // namespace korvane::testing
