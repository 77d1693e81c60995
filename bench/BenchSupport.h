/*
 * Header-only helpers: one stdout text stream shared by every caller, a median over the collected
 * round times, and a writer for small files.
 */
#pragma once

// What every benchmark prints with and measures by.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTextStream>

#include <algorithm>
#include <vector>

namespace korvane::bench {

inline QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Needs at least one value. {3, 1, 2} gives 2; {4, 1, 2, 3} gives 2.5.
inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline bool makeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace korvane::bench
