#include "ByteCountFormat.h"

#include <cmath>

namespace korvane {

QString formatByteCount(qint64 bytes)
{
    if (bytes <= 0)
        return QStringLiteral("0 KB");
    const double value = double(bytes);
    // The unit is chosen after rounding, so that 999,999 bytes reads 1.0 MB
    // and not 1000 KB.
    const double kb = std::round(value / 1e3);
    if (kb < 1000.0)
        return QStringLiteral("%1 KB").arg(qMax(kb, 1.0), 0, 'f', 0);
    const double mb = std::round(value / 1e5) / 10.0;
    if (mb < 1000.0)
        return QStringLiteral("%1 MB").arg(mb, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(value / 1e9, 0, 'f', 2);
}

} // namespace korvane
