#pragma once

#include "CatalogueEntry.h"
#include "FileItem.h"
#include "FileList.h"
#include "FileStabilityTracker.h"
#include "ProcessLog.h"
#include "User.h"
#include "WatchPass.h"
#include "WatchSettings.h"
#include "WatchStatus.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace korvane {

class EventLookTrigger;
class FolderEvents;
class PassSchedule;
class UserPrompt;
class WorkerThreads;

// The state of automatic mode that the watcher, provisioning, the automatic
// run and the automatic screen share, and the watcher itself. Lives on the
// interface thread: every change of `files` and `currentProcessingFileId` is
// made there. Passes run on worker threads, one at a time; they reach the
// state only through hops to the interface thread, which the state answers
// while it lives. Destroying the state stops watching and waits for the
// running pass (a running packager is never interrupted).
class AutoEncryptionState : public QObject
{
    Q_OBJECT
public:
    // `log` is fixed for the state's life.
    explicit AutoEncryptionState(OptionalUser user, std::shared_ptr<ProcessLog> log, QObject *parent = nullptr);
    ~AutoEncryptionState() override;

    const OptionalUser &user() const;
    const std::shared_ptr<ProcessLog> &processLog() const;

    std::optional<QString> watchDirectory() const;
    void setWatchDirectory(const std::optional<QString> &folder);
    std::optional<QString> outputDirectory() const;
    void setOutputDirectory(const std::optional<QString> &folder);
    // The right attached to new licence profiles; read by the pass each time
    // it provisions a new folder.
    std::optional<Right> selectedRight() const;
    void setSelectedRight(const std::optional<Right> &right);

    bool isWatching() const;
    bool isProcessing() const;
    bool shouldStopEncryption() const;

    const QList<FileItem> &files() const { return m_files.items(); }
    int indexOf(const QUuid &id) const { return m_files.indexOf(id); }
    const std::optional<QUuid> &currentProcessingFileId() const { return m_currentProcessingFileId; }
    const std::optional<QUuid> &selectedFileId() const { return m_selectedFileId; }
    void setSelectedFileId(const std::optional<QUuid> &id) { m_selectedFileId = id; }
    // What watching is doing and has come to; statusChanged tells of changes.
    WatchStatus status() const;
    // When the next looks come (interface thread).
    const PassSchedule &schedule() const { return *m_schedule; }

    // Every setting, among them the look interval (read when watching starts).
    WatchSettings &settings();
    const WatchSettings &settings() const;
    // Takes effect at the start of the next pass.
    std::chrono::milliseconds stabilityWindow() const;
    void setStabilityWindow(std::chrono::milliseconds window);
    // Files of a sub-folder encrypted at once, from the next pass on.
    int jobs() const;
    void setJobs(int jobs);
    // The rows the list keeps, from the next pass on: beyond them the
    // oldest completed rows, whose records the log holds, are left out
    // (History lists them). Waiting, running and failed rows always stay.
    // WatchPassSettings::kDefaultRowLimit unless set; 0 keeps only those.
    int rowLimit() const;
    void setRowLimit(int rows);
    // Completed rows left out of the list since it was last cleared.
    int leftOutRows() const { return m_leftOutRows; }

    // Interface thread. Waits for the log: for the command line.
    void prepareDatabase();
    // The screen's: prepares the log on a worker thread, so that a slow or
    // silent server never holds the interface up. A pass started meanwhile
    // waits for it. Asks nothing new while one runs.
    void prepareDatabaseInBackground();
    bool isPreparingDatabase() const { return m_preparingDatabase; }
    // Does nothing while the output folder is the watched folder or lies
    // inside it: every pass would take the copies for new products.
    void startWatching();
    // The Start button: the same, explaining through `prompt` why nothing starts.
    void startWatching(UserPrompt &prompt);
    // The screen's start: on a log that other watchers share, the first
    // pass registers the watcher before it looks; a refusal (an overlapping
    // watcher, no library identity) stops watching and is explained through
    // `prompt` (which must outlive the state), or without one shown as the
    // log's problem.
    void startWatchingChecked(UserPrompt *prompt);
    bool outputInsideWatchedFolder() const;
    // `prompt` must stay alive until its queued second alert has been shown.
    void confirmStopWatching(UserPrompt &prompt);
    // The close action of the window guard: stops watching at once; the
    // future is ready once the running pass has ended and its end has
    // reached the interface thread, so its last changes have been applied.
    // Never wait for it on the interface thread: the pass hands them over there.
    std::shared_future<void> stopWatchingForClose();
    void clearFileList();
    // A completed row, or a failed one waiting for its next try: shows it
    // waiting (pending) at once and forgets its record and failures on a
    // worker thread, so that a pass encrypts the file again;
    // encryptAgainFinished says how that went. When the log cannot be used
    // the row is as it was again. False, and nothing asked, for any other row.
    bool encryptAgain(const QUuid &id);
    static bool canEncryptAgain(const FileItem &item);
    // Starts one runWatchPass on a worker thread (what the timer does).
    void startWatchPass();

