#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace korvane {

// A future that is ready once `flag` is false, looked at every `interval` on
// a pool thread that keeps the flag's owner alive. For a close action that
// must not block the interface thread while work ends.
std::shared_future<void> whenCleared(std::shared_ptr<const std::atomic<bool>> flag, std::chrono::milliseconds interval);

} // namespace korvane
