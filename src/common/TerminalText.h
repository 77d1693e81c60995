#pragma once

#include <QString>

namespace korvane {

// Text that came from outside (file names, service replies, packager output)
// as it may be written to a terminal: every control character but tab and
// line feed is shown as \xNN, so that no escape sequence in it reaches the
// terminal. Text without such characters comes back unchanged.
QString withControlCharactersShown(const QString &text);

} // namespace korvane
