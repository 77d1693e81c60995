#pragma once

#include "FaultMatrixFixture.h"

#include <QString>

namespace korvane::testing {

inline constexpr int kWaitMs = 120000;
// Easy to look for in files, outputs and process memory, in any encoding.
inline const QString kSecret = QStringLiteral("Zx-Secret-Auth-3141592653");

// What the security programs start from: the fault matrix's fixture with an
// account whose authentication string is kSecret, and the rows' folders one
// level below the temporary folder. A program derives from it after QObject.
class SecurityFixture : public FaultMatrixFixture
{
protected:
    // One level below the temporary folder, so that a path that climbs out
    // of the output folder still ends inside it, where the test looks.
    SecurityFixture()
        : FaultMatrixFixture(QStringLiteral("work"))
    {
    }

    // From initTestCase.
    void startSecurityService()
    {
        m_account.authString = kSecret;
        m_account.profiles = {{"7", "Basic"}};
        m_account.rights = {{"5", "Standard"}};
        startService();
    }

    // From init; cleanup calls endRow.
    void startSecurityRow()
    {
        startRow();
        // The rows look at every file that appears below the row's folder: the
        // stand-in keeps no record of its runs there.
        m_record.reset();
    }
};

} // namespace korvane::testing
