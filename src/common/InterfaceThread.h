#pragma once

#include <functional>

namespace korvane {

// Hand-over to the interface thread (Qt's main thread). Tasks run in the
// order they were queued.

// Queues `task` on the interface thread and returns at once.
void queueToInterfaceThread(std::function<void()> task);

// Runs `task` on the interface thread and waits until it has run. Must not be
// called on the interface thread (it would wait for itself): there it asserts
// in debug builds and runs the task directly otherwise.
void runOnInterfaceThreadAndWait(std::function<void()> task);

bool isInterfaceThread();

} // namespace korvane
