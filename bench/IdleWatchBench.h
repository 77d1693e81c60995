#pragma once

#include <QStringList>

namespace korvane::bench {

// The CPU an idle `korvane-batch watch` costs over a tree whose files are
// all recorded already: its user and system time from /proc/PID/stat over
// a stretch of time once its first look has ended, as a share of one core,
// beside the CPU time of one `find` listing of the same tree. Goal: <= 0.02
// of a core. Arguments: [--idle-files N] [--idle-seconds S]; the size
// defaults to 100,000 files, or KORVANE_BENCH_IDLE_FILES (1000000 for the
// full size).
int benchIdleWatch(const QStringList &arguments);

} // namespace korvane::bench
