/*
 * Lists folders recursively: walkListing() and the FolderEntry form of walk() call each other,
 * while m_chain holds the identities of the folders entered or being descended. A sub-folder
 * already on that chain is skipped, which ends link cycles, and other entries go to the visitor as
 * they are met.
 */
#include "FolderWalk.h"

#include "Diagnostics.h"

#include <QFile>

#include <algorithm>

namespace korvane {

FolderWalk::FolderWalk(FileVisitor visitor)
    : m_visitor(std::move(visitor))
{
}

// Nothing pops this identity, and each walk pops the last one on the chain, so call this before a
// walk and not from the visitor.
void FolderWalk::enter(const QByteArray &nativeFolder)
{
    if (const auto identity = nativeFolderIdentity(nativeFolder))
        m_chain.push_back(*identity);
}

void FolderWalk::walk(const QString &folder)
{
    const QByteArray native = QFile::encodeName(folder);
    const auto identity = nativeFolderIdentity(native);
    if (identity)
        m_chain.push_back(*identity);
    walkListing(native, folder, true);
    if (identity)
        m_chain.pop_back();
}

void FolderWalk::walk(const FolderEntry &folder, bool pathIsValidUtf8)
{
    const FolderIdentity identity{folder.device, folder.inode};
    if (std::find(m_chain.begin(), m_chain.end(), identity) != m_chain.end()) {
        writeDiagnostic(QStringLiteral("Not scanning folder again (it leads back to a folder being scanned): ")
                        + folder.path);
        return;
    }
    // Popped again after the descent, so a folder reached through two siblings is walked twice;
    // only one met inside itself is refused.
    m_chain.push_back(identity);
    walkListing(folder.nativePath, folder.path, pathIsValidUtf8);
    m_chain.pop_back();
}

void FolderWalk::walkListing(const QByteArray &nativeFolder, const QString &folderText, bool pathIsValidUtf8)
{
    const FolderListing listing = listNativeFolder(nativeFolder, folderText);
    if (!listing.ok) {
        writeDiagnostic(QStringLiteral("Scanning directory failed: ") + listing.errorDescription);
        return;
    }
    for (const FolderEntry &entry : listing.entries) {
        // One undecodable folder name marks everything below it as invalid too.
        const bool entryIsValid = pathIsValidUtf8 && entry.nameIsValidUtf8;
        if (entry.isFolder)
            walk(entry, entryIsValid);
        else
            m_visitor(entry, entryIsValid);
    }
}

QList<FolderEntry> watchedSubFolders(const FolderListing &listing)
{
    QList<FolderEntry> folders;
    for (const FolderEntry &entry : listing.entries) {
        if (entry.isFolder)
            folders.append(entry);
    }
    return folders;
}

} // namespace korvane
