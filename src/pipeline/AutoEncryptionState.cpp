/*
 * Watches a folder by running passes on worker threads, one at once and then one at each tick of a
 * timer. A pass lists the folder, scans its sub-folders, gets a licence for each and has its files
 * processed. The list on screen belongs to the interface thread; a pass works on its own copy and
 * sends changes back as tasks through Core. State and workers share Core, so it outlives whichever
 * ends first. The destructor cuts the link between them before it joins the workers.
 */
#include "AutoEncryptionState.h"

#include "AutoEncryptionRun.h"
#include "Diagnostics.h"
#include "FolderAccess.h"
#include "FolderProvisioner.h"
#include "FolderWalk.h"
#include "InterfaceThread.h"
#include "Localization.h"
#include "NotificationCenter.h"
#include "ProcessLog.h"
#include "TimerHolder.h"
#include "UserPrompt.h"
#include "WatchedFolderScan.h"

#include <QPointer>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvane {

// What the state shares with its worker threads. The workers hold it by
// shared pointer; `state` is only read and cleared on the interface thread,
// and once it is cleared no hop reaches the state any more.
struct AutoEncryptionState::Core
    : std::enable_shared_from_this<Core>
    , AutoRunHost
{
    Core(OptionalUser u, std::shared_ptr<ProcessLog> l)
        : user(std::move(u))
        , log(std::move(l))
    {
    }

    // Set once and const, so any thread may read these two pointers without the mutex.
    const OptionalUser user;
    const std::shared_ptr<ProcessLog> log;

    // Set by the state's constructor and cleared by its destructor. Tasks test it on the interface
    // thread just before they use it, so it cannot be cleared in between.
    AutoEncryptionState *state = nullptr; // interface thread only

    // Written and read from different threads without the mutex. isWatching lets the timer start
    // passes, isProcessing admits one pass at a time, and shouldStop asks the running pass to end
    // early. startedPasses counts only the passes that were admitted.
    std::atomic<bool> isWatching{false};
    std::atomic<bool> isProcessing{false};
    std::atomic<bool> shouldStop{false};
    std::atomic<quint64> startedPasses{0};

    mutable std::mutex settingsMutex; // guards the settings below
    std::optional<QString> watchDirectory;
    std::optional<QString> outputDirectory;
    std::optional<Right> selectedRight;
    std::chrono::milliseconds stabilityWindow = FileStabilityTracker::kDefaultWindow;
    // While this is empty, the tracker keeps the clock it has.
    StabilityClock stabilityClock;

    // Read and written only by the running pass.
    FileStabilityTracker stability;

    // The synchronous hops: a pass waits until its task has run on the
    // interface thread, or until the state has gone away.
    std::mutex hopMutex;
    // Shared by all waiting hops, so a wake-up may be meant for another one; each waiter tests its
    // own finished flag.
    std::condition_variable hopDone;
    // Guarded by hopMutex and never reset. It frees waiters whose task can no longer run because
    // the interface thread is busy destroying the state.
    bool detached = false;

    std::optional<Right> currentRight() const
    {
        std::lock_guard lock(settingsMutex);
        return selectedRight;
    }

    // Runs `task` with the state on the interface thread and waits for it.
    // False when the state no longer exists (the task did not run).
    bool runWithState(const std::function<void(AutoEncryptionState &)> &task)
    {
        // Queuing and then waiting here would block the very thread that has to run the task, so
        // it is called directly.
        if (isInterfaceThread()) {
            if (!state)
                return false;
            task(*state);
            return true;
        }
        struct Hop
        {
            bool finished = false;
            bool ran = false;
        };
        // On the heap and shared, because the queued task may run after the waiter has given up
        // and left this function.
        auto hop = std::make_shared<Hop>();
        queueToInterfaceThread([self = shared_from_this(), hop, &task] {
            // When the waiter has given up (detached), `state` is null and
            // `task`, which lives on the waiter's stack, is not touched.
            bool ran = false;
            if (self->state) {
                task(*self->state);
                ran = true;
            }
            {
                // The flags change under the mutex, so the waiter cannot test them, miss the
                // notification and then sleep for good.
                std::lock_guard lock(self->hopMutex);
                hop->finished = true;
                hop->ran = ran;
            }
            self->hopDone.notify_all();
        });
        std::unique_lock lock(hopMutex);
        // If the state goes away first, ran is still false and the caller learns that its task was
        // not run.
        hopDone.wait(lock, [&] { return hop->finished || detached; });
        return hop->ran;
    }

    // Does not wait. The task is owned by the queue, so whatever it needs must be captured by
    // value, unlike in runWithState. It is dropped if the state has gone by then.
    void queueWithState(std::function<void(AutoEncryptionState &)> task)
    {
        queueToInterfaceThread([self = shared_from_this(), task = std::move(task)] {
            if (self->state)
                task(*self->state);
        });
    }

    void publish(const QList<FileItem> &working)
    {
        // The captured list shares its data with the pass's copy until one of them is changed, so
        // handing it over is cheap.
        queueWithState([working](AutoEncryptionState &s) { s.replaceFiles(working); });
    }

    // AutoRunHost
    bool shouldStopEncryption() const override { return shouldStop.load(); }
    QList<QUuid> screenFileIds() override
    {
        QList<QUuid> ids;
        // Waits for the answer, since the pass needs the ids as they are now. If the state has
        // gone, the list stays empty.
        runWithState([&ids](AutoEncryptionState &s) {
            ids.reserve(s.m_files.size());
            for (const FileItem &item : std::as_const(s.m_files))
                ids.append(item.id);
        });
        return ids;
    }
    void fileStarted(const QUuid &id) override
    {
        queueWithState([id](AutoEncryptionState &s) { s.markStarted(id); });
    }
    void fileFinished(const FileItem &item) override
    {
        queueWithState([item](AutoEncryptionState &s) { s.applyFinished(item); });
    }
    void mergeIntoScreen(const QList<FileItem> &working) override
    {
        // Waits until the merge is done, which is why the list can be passed by reference here.
        runWithState([&working](AutoEncryptionState &s) { s.mergeWorking(working); });
    }

    void runPass();
};

