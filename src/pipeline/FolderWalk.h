#pragma once

#include "FolderListing.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

namespace korvane {

// The recursive listing both modes scan with: depth first, in listing order,
// entering every sub-folder except one that leads back to a folder on the
// current descent (a link cycle), which gets one diagnostic. Every entry that
// is not a folder goes to the visitor, with whether its whole path decoded
// as valid UTF-8.
class FolderWalk
{
public:
    using FileVisitor = std::function<void(const FolderEntry &file, bool pathIsValidUtf8)>;

    explicit FolderWalk(FileVisitor visitor);

    // Puts a folder on the descent for the walk's life (the watched folder,
    // so that a link back to it is not followed).
    void enter(const QByteArray &nativeFolder);
    // Walks below a folder named by its path.
    void walk(const QString &folder);
    // Walks below a folder met in a listing, unless it is on the descent.
    void walk(const FolderEntry &folder, bool pathIsValidUtf8);

private:
    void walkListing(const QByteArray &nativeFolder, const QString &folderText, bool pathIsValidUtf8);

    FileVisitor m_visitor;
    std::vector<FolderIdentity> m_chain;
};

// The entries of the watched folder that are products: its sub-folders.
QList<FolderEntry> watchedSubFolders(const FolderListing &listing);

} // namespace korvane
