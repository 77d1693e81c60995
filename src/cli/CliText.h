#pragma once

#include <QString>

namespace korvane::cli {

// A folder given on the command line as a clean absolute path.
QString absoluteFolder(const QString &path);
// A message on one line of a progress report.
QString oneLine(QString text);

} // namespace korvane::cli
