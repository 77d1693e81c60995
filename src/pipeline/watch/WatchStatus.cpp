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
}

std::optional<std::chrono::milliseconds> WatchStatus::timeUntilNextLook(std::chrono::steady_clock::time_point now) const
{
    if (!nextLook)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*nextLook - now);
}

} // namespace korvane
