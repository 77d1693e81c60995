#pragma once

namespace korvane::bench {

// Close-to-copy latency of a watcher with the default settings (looks every
// 5 s, 2 s stable time): `files` files written one after another into a
// watched sub-folder, each after a random pause of up to a second, timed
// from the writer's close until its row is completed (the copy in place).
// On a local disk against its goals (median <= stable time + 0.5 s, none
// above stable time + 1.5 s); then `fuseFiles` through a bindfs mount, where
// only the looks find them, checking that every file is encrypted once.
int benchLatency(int files, int fuseFiles);

} // namespace korvane::bench
