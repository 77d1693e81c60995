#pragma once

#include <QString>

namespace korvane {

// A file size for the tables, in KB, MB or GB with decimal multiples
// (1 KB = 1000 bytes): never plain bytes and nothing above GB. A non-empty
// file below 1 KB reads "1 KB" rather than "0 KB".
QString formatByteCount(qint64 bytes);

} // namespace korvane
