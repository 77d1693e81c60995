#pragma once

#include "FolderLicense.h"
#include "WatcherRegistration.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace korvane {

class ProcessLogSession;

// A watched sub-folder's row, as provisioning writes it.
struct FolderRecord
{
    QString folderName;
    QString folderPath;
    QString licenseId;
    QString productId;
    QString packagerParameter;
};

// A watched sub-folder whose licence profile is being made: what has been
// done so far, so that whoever goes on with it makes no second profile. It
// exists from just before the profile is asked for until the folder's row
// is written.
struct FolderProvisioning
{
    QString folderPath;
    QString folderName;
    QString productId;
    QString licenseId;         // empty until the service has answered with it
    QString packagerParameter; // empty until fetched
    int attempts = 0;          // the attempts that failed so far
    QDateTime nextAttempt;     // wall time; invalid: at once
    friend bool operator==(const FolderProvisioning &, const FolderProvisioning &) = default;
};

// What the log says about a folder being provisioned.
struct ProvisioningLookup
{
    bool readable = false; // false: the log could not answer
    std::optional<FolderProvisioning> provisioning;
};

// An encrypted file's row.
struct FileRecord
{
    QString fileName;
    QString filePath;
    QString profileId;
    QString licenseProfileName;
};

// One encrypted file's row as the history shows it.
struct HistoryRecord
{
    QString filePath;
    QString fileName;
    QString folderName; // the licence profile's (watched sub-folder's) name
    QString licenseProfileId;
    QString time; // local time, "YYYY-MM-DD HH:MM:SS" as the log stores it
};

// Which rows the history holds: all, or those of one folder name (exact),
// or those recorded on or after a day; both together narrow further.
struct HistoryQuery
{
    std::optional<QString> folder;
    std::optional<QDate> since;
};

// The history, newest first; when the log could not answer, no records and
// the reason in `problem`.
struct History
{
    bool readable = false;
    QString problem;
    QList<HistoryRecord> records;
};

// A file that watching failed to encrypt, as it was on disk when it last
// failed: how often it has failed since it last changed, and when it may be
// tried again. Kept by path (a library key on a shared log).
struct FileFailure
{
    QString filePath;
    qint64 size = 0;
    qint64 modifiedNs = 0; // nanoseconds since the epoch
    quint64 inode = 0;
    int failures = 0;
    std::optional<QDateTime> nextTry; // wall time, UTC; nothing: at the next look
    friend bool operator==(const FileFailure &, const FileFailure &) = default;
};

// What the log says about one file's failures.
struct FailureLookup
{
    bool readable = false; // false: the log could not answer
    std::optional<FileFailure> failure;
};

// The files watching keeps failing on, by path; when the log could not
// answer, none and the reason in `problem`.
struct FailedFiles
{
    bool readable = false;
    QString problem;
    QList<FileFailure> files;
};

// One file of a manual batch as the log keeps it, beside the watched files:
// what was encrypted, where to, with which licence profile and how it ended.
struct ManualBatchRecord
{
    QString filePath;
    QString outputPath; // where the copy went; empty when none was kept
    QString licenseProfileId;
    QString licenseProfileName; // as the catalogue named it; empty when unknown
    bool completed = false;
    QString reason; // why it failed
    QString time;   // when read back: local time, "YYYY-MM-DD HH:MM:SS"
    friend bool operator==(const ManualBatchRecord &, const ManualBatchRecord &) = default;
};

// The manual batches' files, newest first; as History when unreadable.
struct ManualHistory
{
    bool readable = false;
    QString problem;
    QList<ManualBatchRecord> records;
};

// What forgetting one file's record came to.
enum class ForgetResult { removed, noRecord, logUnusable };

// What the log says about one watched sub-folder.
struct FolderLookup
{
    bool readable = false; // false: the log could not answer
    bool mapped = false;   // a row exists for the folder
    // The row's IDs; absent when the row cannot be read or has no licence ID.
    std::optional<FolderLicense> license;
};