    // One pass; on a worker thread. Returns at once when a pass is running.
    void runWatchPass();

    // Passes that got past the running-pass test, counted when they start.
    quint64 startedPassCount() const;
    // True until every pass thread has ended and its end has reached the
    // interface thread.
    bool hasRunningWorker() const;
    // A call to the processing log on a worker thread (preparing it,
    // forgetting a record) has not ended yet.
    bool hasRunningLogCall() const;

Q_SIGNALS:
    void rowChanged(int row, const QUuid &id);
    void filesReplaced();
    void currentProcessingFileIdChanged(const QUuid &id);
    void watchingChanged(bool isWatching);
    // After all list changes a pass handed over (interface thread).
    void passFinished(const korvane::PassSummary &summary);
    // Anything status() tells changed, a new next look among them.
    void statusChanged();
    // A pass thread or a call to the log has ended and its end has reached
    // the interface thread.
    void workerFinished();
    void preparingDatabaseChanged(bool preparing);
    // The answer to encryptAgain (interface thread).
    void encryptAgainFinished(const QUuid &id, korvane::ForgetResult result);
    // leftOutRows() changed (interface thread).
    void leftOutRowsChanged(int rows);

private:
    struct Core;

    void stopWatchingNow();
    // A file arrived, or the stable time of files seen has passed: a look
    // now, or once the running pass has ended.
    void lookWantedByEvents();
    void setWatchMethod(const FolderEvents *events, WatchMethod method, const QString &reason);
    void lookDue();
    void passStarted(const QDateTime &at);
    void passEnded(const PassSummary &summary, const QDateTime &at);
    void releaseCloseWaits();

    // Applied on the interface thread for the passes.
    void replaceFiles(const QList<FileItem> &list);
    // Rows of m_againIds that a pass's list shows completed wait again.
    void keepWaitingAgain();
    void markStarted(const QUuid &id);
    void applyFinished(const FileItem &item);
    void mergeWorking(const QList<FileItem> &working);
    void setProcessLogProblem(const std::optional<QString> &problem);
    void refuseWatching(const WatcherRefusal &refusal);
    WorkerThreads *registryWorkers() const;
    void noteOutcome(const FileItem &item);
    void finishEncryptAgain(const QUuid &id, const QString &path, ForgetResult result, const FileItem &before);
    bool isWaitingAgain(const QUuid &id) const;

    std::shared_ptr<Core> m_core;
    PassSchedule *m_schedule;       // a child
    WorkerThreads *m_workers;       // a child; the passes
    WorkerThreads *m_logWorkers;    // a child; the screen's calls to the log
    WorkerThreads *m_heartbeats;    // a child; the registry's refresh at a look a pass lets go by
    EventLookTrigger *m_eventLooks; // a child
    bool m_lookWanted = false;
    FileList m_files;
    std::optional<QUuid> m_currentProcessingFileId;
    std::optional<QUuid> m_selectedFileId;
    // Rows waiting to be encrypted again: a pass that copied the list before
    // still hands them back completed, which they are not any more.
    QSet<QUuid> m_againIds;
    // All but what the schedule and the flags tell.
    WatchStatus m_status;
    QSet<QUuid> m_inFlight;
    // The fleet view: each running file's start, and the outcomes of the
    // last hour (when, and whether it failed), oldest first.
    QHash<QUuid, FileInFlight> m_inFlightSince;
    std::deque<std::pair<QDateTime, bool>> m_recentOutcomes;
    // Close waits made ready once no pass thread is left.
    std::vector<std::promise<void>> m_closeWaits;
    // Rows shown waiting while their record is being forgotten.
    QSet<QUuid> m_forgettingIds;
    int m_leftOutRows = 0;
    bool m_preparingDatabase = false;
    UserPrompt *m_refusalPrompt = nullptr;
};

} // namespace korvane
