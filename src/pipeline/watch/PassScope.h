#pragma once

#include <QSet>
#include <QString>

namespace korvane {

// What one watch pass looks at: the whole watched folder, or only some of
// its sub-folders (the products), where the file system's events tell what
// may have changed.
struct PassScope
{
    bool whole = true;
    // When not whole: the product folders to scan again, by path.
    QSet<QString> productFolders;
    // Some of them were named by events since the last look: their new
    // files wait for their stable time, and a look comes again once it is over.
    bool namedByEvents = false;

    bool includes(const QString &productFolder) const { return whole || productFolders.contains(productFolder); }
    // Nothing may have changed: the pass needs neither the folder nor the log.
    bool isIdle() const { return !whole && productFolders.isEmpty(); }
};

} // namespace korvane
