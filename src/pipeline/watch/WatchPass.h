#pragma once

#include "CatalogueEntry.h"
#include "FileItem.h"
#include "PassScope.h"
#include "SubFolderEncryption.h"
#include "User.h"
#include "WatchSettings.h"

#include <QList>
#include <QMetaType>

#include <chrono>
#include <optional>

namespace korvane {

class FileStabilityTracker;
class FolderEvents;
class ProcessLog;
class ProcessLogSession;
struct WatchMemory;

// What one watch pass came to.
struct PassSummary
{
    bool listed = false;    // both folders were set and the watched folder could be listed
    bool logUsable = false; // the processing log could be opened for the pass
    int encrypted = 0;      // files whose encryption completed
    int failed = 0;
    // Folder mappings and file records the log did not take.
    int unrecorded = 0;
    // The log failed part-way, so that a folder or file was left for later.
    bool logBroke = false;
    // Failing files that wait for a later try, and the earliest of those tries.
    int backingOff = 0;
    std::optional<QDateTime> nextRetry;

    // Counts a file that waits until `nextTry`.
    void addBackingOff(const QDateTime &nextTry)
    {
        ++backingOff;
        if (!nextRetry || nextTry < *nextRetry)
            nextRetry = nextTry;
    }

    // Only what the file system's events named was looked at, and nothing
    // needed a look: no listing, no log.
    bool idle = false;
    // Files seen in folders that events named wait for their stable time:
    // a look is due again then (the program clock's steady time).
    std::optional<std::chrono::steady_clock::time_point> lookAgainAt;

    // Completed rows left out of the list, their records in the log.
    int leftOut = 0;

    // For the fleet view: why the watched folder could not be listed, and
    // what the pass provisioned, created and failed to renew.
    std::optional<QString> listingProblem;
    int foldersProvisioned = 0;
    int profilesCreated = 0;
    int claimRenewalFailures = 0;

    // The processing log let something down in this pass.
    bool logFailed() const { return (listed && !logUsable) || unrecorded > 0 || logBroke; }
};

// What a pass needs from the state it works for, beyond what a run needs.
class WatchPassHost : public SubFolderHost
{
public:
    // A copy of the screen's list (waits for the interface thread); nothing
    // when the state has gone.
    virtual std::optional<QList<FileItem>> screenFiles() = 0;
    // Queued without waiting: the screen's list becomes `working`.
    virtual void publish(const QList<FileItem> &working) = 0;
    // The right for a folder provisioned now.
    virtual std::optional<Right> currentRight() const = 0;
    // Queued without waiting: why the processing log cannot be used, or
    // nothing once it can again.
    virtual void reportLogProblem(const std::optional<QString> &problem) = 0;
};

// One pass over the watched folder, on a worker thread: scan, provision each
// new sub-folder, encrypt its waiting files; of the sub-folders in `scope`
// only, where the file system's events tell what changed. With `events`, a
// whole pass watches every folder it walks. `stability` and `memory` belong
// to the passes and are only touched by the one running. Without a usable
// processing log the pass provisions and encrypts nothing.
class WatchPass
{
public:
    WatchPass(WatchPassHost &host, ProcessLog &log, FileStabilityTracker &stability, WatchMemory &memory,
              OptionalUser user, WatchPassSettings settings, PassScope scope = {}, FolderEvents *events = nullptr);

    PassSummary run();
    // After run: the product folders with files not admitted yet (waiting on
    // their stable time, failed, or left by a refused provisioning).
    const QSet<QString> &waitingFolders() const { return m_waiting; }

private:
    class CountingHost;

    // Adds the product folders of the working list's files not completed to
    // the waiting ones.
    void noteUnfinishedFolders(const QString &watchFolder, const QList<FileItem> &working);

    // Whether the packager can be run; why not goes to the diagnostics once
    // until it changes.
    bool packagerCanRun();
    // Once on the diagnostics until the log works again; every time to the host.
    void reportLogProblem(const QString &problem);
    // Records the files kept in memory whose records the log did not take
    // before, keeping the claims of those it still does not take; how many
    // those are.
    int recordKeptFiles(ProcessLogSession &session);
    // Hands the working list to the screen, first leaving out what is
    // beyond the row limit.
    void publish(QList<FileItem> &working, ProcessLogSession &session, PassSummary &summary);

    WatchPassHost &m_host;
    ProcessLog &m_log;
    FileStabilityTracker &m_stability;
    WatchMemory &m_memory;
    const OptionalUser m_user;
    const WatchPassSettings m_settings;
    const PassScope m_scope;
    FolderEvents *const m_events;
    QSet<QString> m_waiting;
};

} // namespace korvane

Q_DECLARE_METATYPE(korvane::PassSummary)
