#include "AutoEncryptionState.h"

#include "Clock.h"
#include "EventLookTrigger.h"
#include "EventScopedPass.h"
#include "InterfaceHop.h"
#include "Localization.h"
#include "NotificationCenter.h"
#include "PassSchedule.h"
#include "PathText.h"
#include "ProcessLog.h"
#include "SharedFolderEvents.h"
#include "UserPrompt.h"
#include "WatchMemory.h"
#include "WatchPass.h"
#include "WatcherRefusalText.h"
#include "WorkerThreads.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <atomic>

namespace korvane {

// What the state shares with its worker threads, which hold it by shared
// pointer: the settings, the flags, the stability bookkeeping of the passes
// and the hop to the state. Through the hop it is the host of every pass.
struct AutoEncryptionState::Core : WatchPassHost
{
    Core(OptionalUser u, std::shared_ptr<ProcessLog> l)
        : user(std::move(u))
        , log(std::move(l))
    {
    }

    const OptionalUser user;
    const std::shared_ptr<ProcessLog> log;
    WatchSettings settings;
    std::shared_ptr<InterfaceHop<AutoEncryptionState>> hop;

    std::atomic<bool> isWatching{false};
    std::atomic<bool> isProcessing{false};
    std::atomic<bool> shouldStop{false};
    std::atomic<quint64> startedPasses{0};
    std::atomic<bool> heartbeating{false}; // a look's refresh of the registry runs beside a pass

    // Only the running pass touches these: passes run one at a time.
    FileStabilityTracker stability;
    WatchMemory memory;
    std::atomic<quint64> watchRound{0}; // counted up each time watching starts

    // The last preparation of the log on a worker thread: a pass does not
    // look before the tables are there.
    QMutex preparedMutex;
    std::shared_future<void> prepared;
    void waitUntilPrepared()
    {
        std::shared_future<void> last;
        {
            QMutexLocker locker(&preparedMutex);
            last = prepared;
        }
        if (last.valid())
            last.wait();
    }

    // Files asked to be encrypted again, for the next pass to take out of
    // what its memory counts as done; handed over from the interface thread.
    QMutex againMutex;
    QSet<QString> againPaths;
    void encryptAgain(const QString &path)
    {
        QMutexLocker locker(&againMutex);
        againPaths.insert(path);
    }
    void releaseAgainPaths()
    {
        QSet<QString> paths;
        {
            QMutexLocker locker(&againMutex);
            paths.swap(againPaths);
        }
        const std::shared_ptr<FolderEvents> folderEvents = events.get();
        for (const QString &path : std::as_const(paths)) {
            memory.unrecordedFiles.remove(path);
            memory.failedFiles.remove(path);
            // Where only what changed is looked at, its folder is looked at again.
            if (folderEvents)
                folderEvents->nameProductOf(path);
        }
    }

    // WatchPassHost
    bool shouldStopEncryption() const override { return shouldStop.load(); }
    std::optional<Right> currentRight() const override { return settings.selectedRight(); }
    void reportLogProblem(const std::optional<QString> &problem) override
    {
        hop->queue([problem](AutoEncryptionState &s) { s.setProcessLogProblem(problem); });
    }
    std::optional<QList<FileItem>> screenFiles() override
    {
        QList<FileItem> files;
        if (!hop->runAndWait([&files](AutoEncryptionState &s) { files = s.m_files.items(); }))
            return std::nullopt;
        return files;
    }
    void publish(const QList<FileItem> &working) override
    {
        hop->queue([working](AutoEncryptionState &s) { s.replaceFiles(working); });
    }
    QList<QUuid> screenFileIds() override
    {
        QList<QUuid> ids;
        hop->runAndWait([&ids](AutoEncryptionState &s) { ids = s.m_files.ids(); });
        return ids;
    }
    void fileStarted(const QUuid &id) override
    {
        hop->queue([id](AutoEncryptionState &s) { s.markStarted(id); });
    }
    void fileFinished(const FileItem &item) override
    {
        hop->queue([item](AutoEncryptionState &s) { s.applyFinished(item); });
    }
    void mergeIntoScreen(const QList<FileItem> &working) override
    {
        hop->runAndWait([&working](AutoEncryptionState &s) { s.mergeWorking(working); });
    }
    std::atomic<quint64> claimRenewalFailures{0};
    void claimRenewalFailed() override { ++claimRenewalFailures; }

