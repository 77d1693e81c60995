/*
 * Finds the files in product folders that are ready to encrypt and enters them as pending rows in
 * the caller's list, which it changes in place. The caller enters the watched folder, asks for its
 * product folders and then scans them one at a time. For each, the log's records are read first,
 * then the walk hands files with an accepted extension to admit, which passes over recorded, held
 * back and still changing ones. Folders to look at again and the times of later tries are
 * collected on the way.
 */
#include "WatchedFolderScan.h"

#include "Diagnostics.h"
#include "FailureBackoff.h"
#include "FileNaming.h"
#include "FileStabilityTracker.h"
#include "FolderEvents.h"
#include "ProcessLog.h"
#include "WatchMemory.h"

#include <QFile>

namespace korvane {

WatchedFolderScan::WatchedFolderScan(ProcessLogSession &log, FileStabilityTracker &stability, WatchMemory &memory,
                                     QList<FileItem> &list)
    : m_log(log)
    , m_stability(stability)
    , m_memory(memory)
    , m_list(list)
    , m_walk([this](const FolderEntry &file, bool pathIsValid) {
        if (hasAcceptedExtension(file.name))
            admit(file, pathIsValid);
    })
{
    m_indexByPath.reserve(list.size());
    for (qsizetype i = 0; i < list.size(); ++i) {
        // The first row of a path wins: if rows 2 and 5 share one, the index keeps 2. Positions
        // stay right only while no row is removed from the list during the scan.
        if (!m_indexByPath.contains(list.at(i).inputPath))
            m_indexByPath.insert(list.at(i).inputPath, i);
    }
}

void WatchedFolderScan::enterWatchedFolder(const QString &watchFolder)
{
    m_walk.confineTo(watchFolder, [this](const FolderEntry &link) { reportOutside(link); });
    m_walk.enter(QFile::encodeName(watchFolder));
}

QList<FolderEntry> WatchedFolderScan::productFolders(const FolderListing &listing)
{
    QList<FolderEntry> products;
    for (const FolderEntry &folder : watchedSubFolders(listing)) {
        if (m_walk.leadsOutside(folder)) {
            reportOutside(folder);
            continue;
        }
        m_walk.reserve(folder);
        products.append(folder);
    }
    return products;
}

void WatchedFolderScan::reportOutside(const FolderEntry &link)
{
    // The set lives in the watch memory, not in this scan, so a link already told of stays quiet
    // in later scans that share the memory.
    if (m_memory.reportedOutsideLinks.contains(link.path))
        return;
    m_memory.reportedOutsideLinks.insert(link.path);
    writeDiagnostic(QStringLiteral("Not following link that leads outside the watched folder: ") + link.path);
}

void WatchedFolderScan::watchFoldersWith(FolderEvents *events)
{
    m_events = events;
    if (!events) {
        m_walk.setFolderVisitor(nullptr);
        return;
    }
    // m_product is read when a folder is visited, not now, so one visitor serves each product
    // folder in turn.
    m_walk.setFolderVisitor([this](const QByteArray &nativeFolder) { m_events->watchFolder(nativeFolder, m_product); });
}

void WatchedFolderScan::scanFolder(const FolderEntry &folder)
{
    // Set before the walk, as both the folder visitor and admit name the current product folder by
    // it.
    m_product = folder.path;
    // Without the folder's records nothing in it can be told new from done.
    if (!readRecorded(folder.path)) {
        writeDiagnostic(QStringLiteral("Reading the processing log failed; not scanning: ") + folder.path);
        m_waiting.insert(folder.path);
        return;
    }
    m_walk.walk(folder, folder.nameIsValidUtf8);
}

bool WatchedFolderScan::readRecorded(const QString &folder)
{
    std::optional<QSet<QString>> recorded = m_log.recordedFilesBelow(folder);
    if (!recorded)
        return false;
    // Replaces the previous folder's records, so the set answers only for the folder being
    // scanned.
    m_recorded = std::move(*recorded);
    return true;
}

void WatchedFolderScan::admit(const FolderEntry &entry, bool pathIsValid)
{
    // A file kept in memory is encrypted already and only lacks its record; admitting it would
    // encrypt it twice.
    if (m_recorded.contains(entry.path) || m_memory.unrecordedFiles.contains(entry.path))
        return;
    if (!pathIsValid) {
        // Its decoded path names no file on disk, and the packager could not
        // be given the bytes that do.
        writeDiagnostic(QStringLiteral("Checking file stability failed: ") + kUndecodableNameMessage
                        + QStringLiteral(": ") + entry.path);
        return;
    }
    const StabilityProbe probe = probeFile(entry.path);
    // A held back file doesn't make its folder wait: its next try is kept in m_heldBack instead.
    if (holdsBack(entry.path, probe))
        return;
    if (!lookForStability(m_stability, entry.path, probe)) {
        m_waiting.insert(m_product);
        return;
    }

    const auto found = m_indexByPath.constFind(entry.path);
    if (found != m_indexByPath.cend()) {
        FileItem &item = m_list[*found];
        // A completed row stays as it is even when the log has no record of the file; any other
        // row is queued again, without its old retry time.
        if (item.status != FileStatus::completed) {
            item.status = FileStatus::pending;
            item.nextTryAt.reset();
        }
        return;
    }
    FileItem item;
    item.name = entry.name;
    item.inputPath = entry.path;
    item.size = entry.size.value_or(0);
    item.status = FileStatus::pending;
    // Taken before the append, the list's size is the new row's position: with 3 rows in the list,
    // the new one gets 3.
    m_indexByPath.insert(item.inputPath, m_list.size());
    m_list.append(std::move(item));
}

// A file that failed again and again unchanged waits for its next try; its
// row, when the list has one, says until when.
bool WatchedFolderScan::holdsBack(const QString &path, const StabilityProbe &probe)
{
    const std::optional<QDateTime> until = FailingFiles(m_log, m_memory).heldBackUntil(path, probe);
    if (!until)
        return false;
    m_heldBack.insert(path, *until);
    if (const auto found = m_indexByPath.constFind(path); found != m_indexByPath.cend())
        m_list[*found].nextTryAt = until;
    return true;
}

} // namespace korvane
