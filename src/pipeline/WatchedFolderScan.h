#pragma once

#include "FileItem.h"
#include "FolderWalk.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

namespace korvane {

class FileStabilityTracker;
class ProcessLogSession;

// The scan of one watch pass: admits the stable, not yet recorded accepted
// files below the watched sub-folders into the pass's working list. The log
// is asked once per scanned folder for the paths it holds below it.
class WatchedFolderScan
{
public:
    WatchedFolderScan(ProcessLogSession &log, FileStabilityTracker &stability, QList<FileItem> &list);

    // Marks the watched folder itself as being scanned, so that a link back
    // to it is not followed.
    void enterWatchedFolder(const QString &watchFolder);
    // Scans one folder recursively, depth first.
    void scanFolder(const QString &folder);
    void scanFolder(const FolderEntry &folder);

private:
    void readRecorded(const QString &folder);
    void admit(const FolderEntry &entry, bool pathIsValid);

    ProcessLogSession &m_log;
    FileStabilityTracker &m_stability;
    QList<FileItem> &m_list;
    QHash<QString, qsizetype> m_indexByPath;
    QSet<QString> m_recorded; // below the folder being scanned
    FolderWalk m_walk;
};

} // namespace korvane
