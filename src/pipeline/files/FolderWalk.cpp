/*
 * Walks a folder tree depth first, recognising folders by device and inode instead of by path.
 * Both public walks end in walkListing, which lists one folder, sends sub-folders back through
 * walkEntry and hands regular files to the visitor. m_chain holds the current descent, while
 * m_entered is not cleared between walks, so a second walk on the same object skips what an
 * earlier one covered. Confinement and reservations must be set before the walk they should
 * affect.
 */
#include "FolderWalk.h"

#include "Diagnostics.h"

#include <QFile>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace korvane {

namespace {

std::optional<QByteArray> canonicalNative(const QByteArray &path)
{
    char *resolved = ::realpath(path.constData(), nullptr);
    if (!resolved)
        return std::nullopt;
    QByteArray canonical(resolved);
    // realpath allocated this buffer; the QByteArray holds its own copy by now.
    std::free(resolved);
    return canonical;
}

} // namespace

FolderWalk::FolderWalk(FileVisitor visitor)
    : m_visitor(std::move(visitor))
{
}

void FolderWalk::confineTo(const QString &root, OutsideVisitor outside)
{
    m_root = canonicalNative(QFile::encodeName(root)).value_or(QFile::encodeName(root));
    m_outside = std::move(outside);
}

bool FolderWalk::leadsOutside(const FolderEntry &entry) const
{
    if (!m_root || !entry.isLink)
        return false;
    // Entries that are not links stay inside: every link on the way in was
    // looked at already.
    const std::optional<QByteArray> target = canonicalNative(entry.nativePath);
    // A target that cannot be resolved counts as outside, since nothing shows that it lies within
    // the root.
    if (!target)
        return true;
    // The added slash keeps siblings apart: with root /data/in, /data/in/x is inside but
    // /data/in2/x is not. Root "/" needs its own test, because "//" begins no canonical path.
    return *target != *m_root && !target->startsWith(*m_root + '/') && *m_root != "/";
}

void FolderWalk::enter(const QByteArray &nativeFolder)
{
    if (const auto identity = nativeFolderIdentity(nativeFolder)) {
        // Nothing pops this entry, and a later walk(QString) of the same folder returns at once.
        m_chain.push_back(*identity);
        m_entered.insert(*identity);
    }
}

void FolderWalk::reserve(const FolderEntry &folder)
{
    m_reserved.insert(FolderIdentity{folder.device, folder.inode});
}

void FolderWalk::walk(const QString &folder)
{
    const QByteArray native = QFile::encodeName(folder);
    const auto identity = nativeFolderIdentity(native);
    if (identity) {
        if (m_entered.contains(*identity))
            return;
        m_chain.push_back(*identity);
        m_entered.insert(*identity);
    }
    // Runs even without an identity, so that a folder that cannot be listed still gets its
    // diagnostic.
    walkListing(native, folder, true);
    if (identity)
        m_chain.pop_back();
}

void FolderWalk::walk(const FolderEntry &folder, bool pathIsValidUtf8)
{
    walkEntry(folder, pathIsValidUtf8, false);
}

void FolderWalk::walkEntry(const FolderEntry &folder, bool pathIsValidUtf8, bool fromListing)
{
    const FolderIdentity identity{folder.device, folder.inode};
    // Has to come before the m_entered test: folders on the chain are in that set too, and the
    // cycle would go unreported.
    if (std::find(m_chain.begin(), m_chain.end(), identity) != m_chain.end()) {
        writeDiagnostic(QStringLiteral("Not scanning folder again (it leads back to a folder being scanned): ")
                        + folder.path);
        return;
    }
    // Reached again through another link (k levels of two links would
    // otherwise cost 2^k listings), or one that is walked from its own entry.
    if (m_entered.contains(identity) || (fromListing && m_reserved.contains(identity)))
        return;
    m_entered.insert(identity);
    m_chain.push_back(identity);
    walkListing(folder.nativePath, folder.path, pathIsValidUtf8);
    m_chain.pop_back();
}

void FolderWalk::walkListing(const QByteArray &nativeFolder, const QString &folderText, bool pathIsValidUtf8)
{
    if (m_folderVisitor)
        m_folderVisitor(nativeFolder);
    const FolderListing listing = listNativeFolder(nativeFolder, folderText);
    if (!listing.ok) {
        writeDiagnostic(QStringLiteral("Scanning directory failed: ") + listing.errorDescription);
        return;
    }
    for (const FolderEntry &entry : listing.entries) {
        // Tested ahead of confinement, so a dangling link is dropped without a call to m_outside.
        if (!entry.isFolder && !entry.isRegularFile)
            continue;
        if (leadsOutside(entry)) {
            if (m_outside)
                m_outside(entry);
            continue;
        }
        // One undecodable folder name marks everything below it as invalid.
        const bool entryIsValid = pathIsValidUtf8 && entry.nameIsValidUtf8;
        if (entry.isFolder)
            walkEntry(entry, entryIsValid, true);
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
