#pragma once

#include "LibraryKeys.h"
#include "ProcessLog.h"

#include <chrono>

#include <memory>
#include <mutex>

namespace korvane {

class PostgresConnection;

// The processing log in a PostgreSQL database that any number of watchers,
// on any number of machines, share. Beside the two tables every log has, it
// keeps a claim per file being encrypted (with a lease its worker renews)
// and the schema's version; a sub-folder is provisioned under an advisory
// lock on its path. Sessions take the one idle connection when there is one.
class PostgresProcessLog : public ProcessLog
{
public:
    // The schema this build creates and reads.
    static constexpr int kSchemaVersion = 3;

    PostgresProcessLog(QString uri, ProcessLogOptions options = {});
    ~PostgresProcessLog() override;

    QString location() const override { return m_shownLocation; }
    void prepare() override;
    std::unique_ptr<ProcessLogSession> openSession(QString *problem = nullptr) override;
    History history(const HistoryQuery &query) override;
    ForgetResult forget(const QString &filePath, QString *problem = nullptr) override;
    FailedFiles failedFiles() override;
    // PostgresManualBatches.cpp
    bool recordManualFile(const ManualBatchRecord &record, QString *problem = nullptr) override;
    ManualHistory manualHistory() override;

    // Who this worker is in the claims it takes: host, process and a random part.
    const QString &workerName() const { return m_worker; }

    // The registry of watchers (PostgresWatchers.cpp). A watcher is live
    // while its last look is less than kLiveLooks leases (or look
    // intervals, when longer) old: it looks at least once an interval, and
    // renews its claims four times a lease while a packager runs.
    static constexpr int kLiveLooks = 3;
    bool registersWatchers() const override { return true; }
    bool sharedByMachines() const override { return true; }
    WatcherStart registerWatcher(const WatcherPlan &plan) override;
    WatcherStart refreshWatcher() override;
    void unregisterWatcher() override;
    void reportWatcher(const WatcherReport &report) override;
    FleetView fleet() override;
    // The watchers live now, this one among them; nothing when the log
    // could not answer.
    std::optional<QList<WatcherEntry>> liveWatchers(QString *problem = nullptr);
    // Where this log's keys lead on this machine.
    const LibraryKeys &libraryKeys() const { return m_keys; }

    // A connection whose schema is usable (made when missing), or null with
    // the reason in `problem`. Hand it back with `giveBack`.
    std::unique_ptr<PostgresConnection> take(QString *problem);
    void giveBack(std::unique_ptr<PostgresConnection> connection);

private:
    // Creates what is missing; false with the reason when the schema cannot
    // be made or is newer than this build.
    bool ensureSchema(PostgresConnection &connection, QString *problem, bool announce);

    // The registry's part: under m_registrationMutex.
    WatcherStart registerNow(const WatcherPlan &plan, const LibraryPlace &place);
    bool refreshNow(const WatcherPlan &plan, const LibraryPlace &place);
    // Inside the registration's transaction; the error, or nothing.
    QString replaceEarlierWatchers(PostgresConnection &connection, const WatcherPlan &plan);
    void refreshAfterRenewal();
    std::chrono::milliseconds liveWindow(const WatcherPlan &plan) const;
    // The registration statement's parameters, the report's among them.
    QList<QByteArray> registration(const WatcherPlan &plan, const LibraryPlace &place);
    // Learns the roots of the libraries this machine's watchers registered.
    void learnRootsOfThisHost(PostgresConnection &connection);

    const QString m_uri;
    const QString m_shownLocation;
    const ProcessLogOptions m_options;
    const QString m_worker;
    std::mutex m_idleMutex;
    std::unique_ptr<PostgresConnection> m_idle; // guarded by m_idleMutex
    LibraryKeys m_keys;
    std::mutex m_registrationMutex;
    std::optional<WatcherPlan> m_plan;   // while watching
    std::optional<LibraryPlace> m_place; // the watched folder's library
    bool m_registered = false;
    std::chrono::steady_clock::time_point m_lastRefresh;
    std::mutex m_reportMutex;
    WatcherReport m_report; // guarded by m_reportMutex
};

// The PostgreSQL log at `address` when it is a postgresql:// or postgres://
// URI (the scheme in any case); null for any other address.
std::shared_ptr<ProcessLog> postgresProcessLogAt(const QString &address, const ProcessLogOptions &options);

} // namespace korvane
