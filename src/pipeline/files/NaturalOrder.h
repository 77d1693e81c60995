#pragma once

#include <QString>
#include <QStringView>

namespace korvane {

// The order a person expects of file names: runs of digits compare by their
// value (file2 before file10), letters without regard to case; names equal
// in that sense fall back to their exact text, so that the order is total.
// Negative, zero or positive as `a` comes before, with or after `b`.
int naturalCompare(QStringView a, QStringView b);

// Paths compared folder by folder in the natural order: a folder's files and
// sub-folders stay together, each level sorted by name.
bool naturalPathLess(QStringView a, QStringView b);

} // namespace korvane
