#pragma once

#include <QString>

namespace korvane::cli {

// A folder given on the command line as a clean absolute path.
QString absoluteFolder(const QString &path);
// A message from outside on one line of a progress report, with its control
// characters shown (withControlCharactersShown).
QString oneLine(QString text);

} // namespace korvane::cli
