#pragma once

#include "WatcherRegistration.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace korvane {

struct PassSummary;

// How a watched folder is watched: by looking at it every interval, or by
// the file system's events, with cheap looks as a safety net.
enum class WatchMethod { looking, events };

// What the watcher is doing and has come to, as one plain value: what the
// automatic screen's status line, `watch`'s messages and anything else that
// reports on watching read. Taken on the interface thread.
struct WatchStatus
{
    bool watching = false;
    // When watching last started (wall time); invalid before the first start.
    QDateTime since;
    // The last pass that reached the interface thread since watching
    // started: when it started and ended (wall time); invalid before one has.
    QDateTime lastLookStarted;
    QDateTime lastLookEnded;
    // A pass has started and its end has not reached the interface thread.
    bool looking = false;
    // When the next look is due, in the program clock's steady time; nothing
    // while not watching.
    std::optional<std::chrono::steady_clock::time_point> nextLook;
    // Files being encrypted now.
    int filesInFlight = 0;
    // Files encrypted and failed over all passes since watching started.
    int encrypted = 0;
    int failed = 0;
    // Why the last pass could not use the processing log; nothing when it could.
    std::optional<QString> logProblem;

    // Failing files: those that wait for a later try after failing
    // unchanged again and again, as the last pass found them, and the
    // earliest of those tries (wall time).
    int backingOff = 0;
    std::optional<QDateTime> nextRetry;

    // How the folder is watched, once the first look has found out: by
    // events, or by looking, for `methodReason` (a network share, the limit
    // of watches reached). Looking without a reason: not found out yet.
    WatchMethod method = WatchMethod::looking;
    QString methodReason;

    // The fleet view: what the registry row and the metrics tell.
    // The files being encrypted now, with their start (wall time).
    QList<FileInFlight> inFlightFiles;
    // Files encrypted and failed in the hour before the status was taken.
    int encryptedLastHour = 0;
    int failedLastHour = 0;
    // Files of the running pass that ended, not yet in `encrypted` and
    // `failed` (which count whole passes).
    int encryptedThisPass = 0;
    int failedThisPass = 0;
    int encryptedSinceStart() const { return encrypted + encryptedThisPass; }
    int failedSinceStart() const { return failed + failedThisPass; }
    // The last file that failed since watching started, and why.
    QString lastFailureFile;
    QString lastFailureReason;
    // Why the last pass could not list the watched folder; nothing when it could.
    std::optional<QString> watchedFolderProblem;
    // Since watching started: folders provisioned, licence profiles made,
    // renewals of the claims that failed.
    quint64 foldersProvisioned = 0;
    quint64 profilesCreated = 0;
    quint64 claimRenewalFailures = 0;
    // What the watcher is doing, in the registry's terms (never `gone`).
    WatcherState state() const;
    WatcherReport report() const;

    void add(const PassSummary &pass);
    // Until the next look at `now`: negative once it is overdue, nothing
    // while not watching.
    std::optional<std::chrono::milliseconds> timeUntilNextLook(std::chrono::steady_clock::time_point now) const;
};

} // namespace korvane
