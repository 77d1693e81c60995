/*
 * Adds a finished pass's encrypted and failed files to the running totals.
 */
#include "WatchTally.h"

#include "WatchPass.h"

namespace korvane {

void WatchTally::add(const PassSummary &pass)
{
    encrypted += pass.encrypted;
    failed += pass.failed;
}

} // namespace korvane
