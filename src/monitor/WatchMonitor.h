#pragma once

#include "MonitorSnapshot.h"

#include <QHash>
#include <QObject>
#include <QUuid>

#include <chrono>
#include <memory>
#include <optional>

namespace korvane {

class AutoEncryptionState;
class WorkerThreads;
template<class Target>
class InterfaceHop;

// The counters, histograms and last outcomes of one watcher, kept on the
// interface thread from the state's signals, so that a scrape is answered
// from them at once. On a log with a registry, the registry is read by a
// worker thread at most once per look and kept for the status page.
class WatchMonitor : public QObject
{
    Q_OBJECT
public:
    // `state` must outlive the monitor.
    explicit WatchMonitor(AutoEncryptionState &state, QObject *parent = nullptr);
    ~WatchMonitor() override;

    // Interface thread; never waits.
    MonitorSnapshot snapshot() const;
    // The status page is being looked at: the registry is read again on a
    // worker, at most once a look, for this page or the next. Nothing reads
    // it (a count over every record) while no one looks.
    void pageAsked();

    static constexpr int kRecentOutcomes = 20;

private:
    void noteItem(int row);
    void passFinished();

    AutoEncryptionState &m_state;
    WorkerThreads *m_workers; // a child
    std::shared_ptr<InterfaceHop<WatchMonitor>> m_hop;
    Histogram m_packagerSeconds{packagerSecondsBuckets()};
    Histogram m_passSeconds{passSecondsBuckets()};
    QList<Outcome> m_recentOutcomes; // newest first
    // Each row's last status seen, and when the running ones started.
    QHash<QUuid, FileStatus> m_lastStatus;
    QHash<QUuid, std::chrono::steady_clock::time_point> m_runningSince;
    std::optional<FleetView> m_fleet;
    std::optional<std::chrono::steady_clock::time_point> m_lastFleetRead;
};

} // namespace korvane
