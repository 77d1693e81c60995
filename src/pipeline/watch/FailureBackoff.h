#pragma once

#include "ProcessLog.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

namespace korvane {

struct StabilityProbe;
struct WatchMemory;

// How long a file that keeps failing unchanged waits before its next try:
// nothing for the first kFailuresBeforeBackoff - 1 failures (it is tried
// again as any file is, every second look), then kFirstBackoff, doubling
// with each failure up to kLongestBackoff.
struct FailureBackoffRule
{
    static constexpr int kFailuresBeforeBackoff = 3;
    static constexpr std::chrono::minutes kFirstBackoff{1};
    static constexpr std::chrono::minutes kLongestBackoff{60};

    // Whether `failure` was recorded for the file as `seen` is now: same
    // size, modification time and inode.
    static bool sameFile(const FileFailure &failure, const StabilityProbe &seen);
    // The record after another failure of the file as `seen` at `now`
    // (wall time): the count goes on for an unchanged file and starts over
    // for a changed one.
    static FileFailure failedAgain(const std::optional<FileFailure> &previous, const QString &filePath,
                                   const StabilityProbe &seen, const QDateTime &now);
    // The wait after `failures` failures of an unchanged file; nothing: none.
    static std::optional<std::chrono::minutes> waitAfter(int failures);
    // Whether the file as `seen` must wait at `now`: unchanged since the
    // failure and its next try still ahead. A changed file never waits.
    static bool holdsBack(const FileFailure &failure, const StabilityProbe &seen, const QDateTime &now);
};

// The failures of watched files as one pass sees them: in the processing
// log, so that another process can show them and every watcher sharing the
// log honours one wait; in `memory` for those the log did not take, which
// then count over what the log says.
class FailingFiles
{
public:
    FailingFiles(ProcessLogSession &log, WatchMemory &memory);

    // The file's failures, nothing when it has none (or none could be read).
    std::optional<FileFailure> failureOf(const QString &filePath);
    // When the file as `seen` may be tried again, if it must wait now.
    std::optional<QDateTime> heldBackUntil(const QString &filePath, const StabilityProbe &seen);
    // After a failed run; the time of the next try, if the file must wait.
    std::optional<QDateTime> noteFailure(const QString &filePath);
    // After a success, or when asked to try it again.
    void noteSuccess(const QString &filePath);

private:
    ProcessLogSession &m_log;
    WatchMemory &m_memory;
};

} // namespace korvane
