#include "FailureBackoff.h"

#include "Clock.h"
#include "FileStabilityTracker.h"
#include "WatchMemory.h"

#include <algorithm>

namespace korvane {

bool FailureBackoffRule::sameFile(const FileFailure &failure, const StabilityProbe &seen)
{
    return seen.attributesRead && failure.size == seen.size && failure.modifiedNs == seen.modifiedNs
           && failure.inode == seen.inode;
}

std::optional<std::chrono::minutes> FailureBackoffRule::waitAfter(int failures)
{
    if (failures < kFailuresBeforeBackoff)
        return std::nullopt;
    // Doubling from the first wait; the shift stops long before it could overflow.
    const int doublings = std::min(failures - kFailuresBeforeBackoff, 16);
    return std::min<std::chrono::minutes>(kFirstBackoff * (qint64(1) << doublings), kLongestBackoff);
}

FileFailure FailureBackoffRule::failedAgain(const std::optional<FileFailure> &previous, const QString &filePath,
                                            const StabilityProbe &seen, const QDateTime &now)
{
    FileFailure failure;
    failure.filePath = filePath;
    failure.size = seen.size;
    failure.modifiedNs = seen.modifiedNs;
    failure.inode = seen.inode;
    failure.failures = previous && sameFile(*previous, seen) ? previous->failures + 1 : 1;
    if (const std::optional<std::chrono::minutes> wait = waitAfter(failure.failures))
        failure.nextTry = now.toUTC().addSecs(std::chrono::duration_cast<std::chrono::seconds>(*wait).count());
    return failure;
}

bool FailureBackoffRule::holdsBack(const FileFailure &failure, const StabilityProbe &seen, const QDateTime &now)
{
    return failure.nextTry && sameFile(failure, seen) && now < *failure.nextTry;
}

FailingFiles::FailingFiles(ProcessLogSession &log, WatchMemory &memory)
    : m_log(log)
    , m_memory(memory)
{
}

std::optional<FileFailure> FailingFiles::failureOf(const QString &filePath)
{
    if (const auto kept = m_memory.failedFiles.constFind(filePath); kept != m_memory.failedFiles.cend())
        return *kept;
    return m_log.lookUpFailure(filePath).failure;
}

std::optional<QDateTime> FailingFiles::heldBackUntil(const QString &filePath, const StabilityProbe &seen)
{
    // Most files never failed: one look at the log tells.
    const std::optional<FileFailure> failure = failureOf(filePath);
    if (!failure || !FailureBackoffRule::holdsBack(*failure, seen, programClock()->wallNow()))
        return std::nullopt;
    return failure->nextTry;
}

std::optional<QDateTime> FailingFiles::noteFailure(const QString &filePath)
{
    const FileFailure failure =
        FailureBackoffRule::failedAgain(failureOf(filePath), filePath, probeFile(filePath), programClock()->wallNow());
    if (m_log.storeFailure(failure)) {
        m_memory.failedFiles.remove(filePath);
    } else if (m_memory.failedFiles.contains(filePath)
               || m_memory.failedFiles.size() < WatchMemory::kLargestFailedFiles) {
        // Beyond the memory's room the file is tried as if it never failed.
        m_memory.failedFiles.insert(filePath, failure);
    }
    return failure.nextTry;
}

void FailingFiles::noteSuccess(const QString &filePath)
{
    // Both places: a record the log took after one it did not. Read first:
    // most files never failed, and a read costs the log less than a write.
    m_memory.failedFiles.remove(filePath);
    if (m_log.lookUpFailure(filePath).failure)
        m_log.clearFailure(filePath);
}

} // namespace korvane
