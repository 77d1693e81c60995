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

// Checks the folders a command reads (`source`, called `sourceRole`, "input"
// or "watched") and writes to (`output`): both must exist, and the output
// folder must lie outside the source, for the reason `whyOutside`. Says
// what is wrong on standard error and gives the exit status; nothing when
// both are usable.
std::optional<int> checkFolderPair(const QString &source, const char *sourceRole, const QString &output,
                                   const char *whyOutside);
// What a second interrupt prints before the command leaves without waiting
// for its `jobs` running packagers.
const char *interruptedAgainLine(int jobs);

} // namespace korvane::cli
