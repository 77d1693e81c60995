#pragma once

#include "LibraryKeys.h"
#include "ProcessLog.h"

#include <functional>
#include <memory>

namespace korvane {

// A session of the shared log as the pipeline sees it: the pipeline speaks
// in absolute paths, the tables in library keys. The one place that turns
// one into the other, both ways; everything else goes through unchanged.
// `onRenewal` runs after each renewal of the claims, while packagers run.
std::unique_ptr<ProcessLogSession> withLibraryKeys(std::unique_ptr<ProcessLogSession> session, const LibraryKeys &keys,
                                                   std::function<void()> onRenewal);

} // namespace korvane
