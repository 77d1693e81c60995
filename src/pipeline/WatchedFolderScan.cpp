#include "WatchedFolderScan.h"

#include "Diagnostics.h"
#include "FileNaming.h"
#include "FileStabilityTracker.h"
#include "ProcessLogStore.h"

#include <QFile>

#include <algorithm>

namespace korvane {

WatchedFolderScan::WatchedFolderScan(ProcessLogStore &store, FileStabilityTracker &stability, QList<FileItem> &list)
    : m_store(store)
    , m_stability(stability)
    , m_list(list)
{
    m_indexByPath.reserve(list.size());
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (!m_indexByPath.contains(list.at(i).inputPath))
            m_indexByPath.insert(list.at(i).inputPath, i);
    }
}

void WatchedFolderScan::enterWatchedFolder(const QString &watchFolder)
{
    if (const auto identity = folderIdentity(watchFolder))
        m_chain.push_back(*identity);
}

void WatchedFolderScan::scanFolder(const QString &folder)
{
    const auto identity = folderIdentity(folder);
    if (identity)
        m_chain.push_back(*identity);
    scanListing(QFile::encodeName(folder), folder, true);
    if (identity)
        m_chain.pop_back();
}

void WatchedFolderScan::scanFolder(const FolderEntry &folder)
{
    descend(folder, folder.nameIsValidUtf8);
}

void WatchedFolderScan::descend(const FolderEntry &folder, bool pathIsValid)
{
    const FolderIdentity identity{folder.device, folder.inode};
    if (std::find(m_chain.begin(), m_chain.end(), identity) != m_chain.end()) {
        writeDiagnostic(QStringLiteral("Not scanning folder again (it leads back to a folder being scanned): ")
                        + folder.path);
        return;
    }
    m_chain.push_back(identity);
    scanListing(folder.nativePath, folder.path, pathIsValid);
    m_chain.pop_back();
}

void WatchedFolderScan::scanListing(const QByteArray &nativeFolder, const QString &folderText, bool pathIsValid)
{
    const FolderListing listing = listNativeFolder(nativeFolder, folderText);
    if (!listing.ok) {
        writeDiagnostic(QStringLiteral("Scanning directory failed: ") + listing.errorDescription);
        return;
    }
    for (const FolderEntry &entry : listing.entries) {
        const bool entryIsValid = pathIsValid && entry.nameIsValidUtf8;
        if (entry.isFolder) {
            descend(entry, entryIsValid);
            continue;
        }
        if (!hasAcceptedExtension(entry.name))
            continue;
        admit(entry, entryIsValid);
    }
}

void WatchedFolderScan::admit(const FolderEntry &entry, bool pathIsValid)
{
    if (m_store.isFileProcessed(entry.path))
        return;
    if (!pathIsValid) {
        // Its decoded path names no file on disk, and the packager could not
        // be given the bytes that do.
        writeDiagnostic(QStringLiteral("Checking file stability failed: ") + kUndecodableNameMessage
                        + QStringLiteral(": ") + entry.path);
        return;
    }
    if (!m_stability.isFileStable(entry.path))
        return;

    const auto found = m_indexByPath.constFind(entry.path);
    if (found != m_indexByPath.cend()) {
        FileItem &item = m_list[*found];
        if (item.status != FileStatus::completed)
            item.status = FileStatus::pending;
        return;
    }
    FileItem item;
    item.name = entry.name;
    item.inputPath = entry.path;
    item.size = entry.size.value_or(0);
    item.status = FileStatus::pending;
    m_indexByPath.insert(item.inputPath, m_list.size());
    m_list.append(std::move(item));
}

} // namespace korvane
