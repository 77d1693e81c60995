#pragma once

#include "ProcessLog.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace korvane {

class SqliteConnection;

// The processing log in one SQLite file, whose format never changes: other
// copies of the tool read the same file. A session holds one connection for
// its pass; when the file cannot be opened at the start, each operation
// tries on its own, as one without a session would.
class SqliteProcessLog : public ProcessLog
{
public:
    explicit SqliteProcessLog(QString databasePath);

    const QString &databasePath() const { return m_databasePath; }

    QString location() const override { return m_databasePath; }
    void prepare() override;
    std::unique_ptr<ProcessLogSession> openSession(QString *problem = nullptr) override;
    History history(const HistoryQuery &query) override;
    ForgetResult forget(const QString &filePath, QString *problem = nullptr) override;
    FailedFiles failedFiles() override;
    // SqliteManualBatches.cpp
    bool recordManualFile(const ManualBatchRecord &record, QString *problem = nullptr) override;
    ManualHistory manualHistory() override;

    // The watchers on this machine that use the file register in a table of
    // their own beside the two (SqliteWatchers.cpp), for the fleet view and
    // against two watchers over overlapping folders. Registering never
    // stops a watcher when the file cannot take its row.
    bool registersWatchers() const override { return true; }
    WatcherStart registerWatcher(const WatcherPlan &plan) override;
    WatcherStart refreshWatcher() override;
    void unregisterWatcher() override;
    void reportWatcher(const WatcherReport &report) override;
    FleetView fleet() override;

private:
    // The manual batches' table, made when the first manual file is
    // recorded, so that a log no manual batch wrote to keeps its two tables
    // (SqliteManualBatches.cpp).
    static bool createManualBatchTable(SqliteConnection &db);

    // Under m_registrationMutex.
    WatcherStart registerNow(const WatcherPlan &plan);
    bool writeRow(SqliteConnection &db, const WatcherPlan &plan);
    bool replaceEarlierWatchers(SqliteConnection &db, const WatcherPlan &plan);

    // A connection that reaches both tables (made when the file is new), or
    // null with the reason in `problem`.
    std::unique_ptr<SqliteConnection> openUsable(QString *problem);

    const QString m_databasePath;
    const QString m_worker; // host, process and a random part
    std::mutex m_registrationMutex;
    std::optional<WatcherPlan> m_plan; // while watching
    bool m_registered = false;
    std::mutex m_reportMutex;
    WatcherReport m_report; // guarded by m_reportMutex
};

} // namespace korvane
