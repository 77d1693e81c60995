#pragma once

#include "LibraryMarker.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace korvane {

// One watcher as the shared log's registry of watchers holds it.
struct WatcherEntry
{
    QString workerId; // PostgresProcessLog::workerName()
    QString host;
    qint64 processId = 0;
    QString watchedFolder; // as that watcher's machine reaches it
    QString outputFolder;
    QString libraryId;
    QString pathBelowRoot; // the watched folder below its library's root
    QDateTime started;
    QDateTime lastLook;
};

// What a watcher is doing, as its registry row tells it. `gone` is never
// written: a row whose last look is older than kGoneLooks looks reads so.
enum class WatcherState { watching, waitingForLog, shareGone, stopped, gone };

// Looks without a heartbeat after which a watcher counts as gone.
inline constexpr int kGoneLooks = 3;

// The state in words for people ("waiting for the log") and as the stable
// key scripts read ("waiting_for_log"); the key is what the row stores.
QString watcherStateWords(WatcherState state);
QString watcherStateKey(WatcherState state);
std::optional<WatcherState> watcherStateFromKey(const QString &key);

// A file being encrypted, and since when (wall time).
struct FileInFlight
{
    QString filePath;
    QDateTime started;
    friend bool operator==(const FileInFlight &, const FileInFlight &) = default;
};

// What a watcher tells the registry at every look, beside its heartbeat.
struct WatcherReport
{
    WatcherState state = WatcherState::watching;
    int encryptedSinceStart = 0;
    int failedSinceStart = 0;
    int encryptedLastHour = 0;
    int failedLastHour = 0;
    QList<FileInFlight> inFlight;
    QString lastFailureFile;
    QString lastFailureReason;
    friend bool operator==(const WatcherReport &, const WatcherReport &) = default;
};

// The files in flight as the row stores them (a JSON array), and back.
QByteArray inFlightText(const QList<FileInFlight> &files);

// An earlier watcher's row that a watcher taking up the same folder on the
// same host replaces: one marked stopped, one gone (no look for three
// looks), or one whose process no longer runs (killed, and restarted at
// once by its service). Without this one crash would keep `status`
// failing for good.
bool replacedByANewWatcherHere(bool stoppedOrGone, qint64 processId);
QList<FileInFlight> inFlightFromText(const QByteArray &text);

// One row of the registry as `status` and the status page show it.
struct RegisteredWatcher
{
    QString host;
    qint64 processId = 0;
    QString watchedFolder;
    QString outputFolder;
    QDateTime started;
    QDateTime lastLook;
    std::chrono::milliseconds lookInterval{5000};
    WatcherReport report; // its state `gone` when the heartbeat is late
};

// The log's own totals.
struct LogTotals
{
    qint64 foldersMapped = 0;
    qint64 filesRecorded = 0;
    qint64 claimsHeld = 0;
    // The oldest claim's age; nothing without claims.
    std::optional<std::chrono::seconds> oldestClaimAge;
    qint64 foldersProvisioning = 0;
};

// Every registered watcher and the totals, as the log answered at `readAt`.
struct FleetView
{
    bool readable = false;
    QString problem;
    QDateTime readAt;
    QList<RegisteredWatcher> watchers;
    LogTotals totals;
};

// What a watcher asks for when it starts.
struct WatcherPlan
{
    QString watchedFolder;
    QString outputFolder;
    std::chrono::milliseconds lookInterval{5000};
};

// Why a watcher may not start on a shared log.
struct WatcherRefusal
{
    enum class Reason {
        overlap,    // another live watcher's folder contains this one or lies inside it
        noIdentity, // the watched folder's library mark can be neither read nor written
    };
    Reason reason = Reason::overlap;
    QString ourFolder;
    QString otherHost;   // overlap
    QString otherFolder; // overlap
    QString problem;     // noIdentity: the system's reason
};

// What registering a watcher came to.
struct WatcherStart
{
    enum class Outcome {
        registered,
        refused,
        unusable, // the log could not answer; the passes try again
    };
    Outcome outcome = Outcome::registered;
    std::optional<WatcherRefusal> refusal;
    QString problem; // unusable
};

// The refusal as one line for a terminal, in English.
QString watcherRefusalLine(const WatcherRefusal &refusal);

// The live watcher among `others` whose folder strictly contains the
// watched folder or lies inside it: `around` are the libraries at or above
// the watched folder (nearest first), `below` the markers beneath it. The
// same folder watched twice is no overlap.
std::optional<WatcherEntry> overlappingWatcher(const QList<LibraryPlace> &around, const QList<LibraryPlace> &below,
                                               const QList<WatcherEntry> &others);

} // namespace korvane
