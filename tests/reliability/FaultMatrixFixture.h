#pragma once

#include "LicenceServiceDouble.h"
#include "User.h"
#include "tst_reliability_support.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace korvane {
class AutoEncryptionState;
}

namespace korvane::testing {

// What every suite of the fault matrix and the security checks starts from:
// the licence-service double with one account, a fresh folder per row with
// the watched, output and home folders in it, the stand-in packager keeping
// a record of its runs there, and a stability clock moved by hand. A suite
// derives from it after QObject and calls its steps from its own slots.
class FaultMatrixFixture
{
protected:
    // `below`: the rows' folders go one level down the temporary folder.
    explicit FaultMatrixFixture(QString below = {})
        : m_below(std::move(below))
    {
    }

    // From initTestCase, after m_account is set: starts the double for it.
    void startService();
    // From init: the row's folders, the stand-in's record and the clock; the
    // current folder is the row's, where a name run as a command would leave
    // its mark.
    void startRow();
    // From cleanup: the current folder and the stand-in's record as before.
    void endRow();

    // One watch pass, waited for to its end, and the clock 2 s on.
    void runPass(AutoEncryptionState &state);
    // Points a watch state at the row's folders and the hand-driven clock;
    // its passes then run only when runPass asks.
    void aimAtRow(AutoEncryptionState &state);

    QString work() const { return m_below.isEmpty() ? m_dir->path() : m_dir->filePath(m_below); }
    QString watched() const { return work() + QStringLiteral("/watched"); }
    QString output() const { return work() + QStringLiteral("/out"); }
    QString home() const { return work() + QStringLiteral("/home"); }
    QString dbPath() const { return work() + QStringLiteral("/FileProcessLogDB.db"); }
    QString record() const { return work() + QStringLiteral("/record"); }
    // What the row writes into a file to be encrypted, `relative` to the
    // watched folder.
    static QByteArray contentOf(const QString &relative) { return "content of " + relative.toUtf8(); }

    static constexpr int kPassWaitMs = 180000;

    std::unique_ptr<LicenceServiceDouble> m_double;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ScopedEnvironment> m_record;
    std::shared_ptr<ManualClock> m_clock;
    DoubleAccount m_account;
    User m_user;

private:
    QString m_below;
    QString m_previousCurrent;
};

} // namespace korvane::testing
