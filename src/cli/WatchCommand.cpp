#include "Commands.h"

#include <QTextStream>

namespace korvane::cli {

int runWatchCommand(const QStringList &)
{
    QTextStream(stderr) << "not available yet\n";
    return kExitUsage;
}

} // namespace korvane::cli
