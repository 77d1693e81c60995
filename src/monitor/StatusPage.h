#pragma once

#include <QByteArray>
#include <QString>

namespace korvane {

struct MonitorSnapshot;

// One HTML document, made on the server, that refreshes itself every five
// seconds: this watcher's state and counts, its files in flight, its last
// outcomes and, when the log keeps a registry, every registered watcher.
// Every outside text on it is escaped.
QByteArray statusPage(const MonitorSnapshot &snapshot);

} // namespace korvane
