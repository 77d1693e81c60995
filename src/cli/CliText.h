#pragma once

#include <QString>

#include <optional>

namespace korvane::cli {

// A path given on the command line as a clean absolute path, against the
// current folder (links are not resolved, as the watch pass records paths).
QString absolutePath(const QString &path);
// A message from outside on one line of a progress report, with its control
// characters shown (withControlCharactersShown).
QString oneLine(QString text);
// The line that says the processing log at `location` cannot be used, and why.
QString logUnusableLine(const QString &location, const QString &problem);
// An option's whole number from `least` to `most`, written in digits only
// (no sign, no space); nothing for any other text.
std::optional<qint64> wholeNumberIn(const QString &text, qint64 least, qint64 most);

} // namespace korvane::cli
