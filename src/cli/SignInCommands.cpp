#include "Commands.h"

#include <QTextStream>

namespace korvane::cli {

int runSignInCommand(const QStringList &)
{
    QTextStream(stderr) << "not available yet\n";
    return kExitUsage;
}

int runProfilesCommand(const QStringList &)
{
    QTextStream(stderr) << "not available yet\n";
    return kExitUsage;
}

int runRightsCommand(const QStringList &)
{
    QTextStream(stderr) << "not available yet\n";
    return kExitUsage;
}

} // namespace korvane::cli
