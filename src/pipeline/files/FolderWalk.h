#pragma once

#include "FolderListing.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace korvane {

inline size_t qHash(const FolderIdentity &identity, size_t seed = 0)
{
    return qHashMulti(seed, identity.device, identity.inode);
}

// The recursive listing both modes scan with: depth first, in listing order.
// Each folder is entered once per walk, however many links lead to it; one
// that leads back to a folder on the current descent (a link cycle) gets one
// diagnostic. Only regular files (after following links) go to the visitor,
// with whether their whole path decoded as valid UTF-8: a FIFO, socket,
// device or dangling link is never handed on.
class FolderWalk
{
public:
    using FileVisitor = std::function<void(const FolderEntry &file, bool pathIsValidUtf8)>;
    using OutsideVisitor = std::function<void(const FolderEntry &link)>;
    using FolderVisitor = std::function<void(const QByteArray &nativeFolder)>;

    explicit FolderWalk(FileVisitor visitor);

    // Leaves out every link whose target lies outside `root` (by canonical
    // paths), telling `outside` about each; for a folder that others can
    // write to.
    void confineTo(const QString &root, OutsideVisitor outside);
    // Told of each folder the walk enters, before it is listed (the watcher
    // watches it for changes, so that none slips in between).
    void setFolderVisitor(FolderVisitor visitor) { m_folderVisitor = std::move(visitor); }
    // Whether the walk would leave `entry` out for leading outside its root.
    bool leadsOutside(const FolderEntry &entry) const;

    // Puts a folder on the descent for the walk's life (the watched folder,
    // so that a link back to it is not followed).
    void enter(const QByteArray &nativeFolder);
    // Keeps links from entering `folder`: it is walked from its own entry
    // (a watched sub-folder, whose files belong to its own product).
    void reserve(const FolderEntry &folder);
    // Walks below a folder named by its path.
    void walk(const QString &folder);
    // Walks below a folder met in a listing, unless it is on the descent or
    // was walked already.
    void walk(const FolderEntry &folder, bool pathIsValidUtf8);

private:
    void walkListing(const QByteArray &nativeFolder, const QString &folderText, bool pathIsValidUtf8);
    void walkEntry(const FolderEntry &folder, bool pathIsValidUtf8, bool fromListing);

    FileVisitor m_visitor;
    OutsideVisitor m_outside;
    FolderVisitor m_folderVisitor;
    std::optional<QByteArray> m_root; // canonical, when confined
    std::vector<FolderIdentity> m_chain;
    QSet<FolderIdentity> m_entered;
    QSet<FolderIdentity> m_reserved;
};

// The entries of the watched folder that are products: its sub-folders.
QList<FolderEntry> watchedSubFolders(const FolderListing &listing);

} // namespace korvane
