/*
 * Keeps the settings of watching behind one mutex, so that a thread can change them while others
 * read. A getter builds its copy of the value before the lock is let go, and three setters first
 * bring a number into range. What a pass needs sits together in m_pass, which snapshot copies in
 * one piece; the right, the look intervals and the limit of event watches stay outside it and are
 * read one by one.
 */
#include "WatchSettings.h"

#include "PackagerPool.h"

#include <algorithm>

namespace korvane {

std::optional<QString> WatchSettings::watchDirectory() const
{
    std::lock_guard lock(m_mutex);
    return m_pass.watchDirectory;
}

void WatchSettings::setWatchDirectory(const std::optional<QString> &folder)
{
    std::lock_guard lock(m_mutex);
    m_pass.watchDirectory = folder;
}

std::optional<QString> WatchSettings::outputDirectory() const
{
    std::lock_guard lock(m_mutex);
    return m_pass.outputDirectory;
}

void WatchSettings::setOutputDirectory(const std::optional<QString> &folder)
{
    std::lock_guard lock(m_mutex);
    m_pass.outputDirectory = folder;
}

std::optional<Right> WatchSettings::selectedRight() const
{
    std::lock_guard lock(m_mutex);
    return m_selectedRight;
}

void WatchSettings::setSelectedRight(const std::optional<Right> &right)
{
    std::lock_guard lock(m_mutex);
    m_selectedRight = right;
}

std::chrono::milliseconds WatchSettings::stabilityWindow() const
{
    std::lock_guard lock(m_mutex);
    return m_pass.stabilityWindow;
}

void WatchSettings::setStabilityWindow(std::chrono::milliseconds window)
{
    std::lock_guard lock(m_mutex);
    m_pass.stabilityWindow = window;
}

std::chrono::milliseconds WatchSettings::lookInterval() const
{
    std::lock_guard lock(m_mutex);
    return m_lookInterval;
}

void WatchSettings::setLookInterval(std::chrono::milliseconds interval)
{
    std::lock_guard lock(m_mutex);
    m_lookInterval = interval;
}

int WatchSettings::jobs() const
{
    std::lock_guard lock(m_mutex);
    return m_pass.jobs;
}

void WatchSettings::setJobs(int jobs)
{
    std::lock_guard lock(m_mutex);
    // Stored already in range, so the getter and the snapshot never give less than one job: 0 or
    // -3 becomes 1, and a number above the pool's largest capacity becomes that capacity.
    m_pass.jobs = std::clamp(jobs, 1, PackagerPool::kLargestCapacity);
}

std::chrono::milliseconds WatchSettings::wholeLookInterval() const
{
    std::lock_guard lock(m_mutex);
    return m_wholeLookInterval;
}

void WatchSettings::setWholeLookInterval(std::chrono::milliseconds interval)
{
    std::lock_guard lock(m_mutex);
    m_wholeLookInterval = interval;
}

qsizetype WatchSettings::eventWatchLimit() const
{
    std::lock_guard lock(m_mutex);
    return m_eventWatchLimit;
}

void WatchSettings::setEventWatchLimit(qsizetype limit)
{
    std::lock_guard lock(m_mutex);
    // A negative limit becomes 0, which stands for no limit of our own rather than for no watches.
    m_eventWatchLimit = std::max<qsizetype>(limit, 0);
}

int WatchSettings::rowLimit() const
{
    std::lock_guard lock(m_mutex);
    return m_pass.rowLimit;
}

void WatchSettings::setRowLimit(int rows)
{
    std::lock_guard lock(m_mutex);
    // A negative number is stored as 0.
    m_pass.rowLimit = qMax(rows, 0);
}

WatchPassSettings WatchSettings::snapshot() const
{
    // One lock covers the whole copy, so a setter can't change a field halfway through it. Two
    // setter calls are still two steps: a snapshot taken between them has the new watch folder
    // with the old output folder.
    std::lock_guard lock(m_mutex);
    return m_pass;
}

} // namespace korvane
