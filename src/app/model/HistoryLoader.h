#pragma once

#include "ProcessLog.h"

#include <QObject>

#include <memory>

namespace korvane {

template<class Target>
class InterfaceHop;
class WorkerThreads;

// Reads the processing log's history (the watched files' records and the
// manual batches' files) on a worker thread, so that a slow or
// silent server never holds the interface up. Lives on the interface thread;
// destroying it waits for the read that runs (the log gives up on its own).
class HistoryLoader : public QObject
{
    Q_OBJECT
public:
    explicit HistoryLoader(std::shared_ptr<ProcessLog> log, QObject *parent = nullptr);
    ~HistoryLoader() override;

    // Reads the whole history; loaded() brings it. False, and nothing new
    // asked, while a read runs: its answer serves this request too.
    bool load();
    bool isLoading() const { return m_loading; }

Q_SIGNALS:
    void loadingChanged(bool loading);
    // On the interface thread, once per read: the manual batches first,
    // then the watched files, whose arrival ends the read.
    void manualLoaded(const korvane::ManualHistory &history);
    void loaded(const korvane::History &history);

private:
    void finish(const History &history, const ManualHistory &manual);

    const std::shared_ptr<ProcessLog> m_log;
    std::shared_ptr<InterfaceHop<HistoryLoader>> m_hop;
    WorkerThreads *m_workers; // a child
    bool m_loading = false;
};

} // namespace korvane
