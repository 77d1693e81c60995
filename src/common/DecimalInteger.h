#pragma once

#include <QStringView>

#include <optional>

namespace korvane {

// Reads a decimal integer: an optional '+' or '-' followed by one or more
// ASCII digits and nothing else, within the signed 64-bit range. No white
// space is accepted anywhere.
std::optional<qint64> readDecimalInteger(QStringView text);

} // namespace korvane