// What claiming a file before encrypting it came to. Several workers may
// share one log; the one granted the claim encrypts the file.
enum class FileClaim {
    granted,  // not recorded, and no other worker holds it
    taken,    // recorded already, or another worker is encrypting it
    unusable, // the log could not answer
};

// Held while one worker provisions a watched sub-folder: another worker
// sharing the log waits for it, then finds the mapping. Released when it
// goes.
class FolderHold
{
public:
    virtual ~FolderHold() = default;
};

// The processing log: which licence profile was made for each watched
// sub-folder and which files were encrypted. Other copies of the tool may
// share it. Its calls may wait long for a server (never on the interface
// thread: the desktop screens run them on their workers) and may come from
// several threads at once; sessions belong to one pass.
class ProcessLog
{
public:
    virtual ~ProcessLog() = default;

    // Where the log is, as the user is shown it (never with a password).
    virtual QString location() const = 0;
    // Creates what is missing, with a diagnostic line for each table.
    virtual void prepare() = 0;
    // A session for one pass, on the pass's thread; null, with the reason in
    // `problem`, when the log cannot be opened or its tables cannot be read.
    virtual std::unique_ptr<ProcessLogSession> openSession(QString *problem = nullptr) = 0;
    // The encrypted files' rows.
    virtual History history(const HistoryQuery &query) = 0;
    // Removes the record of exactly this path, so that watching encrypts the
    // file again, and its failures, so that it is tried at the next look;
    // `problem` says why when the log is unusable.
    virtual ForgetResult forget(const QString &filePath, QString *problem = nullptr) = 0;
    // The files that failed while watching and wait for another try.
    virtual FailedFiles failedFiles() = 0;

    // Manual batches: one row per file that ran (completed or failed), in a
    // table of their own, so that watching never takes them for its records.
    // False, with the reason in `problem`, when the row was not written.
    virtual bool recordManualFile(const ManualBatchRecord &record, QString *problem = nullptr)
    {
        (void)record;
        if (problem)
            *problem = QStringLiteral("this processing log keeps no manual batches");
        return false;
    }
    virtual ManualHistory manualHistory() { return {true, {}, {}}; }

    // Whether a watcher must register before it watches: true for a log
    // that other watchers share, where two of them over overlapping folders
    // would provision one folder twice.
    virtual bool registersWatchers() const { return false; }
    // Whether watchers on other machines share the log (and its registry).
    virtual bool sharedByMachines() const { return false; }
    // Registers this copy of the tool as the watcher of `plan`'s folder,
    // unless another live watcher's folder overlaps it. One watcher per log.
    virtual WatcherStart registerWatcher(const WatcherPlan &plan)
    {
        (void)plan;
        return {};
    }
    // At every look: tells the others this watcher is still there, or
    // registers it when the log could not be reached before. Anything but
    // `registered` means the pass must not run.
    virtual WatcherStart refreshWatcher() { return {}; }
    // When watching stops.
    virtual void unregisterWatcher() {}

    // The fleet view. What this watcher's row says at its next look (any
    // thread; never waits for the log).
    virtual void reportWatcher(const WatcherReport &report) { (void)report; }
    // Every watcher registered in the log, and the log's totals.
    virtual FleetView fleet()
    {
        FleetView view;
        view.readable = true;
        view.readAt = QDateTime::currentDateTimeUtc();
        return view;
    }
};

// The log as one watch pass uses it, from the pass's thread only.
class ProcessLogSession
{
public:
    virtual ~ProcessLogSession() = default;

