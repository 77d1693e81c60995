/*
 * Feeds one watch pass. The paths already recorded below a folder are read first, then the walk
 * hands over its files, and those that pass the record, name and stability checks become pending
 * items in the caller's list. That list is held by reference next to an index of positions, so
 * nothing else may remove or reorder its items during the scan.
 */
#include "WatchedFolderScan.h"

#include "Diagnostics.h"
#include "FileNaming.h"
#include "FileStabilityTracker.h"
#include "ProcessLog.h"

#include <QFile>

namespace korvane {

WatchedFolderScan::WatchedFolderScan(ProcessLogSession &log, FileStabilityTracker &stability, QList<FileItem> &list)
    : m_log(log)
    , m_stability(stability)
    , m_list(list)
    , m_walk([this](const FolderEntry &file, bool pathIsValid) {
        if (hasAcceptedExtension(file.name))
            admit(file, pathIsValid);
    })
{
    m_indexByPath.reserve(list.size());
    for (qsizetype i = 0; i < list.size(); ++i) {
        // The first item wins when a path occurs twice: for a, b, a the index keeps a at 0.
        if (!m_indexByPath.contains(list.at(i).inputPath))
            m_indexByPath.insert(list.at(i).inputPath, i);
    }
}

void WatchedFolderScan::enterWatchedFolder(const QString &watchFolder)
{
    m_walk.enter(QFile::encodeName(watchFolder));
}

void WatchedFolderScan::scanFolder(const QString &folder)
{
    // Must come before the walk, because admit() consults this set while the walk runs.
    readRecorded(folder);
    m_walk.walk(folder);
}

void WatchedFolderScan::scanFolder(const FolderEntry &folder)
{
    readRecorded(folder.path);
    m_walk.walk(folder, folder.nameIsValidUtf8);
}

void WatchedFolderScan::readRecorded(const QString &folder)
{
    // A log that cannot answer counts as one without records.
    m_recorded = m_log.recordedFilesBelow(folder).value_or(QSet<QString>());
}

void WatchedFolderScan::admit(const FolderEntry &entry, bool pathIsValid)
{
    if (m_recorded.contains(entry.path))
        return;
    if (!pathIsValid) {
        // Its decoded path names no file on disk, and the packager could not
        // be given the bytes that do.
        writeDiagnostic(QStringLiteral("Checking file stability failed: ") + kUndecodableNameMessage
                        + QStringLiteral(": ") + entry.path);
        return;
    }
    if (!lookForStability(m_stability, entry.path))
        return;

    const auto found = m_indexByPath.constFind(entry.path);
    if (found != m_indexByPath.cend()) {
        FileItem &item = m_list[*found];
        // A completed item stays completed. A listed item in another state is queued again in
        // place, keeping its id.
        if (item.status != FileStatus::completed)
            item.status = FileStatus::pending;
        return;
    }
    FileItem item;
    item.name = entry.name;
    item.inputPath = entry.path;
    item.size = entry.size.value_or(0);
    item.status = FileStatus::pending;
    // The size before the append is the new item's position: with 3 items it is 3.
    m_indexByPath.insert(item.inputPath, m_list.size());
    m_list.append(std::move(item));
}

} // namespace korvane
