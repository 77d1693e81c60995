#pragma once

#include "WatchPass.h"
#include "CatalogueEntry.h"
#include "FileItem.h"
#include "FileList.h"
#include "FileStabilityTracker.h"
#include "ProcessLog.h"
#include "User.h"
#include "WatchTally.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

namespace korvane {

class TimerHolder;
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
    static constexpr std::chrono::milliseconds kDefaultWatchInterval{5000};
    static constexpr std::chrono::milliseconds kDefaultClosePollInterval{100};

    // `log` is fixed for the state's life.
    explicit AutoEncryptionState(OptionalUser user = {}, std::shared_ptr<ProcessLog> log = defaultProcessLog(),
                                 QObject *parent = nullptr);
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
    // Why the last pass could not use the processing log; nothing when it could.
    const std::optional<QString> &processLogProblem() const { return m_processLogProblem; }
    const std::optional<QUuid> &selectedFileId() const { return m_selectedFileId; }
    void setSelectedFileId(const std::optional<QUuid> &id) { m_selectedFileId = id; }
    TimerHolder &timerHolder() { return *m_timerHolder; }
    // Files encrypted and failed since watching last started.
    const WatchTally &watchTally() const { return m_tally; }
    // Until the watch timer next starts a pass; nothing while not watching.
    std::optional<std::chrono::milliseconds> timeUntilNextLook() const;

    // Time constants; tests shorten them. The stability settings take effect
    // at the start of the next pass.
    void setWatchInterval(std::chrono::milliseconds interval) { m_watchInterval = interval; }
    std::chrono::milliseconds stabilityWindow() const;
    void setStabilityWindow(std::chrono::milliseconds window);
    void setStabilityClock(StabilityClock clock);
    // Files of a sub-folder encrypted at once, from the next pass on.
    int jobs() const;
    void setJobs(int jobs);
    void setClosePollInterval(std::chrono::milliseconds interval) { m_closePollInterval = interval; }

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
    bool outputInsideWatchedFolder() const;
    // `prompt` must stay alive until its queued second alert has been shown.
    void confirmStopWatching(UserPrompt &prompt);
    // The close action of the window guard: stops watching at once; the
    // future is ready once the running pass has ended. Never wait for it on
    // the interface thread: the pass hands its last changes over there.
    std::shared_future<void> stopWatchingForClose();
    void clearFileList();
    // A completed row: shows it waiting (pending) at once and forgets its
    // record on a worker thread, so that a pass encrypts the file again;
    // encryptAgainFinished says how that went. When the log cannot be used
    // the row is completed again. False, and nothing asked, when the row is
    // not completed.
    bool encryptAgain(const QUuid &id);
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
    void processLogProblemChanged(const std::optional<QString> &problem);
    // After all list changes a pass handed over (interface thread).
    void passFinished(const korvane::PassSummary &summary);
    void watchTallyChanged();
    void preparingDatabaseChanged(bool preparing);
    // The answer to encryptAgain (interface thread).
    void encryptAgainFinished(const QUuid &id, korvane::ForgetResult result);

private:
    struct Core;

    void stopWatchingNow();

    // Applied on the interface thread for the passes.
    void replaceFiles(const QList<FileItem> &list);
    // Rows of m_againIds that a pass's list shows completed wait again.
    void keepWaitingAgain();
    void markStarted(const QUuid &id);
    void applyFinished(const FileItem &item);
    void mergeWorking(const QList<FileItem> &working);
    void setProcessLogProblem(const std::optional<QString> &problem);
    void finishEncryptAgain(const QUuid &id, const QString &path, ForgetResult result);
    bool isWaitingAgain(const QUuid &id) const;

    std::shared_ptr<Core> m_core;
    std::unique_ptr<TimerHolder> m_timerHolder;
    WorkerThreads *m_workers;    // a child; the passes
    WorkerThreads *m_logWorkers; // a child; the screen's calls to the log
    FileList m_files;
    std::optional<QUuid> m_currentProcessingFileId;
    std::optional<QUuid> m_selectedFileId;
    std::optional<QString> m_processLogProblem;
    // Rows waiting to be encrypted again: a pass that copied the list before
    // still hands them back completed, which they are not any more.
    QSet<QUuid> m_againIds;
    // Rows shown waiting while their record is being forgotten.
    QSet<QUuid> m_forgettingIds;
    bool m_preparingDatabase = false;
    WatchTally m_tally;
    std::chrono::milliseconds m_watchInterval = kDefaultWatchInterval;
    std::chrono::milliseconds m_closePollInterval = kDefaultClosePollInterval;
};

} // namespace korvane