// One thread and the flag it raises when its work has ended. The flag is shared with the thread's
// function, so it does not depend on where the Worker is stored.
struct AutoEncryptionState::Worker
{
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

namespace {

// Clears isProcessing when the pass ends, however it ends.
struct ProcessingGuard
{
    std::atomic<bool> &flag;
    ~ProcessingGuard() { flag.store(false); }
};

} // namespace

void AutoEncryptionState::Core::runPass()
{
    // The exchange lets one caller through. If a timer tick comes while a pass is still running,
    // the new pass ends here: it is not counted and sends no passFinished.
    bool expected = false;
    if (!isProcessing.compare_exchange_strong(expected, true))
        return;
    ProcessingGuard guard{isProcessing};
    ++startedPasses;

    std::optional<QString> watchFolder;
    std::optional<QString> outputFolder;
    {
        // Both folders are copied under one lock, so the pass keeps a matching pair even if the
        // user changes them while it runs.
        std::lock_guard lock(settingsMutex);
        watchFolder = watchDirectory;
        outputFolder = outputDirectory;
        stability.setWindow(stabilityWindow);
        if (stabilityClock)
            stability.setClock(stabilityClock);
    }
    // Queued last, so it arrives after every change this pass handed over.
    struct FinishNotice
    {
        // Its destructor covers every return below, so a pass that finds no folder set or cannot
        // list it reports its end too. Declared after the guard, it is destroyed first: the notice
        // is queued before isProcessing turns false.
        Core &core;
        ~FinishNotice()
        {
            core.queueWithState([](AutoEncryptionState &s) { Q_EMIT s.passFinished(); });
        }
    } notice{*this};

    if (!watchFolder || !outputFolder)
        return;

    // Access is ended only where it was begun, so each way out from here on must test this flag.
    const bool access = beginFolderAccess(*watchFolder);
    QList<FileItem> working;
    // The copy is taken on the interface thread, the only one that may touch m_files. A false
    // result means that the state has gone, and the folder is then not listed at all.
    const bool haveList = runWithState([&working](AutoEncryptionState &s) { working = s.m_files; });
    const FolderListing listing = haveList ? listFolder(*watchFolder) : FolderListing{};
    if (haveList && !listing.ok)
        writeDiagnostic(QStringLiteral("Scanning directory failed: ") + listing.errorDescription);
    if (!haveList || !listing.ok) {
        if (access)
            endFolderAccess(*watchFolder);
        return;
    }

    // Without the log nothing can be told new from done: the pass leaves
    // everything for the next one.
    if (const std::unique_ptr<ProcessLogSession> session = log->openSession()) {
        const QList<FolderEntry> folders = watchedSubFolders(listing);
        // The scan is given the pass's own list, so nothing on screen changes until publish()
        // hands it over.
        WatchedFolderScan scan(*session, stability, working);
        scan.enterWatchedFolder(*watchFolder);
        for (const FolderEntry &folder : folders)
            scan.scanFolder(folder);
        // Handed over before any licence is asked for, so the scan's result is on screen while the
        // slower work goes on.
        publish(working);

        const AutoRunSettings settings{watchFolder, user};
        for (const FolderEntry &entry : folders) {
            // The right is read again for each folder, so a choice made during a pass holds from
            // the next folder on. A folder without a licence is skipped, and the others are still
            // processed.
            const std::optional<FolderLicense> license =
                provisionFolder(*session, entry.path, entry.name, user, currentRight());
            if (!license)
                continue;
            processFolderFiles(*this, *session, settings, entry.path, license->licenseId, license->encryptedProfileId,
                               *outputFolder, working);
            // Published after each folder and not just at the end, so the screen keeps up during a
            // long pass.
            publish(working);
        }
    }
    if (access)
        endFolderAccess(*watchFolder);
}

AutoEncryptionState::AutoEncryptionState(OptionalUser user, std::shared_ptr<ProcessLog> log, QObject *parent)
    : QObject(parent)
    , m_core(std::make_shared<Core>(std::move(user), std::move(log)))
    , m_timerHolder(std::make_unique<TimerHolder>())
{
    // Set before any worker can exist, so no task finds it empty at the start.
    m_core->state = this;
}

AutoEncryptionState::~AutoEncryptionState()
{
    {
        // Has to come before the joins. A pass may be waiting for a task on this thread, which is
        // about to block in join(), and both would then wait for ever. The lock keeps the change
        // from falling between a waiter's test and its sleep.
        std::lock_guard lock(m_core->hopMutex);
        m_core->detached = true;
        m_core->state = nullptr;
    }
    m_core->hopDone.notify_all();
    // The running pass stops before its next file; its packager runs to the end.
    m_core->shouldStop.store(true);
    m_core->isWatching.store(false);
    m_timerHolder->invalidate();
    for (auto &worker : m_workers)
        worker->thread.join();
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
    std::lock_guard lock(m_core->settingsMutex);
    return m_core->watchDirectory;
}

void AutoEncryptionState::setWatchDirectory(const std::optional<QString> &folder)
{
    std::lock_guard lock(m_core->settingsMutex);
    m_core->watchDirectory = folder;
}

std::optional<QString> AutoEncryptionState::outputDirectory() const
{
    std::lock_guard lock(m_core->settingsMutex);
    return m_core->outputDirectory;
}

void AutoEncryptionState::setOutputDirectory(const std::optional<QString> &folder)
{
    std::lock_guard lock(m_core->settingsMutex);
    m_core->outputDirectory = folder;
}

std::optional<Right> AutoEncryptionState::selectedRight() const
{
    return m_core->currentRight();
}

void AutoEncryptionState::setSelectedRight(const std::optional<Right> &right)
{
    std::lock_guard lock(m_core->settingsMutex);
    m_core->selectedRight = right;
}

void AutoEncryptionState::setStabilityWindow(std::chrono::milliseconds window)
{
    std::lock_guard lock(m_core->settingsMutex);
    // Only stored here; the tracker gets it when the next pass starts or isFileStable is called.
    m_core->stabilityWindow = window;
}

void AutoEncryptionState::setStabilityClock(StabilityClock clock)
{
    std::lock_guard lock(m_core->settingsMutex);
    m_core->stabilityClock = std::move(clock);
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
    // Goes by the flags, since workers that have finished stay in the list until the next
    // pruneWorkers call.
    for (const auto &worker : m_workers) {
        if (!worker->done->load())
            return true;
    }
    return false;
}

void AutoEncryptionState::prepareDatabase()
{
    m_core->log->prepare();
}

void AutoEncryptionState::startWorker(std::function<void()> work)
{
    // Finished threads are cleared out each time a new one starts, so the list does not grow with
    // every tick. The list has no lock, so all its users must be on one thread.
    pruneWorkers();
    auto worker = std::make_unique<Worker>();
    worker->thread = std::thread([work = std::move(work), done = worker->done] {
        work();
        // Raised as the last step, so a join after it hardly waits.
        done->store(true);
    });
    m_workers.push_back(std::move(worker));
}

void AutoEncryptionState::pruneWorkers()
{
    std::erase_if(m_workers, [](const std::unique_ptr<Worker> &worker) {
        if (!worker->done->load())
            return false;
        // Destroying a std::thread that has not been joined ends the program, so the join must
        // come before the entry is erased.
        worker->thread.join();
        return true;
    });
}

void AutoEncryptionState::startWatchPass()
{
    // The worker holds the core and not this object, whose members belong to the interface thread.
    startWorker([core = m_core] { core->runPass(); });
}

void AutoEncryptionState::runWatchPass()
{
    // Runs the pass on the caller's own thread and returns when it is over, or at once if another
    // pass is running.
    m_core->runPass();
}

void AutoEncryptionState::startWatching()
{
    // The flags are set before the first pass starts: a stop request left from an earlier
    // stopWatchingNow would otherwise end it early.
    m_core->isWatching.store(true);
    m_core->shouldStop.store(false);
    NotificationCenter::instance().post(kWatchingStatusChanged,
                                        {{QStringLiteral("isWatching"), m_core->isWatching.load()}});
    Q_EMIT watchingChanged(true);
    // The timer first fires after a full interval, so one pass is started without waiting for it.
    startWatchPass();

    auto timer = std::make_unique<QTimer>();
    timer->setInterval(m_watchInterval);
    connect(timer.get(), &QTimer::timeout, this, [this] {
        // A tick during a long pass still starts a worker, which ends at once because isProcessing
        // is taken.
        if (m_core->isWatching.load())
            startWatchPass();
    });
    timer->start();
    m_timerHolder->setTimer(std::move(timer));
}

void AutoEncryptionState::stopWatchingNow()
{
    // Only asks for the stop and returns without waiting, so isProcessing can stay true for a
    // while afterwards.
    m_core->shouldStop.store(true);
    m_core->isWatching.store(false);
    m_timerHolder->invalidate();
    Q_EMIT watchingChanged(false);
}

void AutoEncryptionState::confirmStopWatching(UserPrompt &prompt)
{
    // Without a user the texts are not the Chinese ones.
    const bool zh = m_core->user && m_core->user->isChineseVersion;
    if (!prompt.askToConfirm(localized(QStringLiteral("stop_scanning_confirmation_title"), zh),
                             localized(QStringLiteral("stop_scanning_confirmation_message"), zh),
                             localized(QStringLiteral("confirm"), zh), localized(QStringLiteral("cancel"), zh)))
        return;
    stopWatchingNow();
    // A task of its own, shown after the first alert has closed. No status
    // notification: the close guard keeps asking.
    QTimer::singleShot(0, this, [&prompt, zh] {
        // The prompt is held by reference, so it must live until the event loop runs this task.
        // The task is dropped if the state is destroyed first.
        prompt.inform(localized(QStringLiteral("scan_stopped_title"), zh),
                      localized(QStringLiteral("scan_stopped_message"), zh), localized(QStringLiteral("ok"), zh));
    });
}

std::shared_future<void> AutoEncryptionState::stopWatchingForClose()
{
    stopWatchingNow();
    // Shared because std::function needs a callable that can be copied, and a promise cannot be.
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = done->get_future().share();
    startWorker([core = m_core, interval = m_closePollInterval, done] {
        // Polls on a worker so that the interface thread stays free to run the tasks the ending
        // pass may be waiting for.
        while (core->isProcessing.load())
            std::this_thread::sleep_for(interval);
        done->set_value();
    });
    return future;
}

void AutoEncryptionState::clearFileList()
{
    m_files.clear();
    // The index holds row numbers in m_files, so the two must always change together.
    m_indexById.clear();
    Q_EMIT filesReplaced();
}

void AutoEncryptionState::scanWatchedFolder(const QString &folder, QList<FileItem> &list)
{
    const std::unique_ptr<ProcessLogSession> session = m_core->log->openSession();
    // If the log cannot be opened, the list is left as it was.
    if (!session)
        return;
    WatchedFolderScan scan(*session, m_core->stability, list);
    scan.scanFolder(folder);
}

bool AutoEncryptionState::isFileStable(const QString &path)
{
    {
        // Hands the current window and clock to the tracker first, as a pass does at its start, so
        // that changed settings count at once.
        std::lock_guard lock(m_core->settingsMutex);
        m_core->stability.setWindow(m_core->stabilityWindow);
        if (m_core->stabilityClock)
            m_core->stability.setClock(m_core->stabilityClock);
    }
    return m_core->stability.isFileStable(path);
}

void AutoEncryptionState::replaceFiles(const QList<FileItem> &list)
{
    // The pass hands back the list it copied when nothing changed it.
    if (list.isSharedWith(m_files))
        return;
    // List and index are both replaced before the signal, so a slot that looks up a row by id
    // finds the right one.
    m_files = list;
    m_indexById.clear();
    m_indexById.reserve(m_files.size());
    for (int i = 0; i < m_files.size(); ++i)
        m_indexById.insert(m_files.at(i).id, i);
    Q_EMIT filesReplaced();
}

void AutoEncryptionState::markStarted(const QUuid &id)
{
    // Noted and announced even for a file that is not in the list; only the row's own change needs
    // a row.
    m_currentProcessingFileID = id;
    Q_EMIT currentProcessingFileIDChanged(id);
    const int row = indexOf(id);
    if (row < 0)
        return;
    // The non-const access gives m_files its own data if a pass still shares it, so the pass's
    // copy is not altered.
    m_files[row].status = FileStatus::processing;
    Q_EMIT rowChanged(row, id);
}

void AutoEncryptionState::applyFinished(const FileItem &item)
{
    // Looked up by id, because the list may have been replaced since the file started. A row no
    // longer there is passed over.
    const int row = indexOf(item.id);
    if (row < 0)
        return;
    FileItem &target = m_files[row];
    target.status = item.status;
    target.outputPath = item.outputPath;
    target.errorMessage = item.errorMessage;
    Q_EMIT rowChanged(row, item.id);
}

// Brings the results of a pass into the rows on screen without adding or removing any. Rows
// already completed on screen are left alone, so an older "processing" in the working list cannot
// undo them. Only rows that really change send a signal.
void AutoEncryptionState::mergeWorking(const QList<FileItem> &working)
{
    for (const FileItem &item : working) {
        const int row = indexOf(item.id);
        if (row < 0 || m_files.at(row).status == FileStatus::completed)
            continue;
        const FileItem &current = m_files.at(row);
        // The output path counts only for a completed file, so a path that differs in any other
        // status neither causes a signal nor is copied.
        const bool outputChanges = item.status == FileStatus::completed && current.outputPath != item.outputPath;
        if (current.status == item.status && current.errorMessage == item.errorMessage && !outputChanges)
            continue;
        FileItem &target = m_files[row];
        target.status = item.status;
        target.errorMessage = item.errorMessage;
        if (item.status == FileStatus::completed)
            target.outputPath = item.outputPath;
        Q_EMIT rowChanged(row, item.id);
    }
}

} // namespace korvane
