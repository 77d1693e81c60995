#pragma once

#include "CatalogueEntry.h"
#include "FileStabilityTracker.h"

#include <QString>

#include <chrono>
#include <mutex>
#include <optional>

namespace korvane {

// What one watch pass works with, fixed when it starts.
struct WatchPassSettings
{
    std::optional<QString> watchDirectory;
    std::optional<QString> outputDirectory;
    std::chrono::milliseconds stabilityWindow = FileStabilityTracker::kDefaultWindow;
    int jobs = 1; // files of a sub-folder encrypted at once

    // The rows the list keeps: beyond them the oldest completed ones that
    // the log holds are left out (History lists them), so that a watcher's
    // memory does not grow with every file it encrypts.
    static constexpr int kDefaultRowLimit = 10000;
    int rowLimit = kDefaultRowLimit;
};

// The settings of automatic mode as the screen or the command line sets them;
// any thread may read them.
class WatchSettings
{
public:
    std::optional<QString> watchDirectory() const;
    void setWatchDirectory(const std::optional<QString> &folder);
    std::optional<QString> outputDirectory() const;
    void setOutputDirectory(const std::optional<QString> &folder);
    // Read by a pass each time it provisions a new folder, not fixed per pass.
    std::optional<Right> selectedRight() const;
    void setSelectedRight(const std::optional<Right> &right);
    // How long a file's size must stay the same (the stable time); the
    // screen and `watch --stable-seconds` set it, a pass reads it when it starts.
    std::chrono::milliseconds stabilityWindow() const;
    void setStabilityWindow(std::chrono::milliseconds window);
    // How many files of a sub-folder a pass encrypts at once (1 by default, at
    // most PackagerPool::kLargestCapacity); `watch --jobs` sets it, a pass
    // reads it when it starts.
    int jobs() const;
    void setJobs(int jobs);
    // The rows a pass leaves in the list (WatchPassSettings::rowLimit);
    // read when a pass starts.
    int rowLimit() const;
    void setRowLimit(int rows);

    // How often watching looks at the folder (every five seconds by default);
    // read when watching starts.
    std::chrono::milliseconds lookInterval() const;
    void setLookInterval(std::chrono::milliseconds interval);

    // Where the file system's events are trusted, a look lists only what
    // they named; a whole look comes at least this often (every ten minutes
    // by default) as the last safety net. Read when watching starts.
    std::chrono::milliseconds wholeLookInterval() const;
    void setWholeLookInterval(std::chrono::milliseconds interval);
    // The most folders watched for events (0, the default: as many as
    // fs.inotify.max_user_watches allows); past it looks stay whole. Read
    // when watching starts.
    qsizetype eventWatchLimit() const;
    void setEventWatchLimit(qsizetype limit);

    WatchPassSettings snapshot() const;

    static constexpr std::chrono::milliseconds kDefaultLookInterval{5000};
    static constexpr std::chrono::milliseconds kDefaultWholeLookInterval{std::chrono::minutes(10)};

private:
    mutable std::mutex m_mutex;
    WatchPassSettings m_pass;
    std::chrono::milliseconds m_lookInterval = kDefaultLookInterval;
    std::chrono::milliseconds m_wholeLookInterval = kDefaultWholeLookInterval;
    qsizetype m_eventWatchLimit = 0;
    std::optional<Right> m_selectedRight;
};

} // namespace korvane
