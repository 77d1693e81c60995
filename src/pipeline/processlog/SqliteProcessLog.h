#pragma once

#include "ProcessLog.h"

#include <memory>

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

private:
    // The manual batches' table, made when the first manual file is
    // recorded, so that a log no manual batch wrote to keeps its two tables
    // (SqliteManualBatches.cpp).
    static bool createManualBatchTable(SqliteConnection &db);

    // A connection that reaches both tables (made when the file is new), or
    // null with the reason in `problem`.
    std::unique_ptr<SqliteConnection> openUsable(QString *problem);

    const QString m_databasePath;
};

} // namespace korvane
