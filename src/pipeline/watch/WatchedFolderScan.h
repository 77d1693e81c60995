#pragma once

#include "FileItem.h"
#include "FolderWalk.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

namespace korvane {

class FileStabilityTracker;
class FolderEvents;
struct StabilityProbe;
class ProcessLogSession;
struct WatchMemory;

// The scan of one watch pass: admits the stable, not yet recorded accepted
// files below the watched sub-folders into the pass's working list. The log
// is asked once per scanned folder for the paths it holds below it. Links
// that lead out of the watched folder are left out (others may write to
// it), each reported once while watching goes on.
class WatchedFolderScan
{
public:
    WatchedFolderScan(ProcessLogSession &log, FileStabilityTracker &stability, WatchMemory &memory,
                      QList<FileItem> &list);

    // Confines the scan to the watched folder and marks it as being scanned,
    // so that a link back to it is not followed.
    void enterWatchedFolder(const QString &watchFolder);
    // The products: the watched sub-folders that stay inside the watched
    // folder, each to be scanned from its own entry.
    QList<FolderEntry> productFolders(const FolderListing &listing);
    // Scans one product folder recursively, depth first.
    void scanFolder(const FolderEntry &folder);
    // The next tries of the failing files left waiting, by path.
    const QHash<QString, QDateTime> &heldBack() const { return m_heldBack; }
    // Watches every folder the scan enters for events, from now on.
    void watchFoldersWith(FolderEvents *events);
    // The scanned product folders with accepted files not admitted yet
    // (waiting on their stable time): where a later look must come again.
    const QSet<QString> &waitingFolders() const { return m_waiting; }

private:
    bool readRecorded(const QString &folder);
    void admit(const FolderEntry &entry, bool pathIsValid);
    bool holdsBack(const QString &path, const StabilityProbe &probe);
    void reportOutside(const FolderEntry &link);

    ProcessLogSession &m_log;
    FileStabilityTracker &m_stability;
    WatchMemory &m_memory;
    QList<FileItem> &m_list;
    QHash<QString, qsizetype> m_indexByPath;
    QSet<QString> m_recorded; // below the folder being scanned
    QString m_product;        // the product folder being scanned
    QSet<QString> m_waiting;
    FolderEvents *m_events = nullptr;
    FolderWalk m_walk;
    QHash<QString, QDateTime> m_heldBack;
};

} // namespace korvane
