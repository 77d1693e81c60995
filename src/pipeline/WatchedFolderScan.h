#pragma once

#include "FileItem.h"
#include "FolderWalk.h"

#include <QHash>
#include <QList>
#include <QString>

namespace korvane
{

class FileStabilityTracker;
class ProcessLogStore;

// The scan of one watch pass: admits the stable, not yet recorded accepted
// files below the watched sub-folders into the pass's working list.
class WatchedFolderScan
{
public:
    WatchedFolderScan(ProcessLogStore &store, FileStabilityTracker &stability, QList<FileItem> &list);

    // Marks the watched folder itself as being scanned, so that a link back
    // to it is not followed.
    void enterWatchedFolder(const QString &watchFolder);
    // Scans one folder recursively, depth first.
    void scanFolder(const QString &folder);
    void scanFolder(const FolderEntry &folder);

private:
    void admit(const FolderEntry &entry, bool pathIsValid);

    ProcessLogStore &m_store;
    FileStabilityTracker &m_stability;
    QList<FileItem> &m_list;
    QHash<QString, qsizetype> m_indexByPath;
    FolderWalk m_walk;
};

} // namespace korvane
