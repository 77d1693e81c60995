/*
 * Keeps the settings of automatic encryption behind one mutex, so that one thread can change them
 * while another reads them. The getters return copies, and snapshot() copies all of m_pass under a
 * single lock. The selected right lies outside m_pass and has to be asked for by itself.
 */
#include "AutoEncryptionSettings.h"

#include "PackagerPool.h"

#include <algorithm>

namespace korvane {

std::optional<QString> AutoEncryptionSettings::watchDirectory() const
{
    std::lock_guard lock(m_mutex);
    return m_pass.watchDirectory;
}

void AutoEncryptionSettings::setWatchDirectory(const std::optional<QString> &folder)
{
    std::lock_guard lock(m_mutex);
    m_pass.watchDirectory = folder;
}

std::optional<QString> AutoEncryptionSettings::outputDirectory() const
{
    std::lock_guard lock(m_mutex);
    return m_pass.outputDirectory;
}

void AutoEncryptionSettings::setOutputDirectory(const std::optional<QString> &folder)
{
    std::lock_guard lock(m_mutex);
    m_pass.outputDirectory = folder;
}

std::optional<Right> AutoEncryptionSettings::selectedRight() const
{
    std::lock_guard lock(m_mutex);
    return m_selectedRight;
}

void AutoEncryptionSettings::setSelectedRight(const std::optional<Right> &right)
{
    // Not part of snapshot(): a reader that holds an older snapshot still gets the new right from
    // selectedRight().
    std::lock_guard lock(m_mutex);
    m_selectedRight = right;
}

std::chrono::milliseconds AutoEncryptionSettings::stabilityWindow() const
{
    std::lock_guard lock(m_mutex);
    return m_pass.stabilityWindow;
}

void AutoEncryptionSettings::setStabilityWindow(std::chrono::milliseconds window)
{
    std::lock_guard lock(m_mutex);
    m_pass.stabilityWindow = window;
}

void AutoEncryptionSettings::setStabilityClock(StabilityClock clock)
{
    std::lock_guard lock(m_mutex);
    m_pass.stabilityClock = std::move(clock);
}

int AutoEncryptionSettings::jobs() const
{
    std::lock_guard lock(m_mutex);
    return m_pass.jobs;
}

void AutoEncryptionSettings::setJobs(int jobs)
{
    std::lock_guard lock(m_mutex);
    // Zero and negative numbers become 1 and too large ones the pool's limit, so jobs() may return
    // another number than was set.
    m_pass.jobs = std::clamp(jobs, 1, PackagerPool::kLargestCapacity);
}

AutoPassSettings AutoEncryptionSettings::snapshot() const
{
    // One lock for the whole copy: with separate getters, a change could fall between two reads
    // and mix old and new values.
    std::lock_guard lock(m_mutex);
    return m_pass;
}

} // namespace korvane
