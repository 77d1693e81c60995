#pragma once

#include "FileItem.h"

#include <QList>
#include <QString>

namespace korvane {

// Appends one pending FileItem per accepted file below `folder`, depth first,
// each folder's entries in natural order (naturalPathLess). A folder already on the current descent chain (a link
// cycle) is not entered again.
void scanDirectory(const QString &folder, QList<FileItem> &list);

} // namespace korvane
