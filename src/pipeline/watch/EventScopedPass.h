#pragma once

#include "FolderEvents.h"
#include "User.h"
#include "WatchPass.h"
#include "WatchSettings.h"

#include <chrono>
#include <memory>
#include <optional>

namespace korvane {

class FileStabilityTracker;
class ProcessLog;
struct WatchMemory;

// One watch pass in the scope the folder's events allow (without events,
// or until they can be trusted, a whole one), on a worker thread: checks
// once what file system the folder lies on, and says once on the
// diagnostics which way the folder is watched (by looking: why).
class EventScopedPass
{
public:
    EventScopedPass(std::shared_ptr<FolderEvents> events, std::chrono::milliseconds lookInterval);

    PassSummary run(WatchPassHost &host, ProcessLog &log, FileStabilityTracker &stability, WatchMemory &memory,
                    const OptionalUser &user, const WatchPassSettings &settings);
    // How the folder is watched, when this pass found that out or changed it.
    const std::optional<FolderEvents::MethodChange> &methodChange() const { return m_methodChange; }

    // A look is due again this long after a pass saw a file its stable
    // time still has to pass for: a timer is never quite on time.
    static constexpr std::chrono::milliseconds kLookAgainMargin{25};

private:
    void checkFileSystem(const QString &watchFolder);

    std::shared_ptr<FolderEvents> m_events;
    std::chrono::milliseconds m_lookInterval;
    std::optional<FolderEvents::MethodChange> m_methodChange;
};

// Work left from an earlier pass that only a whole look takes up.
bool hasLeftoverWork(const WatchMemory &memory);

// The diagnostic lines telling how a folder is watched.
QString watchedByLookingLine(const QString &folder, std::chrono::milliseconds lookInterval, const QString &reason);
QString watchedByEventsLine(const QString &folder, std::chrono::milliseconds wholeLookInterval);

} // namespace korvane
