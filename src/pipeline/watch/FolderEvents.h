#pragma once

#include "PassScope.h"
#include "WatchStatus.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>

#include <chrono>
#include <optional>

namespace korvane {

// The kernel's notifications for a watched folder (inotify), and from them
// the scope of each pass. inotify rather than QFileSystemWatcher: only
// inotify tells a file closed after writing (IN_CLOSE_WRITE) or moved in
// (IN_MOVED_TO) from any other change, and one descriptor carries every
// folder of a large tree without a watcher object per path.
//
// Thread-safe: the interface thread reads the descriptor (never blocking)
// as a socket notifier says it is readable; the running pass adds the
// watches for the folders it walks, so that a large tree costs the
// interface thread nothing, and asks what to look at.
//
// Until a whole look has watched the tree, and for good once events cannot
// be trusted (a file system that does not notify of writes made elsewhere,
// the limit of watches reached), every look is whole, as without events.
class FolderEvents
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // `largestWatchCount` 0: as many as the kernel allows
    // (fs.inotify.max_user_watches).
    FolderEvents(QString watchFolder, std::chrono::milliseconds wholeLookInterval, qsizetype largestWatchCount = 0);
    ~FolderEvents();
    FolderEvents(const FolderEvents &) = delete;
    FolderEvents &operator=(const FolderEvents &) = delete;

    // Non-blocking; -1 when no inotify instance could be made.
    int descriptor() const { return m_descriptor; }

    // Interface thread: reads every waiting event. True when one calls for
    // a look now: a file closed after writing or moved in, a new folder, or
    // events lost (IN_Q_OVERFLOW, answered by a whole look).
    bool readEvents();

    // Any thread: the product folder holding `path` is to be looked at by
    // the next pass, as if an event had named it (a file to encrypt again).
    void nameProductOf(const QString &path);

    // Pass thread. The scope of the pass starting at `now`; whole when
    // `wholeNeeded` (work left over that only a whole look takes up).
    PassScope beginPass(TimePoint now, bool wholeNeeded);
    // Watches `nativeFolder`, met below `productFolder` (empty for the
    // watched folder itself). Reaching the limit gives events up.
    void watchFolder(const QByteArray &nativeFolder, const QString &productFolder);
    // The pass that `scope` began has ended at `now`; `completed` when it
    // looked at everything in its scope. `waiting`: its product folders
    // with files not yet admitted, looked at again from `waitingFrom` on.
    void endPass(const PassScope &scope, bool completed, const QSet<QString> &waiting, TimePoint waitingFrom,
                 TimePoint now);
    // Looks stay whole from now on; `reason` is why.
    void fallBackToLooking(const QString &reason);
    // The file system was found to notify of every change (or not: see
    // fallBackToLooking); until then looks stay whole.
    void setFileSystemChecked()
    {
        QMutexLocker locker(&m_mutex);
        m_fileSystemChecked = true;
    }
    bool isFileSystemChecked() const;

    // How the folder is watched, when that changed since the last call.
    struct MethodChange
    {
        WatchMethod method = WatchMethod::looking;
        QString reason; // why looking
    };
    std::optional<MethodChange> takeMethodChange();

    qsizetype watchCount() const;
    std::chrono::milliseconds wholeLookInterval() const { return m_wholeLookInterval; }

private:
    void forgetWatchesBelow(const QString &folder);
    void giveUp(const QString &reason);

    const QString m_watchFolder;
    const std::chrono::milliseconds m_wholeLookInterval;
    const qsizetype m_largestWatchCount;
    int m_descriptor = -1;

    mutable QMutex m_mutex;
    QHash<int, QString> m_folderByWatch;         // the path a watch was added for
    QHash<int, QSet<QString>> m_productsByWatch; // the products a watched folder was met in
    QSet<QString> m_named;                       // products named by events since the last pass began
    QHash<QString, TimePoint> m_waiting;         // products with files not yet admitted: from when to look again
    bool m_wholeWanted = true;
    bool m_fileSystemChecked = false;
    bool m_trusted = false; // a whole look watched the tree
    std::optional<TimePoint> m_lastWhole;
    std::optional<QString> m_lookingReason;
    std::optional<WatchMethod> m_toldMethod;
};

} // namespace korvane