    SharedFolderEvents events;

    // Registration of the watcher, asked when watching starts, made by the
    // first pass (the interface thread never waits for the log).
    QMutex planMutex;
    std::optional<WatcherPlan> watcherPlan;
    void planWatcher(std::optional<WatcherPlan> plan)
    {
        QMutexLocker locker(&planMutex);
        watcherPlan = std::move(plan);
    }
    std::optional<WatcherPlan> takeWatcherPlan()
    {
        QMutexLocker locker(&planMutex);
        return std::exchange(watcherPlan, std::nullopt);
    }

    void runPass()
    {
        bool expected = false;
        if (!isProcessing.compare_exchange_strong(expected, true))
            return;
        ++startedPasses;
        waitUntilPrepared();
        hop->queue([at = programClock()->wallNow()](AutoEncryptionState &s) { s.passStarted(at); });
        memory.startRound(watchRound.load());
        releaseAgainPaths();
        PassSummary summary;
        // On a shared log the first look registers the watcher, and every
        // later one tells the others it is still there. Nothing is looked
        // at before it is registered: another watcher's folder may overlap.
        const std::optional<WatcherPlan> plan = takeWatcherPlan();
        const WatcherStart watcher = plan ? log->registerWatcher(*plan) : log->refreshWatcher();
        if (watcher.outcome == WatcherStart::Outcome::refused) {
            summary.listed = true;
            hop->queue([refusal = *watcher.refusal](AutoEncryptionState &s) { s.refuseWatching(refusal); });
        } else if (watcher.outcome == WatcherStart::Outcome::unusable) {
            summary.listed = true;
            reportLogProblem(watcher.problem);
        } else {
            const quint64 provisionedBefore = memory.foldersProvisioned;
            const quint64 createdBefore = memory.profilesCreated;
            const quint64 renewalFailuresBefore = claimRenewalFailures.load();
            std::shared_ptr<FolderEvents> passEvents = events.get();
            EventScopedPass pass(passEvents, settings.lookInterval());
            summary = pass.run(*this, *log, stability, memory, user, settings.snapshot());
            summary.foldersProvisioned = int(memory.foldersProvisioned - provisionedBefore);
            summary.profilesCreated = int(memory.profilesCreated - createdBefore);
            summary.claimRenewalFailures = int(claimRenewalFailures.load() - renewalFailuresBefore);
            if (const auto &change = pass.methodChange()) {
                hop->queue([change = *change, passEvents](AutoEncryptionState &s) {
                    s.setWatchMethod(passEvents.get(), change.method, change.reason);
                });
            }
        }
        // Queued last, so it arrives after every change this pass handed
        // over, and before its thread's end releases a close wait.
        hop->queue([summary, at = programClock()->wallNow()](AutoEncryptionState &s) { s.passEnded(summary, at); });
        isProcessing.store(false);
    }
};

AutoEncryptionState::AutoEncryptionState(OptionalUser user, std::shared_ptr<ProcessLog> log, QObject *parent)
    : QObject(parent)
    , m_core(std::make_shared<Core>(std::move(user), std::move(log)))
    , m_schedule(new PassSchedule(this))
    , m_workers(new WorkerThreads(this))
    , m_logWorkers(new WorkerThreads(this))
    , m_heartbeats(new WorkerThreads(this))
    , m_eventLooks(new EventLookTrigger(this))
{
    qRegisterMetaType<PassSummary>();
    m_core->hop = std::make_shared<InterfaceHop<AutoEncryptionState>>(this);
    connect(this, &AutoEncryptionState::passFinished, this, [this](const PassSummary &summary) {
        m_status.add(summary);
        Q_EMIT statusChanged();
        if (summary.leftOut > 0) {
            m_leftOutRows += summary.leftOut;
            Q_EMIT leftOutRowsChanged(m_leftOutRows);
        }
    });
    // What the registry row says at the next look; kept without waiting.
    if (m_core->log->registersWatchers())
        connect(this, &AutoEncryptionState::statusChanged, this,
                [this] { m_core->log->reportWatcher(status().report()); });
    connect(m_schedule, &PassSchedule::lookDue, this, &AutoEncryptionState::lookDue);
    // Close waits first, so that whoever hears workerFinished finds them ready.
    connect(m_workers, &WorkerThreads::workerFinished, this, &AutoEncryptionState::releaseCloseWaits);
    connect(m_workers, &WorkerThreads::workerFinished, this, &AutoEncryptionState::workerFinished);
    connect(m_logWorkers, &WorkerThreads::workerFinished, this, &AutoEncryptionState::workerFinished);
    connect(m_eventLooks, &EventLookTrigger::lookWanted, this, &AutoEncryptionState::lookWantedByEvents);
    // A look the events asked for while a pass ran comes once it has ended.
    connect(m_workers, &WorkerThreads::workerFinished, this, [this] {
        if (std::exchange(m_lookWanted, false))
            lookWantedByEvents();
    });
}

AutoEncryptionState::~AutoEncryptionState()
{
    m_core->hop->detach();
    if (m_core->isWatching.load())
        registryWorkers()->start([core = m_core] { core->log->unregisterWatcher(); },
                                 QStringLiteral("unregister watcher"));
    // The running pass stops before its next file; its packager runs to the end.
    m_core->shouldStop.store(true);
    m_core->isWatching.store(false);
    m_schedule->stop();
    m_workers->close();
    m_heartbeats->close();
    m_logWorkers->close();
    for (std::promise<void> &wait : m_closeWaits)
        wait.set_value();
}

const OptionalUser &AutoEncryptionState::user() const
{
    return m_core->user;
}

const std::shared_ptr<ProcessLog> &AutoEncryptionState::processLog() const
{
    return m_core->log;
}

std::optional<QString> AutoEncryptionState::watchDirectory() const
{
    return m_core->settings.watchDirectory();
}

void AutoEncryptionState::setWatchDirectory(const std::optional<QString> &folder)
{
    m_core->settings.setWatchDirectory(folder);
}

std::optional<QString> AutoEncryptionState::outputDirectory() const
{
    return m_core->settings.outputDirectory();
}

void AutoEncryptionState::setOutputDirectory(const std::optional<QString> &folder)
{
    m_core->settings.setOutputDirectory(folder);
}

std::optional<Right> AutoEncryptionState::selectedRight() const
{
    return m_core->settings.selectedRight();
}

void AutoEncryptionState::setSelectedRight(const std::optional<Right> &right)
{
    m_core->settings.setSelectedRight(right);
}

WatchSettings &AutoEncryptionState::settings()
{
    return m_core->settings;
}

const WatchSettings &AutoEncryptionState::settings() const
{
    return m_core->settings;
}

WatchStatus AutoEncryptionState::status() const
{
    WatchStatus status = m_status;
    status.watching = isWatching();
    if (status.watching)
        status.nextLook = m_schedule->nextLook();
    status.filesInFlight = int(m_inFlight.size());
    status.inFlightFiles = m_inFlightSince.values();
    std::sort(status.inFlightFiles.begin(), status.inFlightFiles.end(),
              [](const FileInFlight &a, const FileInFlight &b) { return a.started < b.started; });
    const QDateTime hourAgo = programClock()->wallNow().addSecs(-3600);
    for (const auto &[at, failed] : m_recentOutcomes) {
        if (at < hourAgo)
            continue;
        ++(failed ? status.failedLastHour : status.encryptedLastHour);
    }
    return status;
}

std::chrono::milliseconds AutoEncryptionState::stabilityWindow() const
{
    return m_core->settings.stabilityWindow();
}

void AutoEncryptionState::setStabilityWindow(std::chrono::milliseconds window)
{
    m_core->settings.setStabilityWindow(window);
}

int AutoEncryptionState::jobs() const
{
    return m_core->settings.jobs();
}

void AutoEncryptionState::setJobs(int jobs)
{
    m_core->settings.setJobs(jobs);
}

int AutoEncryptionState::rowLimit() const
{
    return m_core->settings.rowLimit();
}

void AutoEncryptionState::setRowLimit(int rows)
{
    m_core->settings.setRowLimit(rows);
}

bool AutoEncryptionState::isWatching() const
{
    return m_core->isWatching.load();
}

bool AutoEncryptionState::isProcessing() const
{
    return m_core->isProcessing.load();
}

bool AutoEncryptionState::shouldStopEncryption() const
{
    return m_core->shouldStop.load();
}

quint64 AutoEncryptionState::startedPassCount() const
{
    return m_core->startedPasses.load();
}

bool AutoEncryptionState::hasRunningWorker() const
{
    return m_workers->hasRunning();
}

bool AutoEncryptionState::hasRunningLogCall() const
{
    return m_logWorkers->hasRunning();
}

void AutoEncryptionState::prepareDatabase()
{
    m_core->log->prepare();
}

void AutoEncryptionState::prepareDatabaseInBackground()
{
    if (m_preparingDatabase)
        return;
    auto done = std::make_shared<std::promise<void>>();
    {
        QMutexLocker locker(&m_core->preparedMutex);
        m_core->prepared = done->get_future().share();
    }
    m_preparingDatabase = true;
    Q_EMIT preparingDatabaseChanged(true);
    const bool started = m_logWorkers->start(
        [core = m_core, done] {
            core->log->prepare();
            core->hop->queue([](AutoEncryptionState &s) {
                s.m_preparingDatabase = false;
                Q_EMIT s.preparingDatabaseChanged(false);
            });
            // Only then is a waiting pass let go: its first hand-over follows
            // this one, never races it into the interface thread's queue.
            done->set_value();
        },
        QStringLiteral("log preparation"));
    if (!started) {
        done->set_value();
        m_preparingDatabase = false;
        Q_EMIT preparingDatabaseChanged(false);
    }
}

void AutoEncryptionState::startWatchPass()
{
    m_workers->start([core = m_core] { core->runPass(); }, QStringLiteral("watch pass"));
}

void AutoEncryptionState::runWatchPass()
{
    m_core->runPass();
}

bool AutoEncryptionState::outputInsideWatchedFolder() const
{
    const std::optional<QString> watch = watchDirectory();
    const std::optional<QString> output = outputDirectory();
    return watch && output && isSameOrInside(*output, *watch);
}

void AutoEncryptionState::startWatching(UserPrompt &prompt)
{
    if (outputInsideWatchedFolder()) {
        const bool zh = m_core->user && m_core->user->isChineseVersion;
        prompt.inform(localized(QStringLiteral("output_inside_watch_title"), zh),
                      localized(QStringLiteral("output_inside_watch_message"), zh),
                      localized(QStringLiteral("ok"), zh));
        return;
    }
    startWatching();
}

void AutoEncryptionState::startWatchingChecked(UserPrompt *prompt)
{
    const std::optional<QString> watch = watchDirectory();
    if (m_core->log->registersWatchers() && watch && !isWatching()) {
        m_refusalPrompt = prompt;
        m_core->planWatcher(
            WatcherPlan{*watch, outputDirectory().value_or(QString()), m_core->settings.lookInterval()});
    }
    if (prompt)
        startWatching(*prompt);
    else
        startWatching();
    if (!isWatching())
        m_core->planWatcher(std::nullopt);
}

void AutoEncryptionState::refuseWatching(const WatcherRefusal &refusal)
{
    if (isWatching())
        stopWatchingNow();
    if (!m_refusalPrompt) {
        setProcessLogProblem(watcherRefusalLine(refusal));
        return;
    }
    const bool zh = m_core->user && m_core->user->isChineseVersion;
    m_refusalPrompt->inform(localized(QStringLiteral("watch_refused_title"), zh), watcherRefusalText(refusal, zh),
                            localized(QStringLiteral("ok"), zh));
}

void AutoEncryptionState::startWatching()
{
    if (outputInsideWatchedFolder())
        return;
    ++m_core->watchRound;
    // The counts and looks start over; a log problem stays until a pass
    // finds the log usable again.
    m_status.since = programClock()->wallNow();
    m_status.lastLookStarted = m_status.lastLookEnded = QDateTime();
    m_status.encrypted = m_status.failed = 0;
    // Found out by the first look: the file system is asked on a worker.
    m_status.method = WatchMethod::looking;
    m_status.methodReason.clear();
    auto events = std::make_shared<FolderEvents>(
        watchDirectory().value_or(QString()), m_core->settings.wholeLookInterval(), m_core->settings.eventWatchLimit());
    m_core->events.set(events);
    m_eventLooks->start(std::move(events));
    m_status.lastFailureFile.clear();
    m_status.encryptedThisPass = m_status.failedThisPass = 0;
    m_status.lastFailureReason.clear();
    m_status.foldersProvisioned = m_status.profilesCreated = m_status.claimRenewalFailures = 0;
    m_recentOutcomes.clear();
    m_core->isWatching.store(true);
    m_core->shouldStop.store(false);
    NotificationCenter::instance().post(kWatchingStatusChanged,
                                        {{QStringLiteral("isWatching"), m_core->isWatching.load()}});
    Q_EMIT watchingChanged(true);
    // The first look at once, then one per interval.
    m_schedule->start(m_core->settings.lookInterval());
}

WorkerThreads *AutoEncryptionState::registryWorkers() const
{
    // A shared log's registration is one of the screen's calls to the log; a
    // log of this machine alone keeps its rows without being waited for.
    return m_core->log->sharedByMachines() ? m_logWorkers : m_heartbeats;
}

void AutoEncryptionState::lookDue()
{
    // A pass still running when the look is due lets it go by (runPass);
    // the registry still hears from the watcher at every look, so that a
    // long packager run does not make it look gone.
    if (m_core->isWatching.load()) {
        if (m_core->isProcessing.load() && m_core->log->registersWatchers() && !m_core->heartbeating.exchange(true))
            m_heartbeats->start(
                [core = m_core] {
                    core->log->refreshWatcher();
                    core->heartbeating.store(false);
                },
                QStringLiteral("watcher heartbeat"));
        startWatchPass();
    }
    Q_EMIT statusChanged();
}

void AutoEncryptionState::lookWantedByEvents()
{
    if (!m_core->isWatching.load())
        return;
    if (m_workers->hasRunning()) {
        m_lookWanted = true;
        return;
    }
    startWatchPass();
}

void AutoEncryptionState::setWatchMethod(const FolderEvents *events, WatchMethod method, const QString &reason)
{
    // Told by a pass of an earlier round of watching.
    if (!events || m_core->events.get().get() != events)
        return;
    m_status.method = method;
    m_status.methodReason = reason;
    if (method == WatchMethod::looking) {
        m_eventLooks->stop();
        m_core->events.set(nullptr);
    }
    Q_EMIT statusChanged();
}

void AutoEncryptionState::stopWatchingNow()
{
    if (m_core->isWatching.load() && m_core->log->registersWatchers())
        registryWorkers()->start([core = m_core] { core->log->unregisterWatcher(); },
                                 QStringLiteral("unregister watcher"));
    m_core->shouldStop.store(true);
    m_core->isWatching.store(false);
    m_schedule->stop();
    m_eventLooks->stop();
    m_core->events.set(nullptr);
    m_lookWanted = false;
    Q_EMIT watchingChanged(false);
    Q_EMIT statusChanged();
}

void AutoEncryptionState::confirmStopWatching(UserPrompt &prompt)
{
    const bool zh = m_core->user && m_core->user->isChineseVersion;
    if (!prompt.askToConfirm(localized(QStringLiteral("stop_scanning_confirmation_title"), zh),
                             localized(QStringLiteral("stop_scanning_confirmation_message"), zh),
                             localized(QStringLiteral("confirm"), zh), localized(QStringLiteral("cancel"), zh)))
        return;
    stopWatchingNow();
    // A task of its own, shown after the first alert has closed. No status
    // notification: the close guard keeps asking.
    QTimer::singleShot(0, this, [&prompt, zh] {
        prompt.inform(localized(QStringLiteral("scan_stopped_title"), zh),
                      localized(QStringLiteral("scan_stopped_message"), zh), localized(QStringLiteral("ok"), zh));
    });
}

std::shared_future<void> AutoEncryptionState::stopWatchingForClose()
{
    stopWatchingNow();
    std::promise<void> ended;
    std::shared_future<void> future = ended.get_future().share();
    if (m_workers->hasRunning())
        m_closeWaits.push_back(std::move(ended));
    else
        ended.set_value();
    return future;
}

void AutoEncryptionState::releaseCloseWaits()
{
    if (m_workers->hasRunning())
        return;
    std::vector<std::promise<void>> waits;
    waits.swap(m_closeWaits);
    for (std::promise<void> &wait : waits)
        wait.set_value();
}

void AutoEncryptionState::passStarted(const QDateTime &at)
{
    m_status.looking = true;
    m_status.lastLookStarted = at;
    Q_EMIT statusChanged();
}

void AutoEncryptionState::passEnded(const PassSummary &summary, const QDateTime &at)
{
    m_status.looking = false;
    m_status.lastLookEnded = at;
    m_inFlight.clear(); // a file started is finished before its pass ends
    if (summary.lookAgainAt && m_core->isWatching.load())
        m_eventLooks->lookAgainAt(*summary.lookAgainAt);
    m_inFlightSince.clear();
    m_status.encryptedThisPass = m_status.failedThisPass = 0; // counted in the summary now
    Q_EMIT passFinished(summary);                             // the counts, and statusChanged
}

void AutoEncryptionState::setProcessLogProblem(const std::optional<QString> &problem)
{
    if (problem == m_status.logProblem)
        return;
    m_status.logProblem = problem;
    Q_EMIT statusChanged();
}

void AutoEncryptionState::clearFileList()
{
    m_files.clear();
    m_againIds.clear();
    m_forgettingIds.clear();
    Q_EMIT filesReplaced();
    if (m_leftOutRows != 0) {
        m_leftOutRows = 0;
        Q_EMIT leftOutRowsChanged(0);
    }
}

bool AutoEncryptionState::encryptAgain(const QUuid &id)
{
    const int row = indexOf(id);
    if (row < 0 || !canEncryptAgain(m_files.at(row)))
        return false;
    const QString path = m_files.at(row).inputPath;
    m_forgettingIds.insert(id);
    FileItem &item = m_files[row];
    const FileItem before = item;
    item.status = FileStatus::pending;
    item.errorMessage.clear();
    item.nextTryAt.reset();
    Q_EMIT rowChanged(row, id);
    const bool started = m_logWorkers->start(
        [core = m_core, id, path, before] {
            const ForgetResult result = core->log->forget(path);
            core->hop->queue(
                [id, path, result, before](AutoEncryptionState &s) { s.finishEncryptAgain(id, path, result, before); });
        },
        QStringLiteral("forget record"));
    if (!started)
        finishEncryptAgain(id, path, ForgetResult::logUnusable, before);
    return true;
}

bool AutoEncryptionState::canEncryptAgain(const FileItem &item)
{
    return item.status == FileStatus::completed || (item.status == FileStatus::failed && item.nextTryAt);
}

void AutoEncryptionState::finishEncryptAgain(const QUuid &id, const QString &path, ForgetResult result,
                                             const FileItem &before)
{
    // Cleared from the list meanwhile: what the log says still counts.
    const bool shown = m_forgettingIds.remove(id);
    const int row = shown ? indexOf(id) : -1;
    if (result == ForgetResult::logUnusable) {
        if (row >= 0 && m_files.at(row).status == FileStatus::pending) {
            // As it was: done, or failed and waiting.
            FileItem &item = m_files[row];
            item.status = before.status;
            item.errorMessage = before.errorMessage;
            item.nextTryAt = before.nextTryAt;
            Q_EMIT rowChanged(row, id);
        }
    } else {
        // No record (another copy removed it) still lets the file go again;
        // also when the log never took its record: kept as done in memory only.
        if (row >= 0)
            m_againIds.insert(id);
        m_core->encryptAgain(path);
    }
    Q_EMIT encryptAgainFinished(id, result);
}

bool AutoEncryptionState::isWaitingAgain(const QUuid &id) const
{
    return m_againIds.contains(id) || m_forgettingIds.contains(id);
}

void AutoEncryptionState::replaceFiles(const QList<FileItem> &list)
{
    // The pass hands back the list it copied when nothing changed it.
    if (!m_files.replace(list))
        return;
    keepWaitingAgain();
    Q_EMIT filesReplaced();
}

void AutoEncryptionState::keepWaitingAgain()
{
    for (QSet<QUuid> *ids : {&m_againIds, &m_forgettingIds}) {
        for (auto again = ids->begin(); again != ids->end();) {
            const int row = indexOf(*again);
            if (row < 0) {
                again = ids->erase(again);
                continue;
            }
            // Done, or failed and waiting, in a list copied before the ask.
            if (FileItem &item = m_files[row];
                item.status == FileStatus::completed || item.status == FileStatus::failed) {
                item.status = FileStatus::pending;
                item.nextTryAt.reset();
            }
            ++again;
        }
    }
}

void AutoEncryptionState::markStarted(const QUuid &id)
{
    m_currentProcessingFileId = id;
    m_againIds.remove(id); // a pass has taken it up again
    m_inFlight.insert(id);
    if (const int started = indexOf(id); started >= 0)
        m_inFlightSince.insert(id, {m_files.at(started).inputPath, programClock()->wallNow()});
    Q_EMIT currentProcessingFileIdChanged(id);
    Q_EMIT statusChanged();
    const int row = indexOf(id);
    if (row < 0)
        return;
    m_files[row].status = FileStatus::processing;
    Q_EMIT rowChanged(row, id);
}

void AutoEncryptionState::noteOutcome(const FileItem &item)
{
    if (item.status != FileStatus::completed && item.status != FileStatus::failed)
        return;
    const QDateTime now = programClock()->wallNow();
    m_recentOutcomes.emplace_back(now, item.status == FileStatus::failed);
    ++(item.status == FileStatus::failed ? m_status.failedThisPass : m_status.encryptedThisPass);
    const QDateTime hourAgo = now.addSecs(-3600);
    while (!m_recentOutcomes.empty() && m_recentOutcomes.front().first < hourAgo)
        m_recentOutcomes.pop_front();
    if (item.status == FileStatus::failed) {
        m_status.lastFailureFile = item.inputPath;
        m_status.lastFailureReason = item.errorMessage;
    }
}

void AutoEncryptionState::applyFinished(const FileItem &item)
{
    m_inFlightSince.remove(item.id);
    noteOutcome(item);
    if (m_inFlight.remove(item.id))
        Q_EMIT statusChanged();
    const int row = indexOf(item.id);
    if (row < 0)
        return;
    FileItem &target = m_files[row];
    target.status = item.status;
    target.outputPath = item.outputPath;
    target.errorMessage = item.errorMessage;
    target.nextTryAt = item.nextTryAt;
    Q_EMIT rowChanged(row, item.id);
}

void AutoEncryptionState::mergeWorking(const QList<FileItem> &working)
{
    for (const FileItem &item : working) {
        const int row = indexOf(item.id);
        if (row < 0 || m_files.at(row).status == FileStatus::completed)
            continue;
        if (item.status == FileStatus::completed && isWaitingAgain(item.id))
            continue; // an older copy's view
        const FileItem &current = m_files.at(row);
        const bool outputChanges = item.status == FileStatus::completed && current.outputPath != item.outputPath;
        if (current.status == item.status && current.errorMessage == item.errorMessage
            && current.nextTryAt == item.nextTryAt && !outputChanges)
            continue;
        FileItem &target = m_files[row];
        target.status = item.status;
        target.errorMessage = item.errorMessage;
        target.nextTryAt = item.nextTryAt;
        if (item.status == FileStatus::completed)
            target.outputPath = item.outputPath;
        Q_EMIT rowChanged(row, item.id);
    }
}

} // namespace korvane
