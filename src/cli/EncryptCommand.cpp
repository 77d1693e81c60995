#include "Commands.h"

#include <QTextStream>

namespace korvane::cli {

int runEncryptCommand(const QStringList &)
{
    QTextStream(stderr) << "not available yet\n";
    return kExitUsage;
}

} // namespace korvane::cli
