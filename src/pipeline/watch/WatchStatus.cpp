#include "WatchStatus.h"

#include "WatchPass.h"

namespace korvane {

void WatchStatus::add(const PassSummary &pass)
{
    encrypted += pass.encrypted;
    failed += pass.failed;
    // A pass that could not read the log knows nothing of the failing files.
    if (pass.logUsable) {
        backingOff = pass.backingOff;
        nextRetry = pass.nextRetry;
    }
    foldersProvisioned += quint64(pass.foldersProvisioned);
    profilesCreated += quint64(pass.profilesCreated);
    claimRenewalFailures += quint64(pass.claimRenewalFailures);
    // A pass that got to the folder, or never tried (the log refused it),
    // says nothing against the folder.
    if (pass.listed || !pass.listingProblem)
        watchedFolderProblem.reset();
    else
        watchedFolderProblem = pass.listingProblem;
}

WatcherState WatchStatus::state() const
{
    if (!watching)
        return WatcherState::stopped;
    if (watchedFolderProblem)
        return WatcherState::shareGone;
    if (logProblem)
        return WatcherState::waitingForLog;
    return WatcherState::watching;
}

WatcherReport WatchStatus::report() const
{
    WatcherReport report;
    report.state = state();
    report.encryptedSinceStart = encryptedSinceStart();
    report.failedSinceStart = failedSinceStart();
    report.encryptedLastHour = encryptedLastHour;
    report.failedLastHour = failedLastHour;
    report.inFlight = inFlightFiles;
    report.lastFailureFile = lastFailureFile;
    report.lastFailureReason = lastFailureReason;
    return report;
}

std::optional<std::chrono::milliseconds> WatchStatus::timeUntilNextLook(std::chrono::steady_clock::time_point now) const
{
    if (!nextLook)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*nextLook - now);
}

} // namespace korvane