    virtual FolderLookup lookUpFolder(const QString &folderPath) = 0;
    // Also ends the folder's provisioning, in the same step.
    virtual bool recordFolder(const FolderRecord &record) = 0;
    // The folder's provisioning as the log keeps it for every worker. A log
    // that is not shared keeps none (readable, nothing): its one watcher
    // remembers its own.
    virtual ProvisioningLookup lookUpProvisioning(const QString &folderPath) = 0;
    // Stores what was done so far, replacing what was stored; asked before
    // each step, so that a worker killed meanwhile leaves it behind. True
    // when kept (always on a log that is not shared).
    virtual bool storeProvisioning(const FolderProvisioning &provisioning) = 0;
    // The recorded file paths below `folderPath`; absent when the log could
    // not answer.
    virtual std::optional<QSet<QString>> recordedFilesBelow(const QString &folderPath) = 0;
    // Whether the file is in the log now (false when the log cannot answer):
    // asked just before a file is encrypted, since another copy of the tool
    // may have recorded it after the scan.
    virtual bool isFileRecorded(const QString &filePath) = 0;
    // The folder name stored with a licence ID (empty when there is none).
    virtual QString folderNameForLicense(const QString &licenseId) = 0;
    // False when the row could not be written (one for the path is there).
    // Drops this worker's claim on the file in the same step; a row not
    // written leaves the claim as it was.
    virtual bool recordFile(const FileRecord &record) = 0;

    // Whether other workers may write to the log while this session runs.
    virtual bool isShared() const = 0;
    // Holds the folder against other workers until the hold goes; null when
    // the log could not answer. Look the folder up again inside the hold.
    virtual std::unique_ptr<FolderHold> holdFolder(const QString &folderPath) = 0;
    // Asked just before a file is encrypted, in place of isFileRecorded.
    virtual FileClaim claimFile(const QString &filePath) = 0;
    // Gives up a claim without a record (the run failed or was skipped).
    virtual void releaseFile(const QString &filePath) = 0;
    // How often the claims held must be renewed while their packagers run;
    // nothing when claims never lapse.
    virtual std::optional<std::chrono::milliseconds> claimRenewalInterval() const = 0;
    // Extends every claim this session holds; false when the log could not.
    virtual bool renewClaims() = 0;
    // Whether this worker still holds its claim on the file, asked just
    // before a finished run's output takes its final name: a claim that
    // lapsed or was taken over means another worker may be encrypting the
    // file. Always true on a log that is not shared.
    virtual bool holdsClaim(const QString &filePath) = 0;
    // Why the log let this session's work down (a statement failed, so that
    // a folder or file was left for a later pass); empty while it has not.
    virtual QString failure() const = 0;
    // Keeps this worker's claim on a file that is encrypted but whose record
    // the log has not taken yet: taken again or renewed now, and left in
    // place when the session ends (which lets go of the worker's other
    // claims), so that no other worker encrypts the file while its record
    // waits. False when the log could not renew it. Always true on a log
    // that is not shared.
    virtual bool keepClaim(const QString &filePath) = 0;

    // A file's failures, so that every watcher sharing the log holds back
    // the same damaged file. Stored whole, replacing what was there; false
    // when the log did not take it (the watcher then remembers it itself).
    virtual FailureLookup lookUpFailure(const QString &filePath) = 0;
    virtual bool storeFailure(const FileFailure &failure) = 0;
    // After a success: the file has no failures to hold it back.
    virtual bool clearFailure(const QString &filePath) = 0;
};

// How long a worker's claim on a file lasts unless renewed: a worker killed
// mid-file loses it after this long, and another worker takes the file.
inline constexpr std::chrono::seconds kDefaultClaimLease{120};

// How long opening a connection to a PostgreSQL log may take, unless its
// address says otherwise. libpq counts whole seconds and takes at least 2.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};

struct ProcessLogOptions
{
    std::chrono::milliseconds claimLease = kDefaultClaimLease;
    std::chrono::seconds connectTimeout = kDefaultConnectTimeout;
};

// The one place that decides which log the tool uses, from its address: a
// libpq connection URI (postgresql://... or postgres://..., any case) for a
// PostgreSQL log that several workers share, anything else the path of a
// SQLite file (a relative one taken from the working directory, and shown
// absolute). Empty means KORVANE_PROCESS_LOG, and when that is unset too,
// <home>/FileProcessLogDB.db. Nothing is opened until the log is used.
std::shared_ptr<ProcessLog> openProcessLog(const QString &address, const ProcessLogOptions &options = {});

} // namespace korvane
