#pragma once

#include <QDateTime>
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

    void add(const PassSummary &pass);
    // Until the next look at `now`: negative once it is overdue, nothing
    // while not watching.
    std::optional<std::chrono::milliseconds> timeUntilNextLook(std::chrono::steady_clock::time_point now) const;
};

} // namespace korvane
