#pragma once

#include <QString>

#include <chrono>
#include <map>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace korvane {

class SqliteConnection;

// One prepared statement. Finalized when it goes out of scope; a statement
// borrowed from a connection's cache is reset and kept for the next use.
class SqliteStatement
{
public:
    SqliteStatement() = default;
    ~SqliteStatement();
    SqliteStatement(SqliteStatement &&other) noexcept;
    SqliteStatement &operator=(SqliteStatement &&other) noexcept;
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    bool isValid() const { return m_statement != nullptr; }
    // Binds UTF-8 text to the parameter numbered from 1; SQLite keeps its own copy.
    bool bindText(int index, const QString &text);
    // One step: SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    bool columnIsNull(int column) const;
    // The column's text, the empty text for NULL.
    QString columnText(int column) const;
    qint64 columnInt64(int column) const;

private:
    friend class SqliteConnection;
    SqliteStatement(sqlite3_stmt *statement, bool cached);
    void release();

    sqlite3_stmt *m_statement = nullptr;
    bool m_cached = false;
};

// A connection to one SQLite file, opened for reading and writing with
// creation, and closed when it goes out of scope. The file is kept in
// write-ahead mode with full syncs (see enterWriteAheadMode).
class SqliteConnection
{
public:
    static constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

    explicit SqliteConnection(const QString &path, std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection &) = delete;
    SqliteConnection &operator=(const SqliteConnection &) = delete;

    bool isOpen() const { return m_db != nullptr; }
    // Runs a statement without results; false on any error.
    bool execute(const char *sql);
    // A fresh statement, finalized by its owner; invalid when preparing failed.
    SqliteStatement prepare(const char *sql);
    // With `keepPrepared`, statements are prepared once per connection and
    // reset after each use instead of being finalized.
    void setKeepPrepared(bool keep) { m_keepPrepared = keep; }
    SqliteStatement statement(const char *sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;
    // The connection's last error message.
    QString errorMessage() const;

    // The journal the file uses now ("wal", "delete", …), empty when it
    // cannot be read.
    QString journalMode();

private:
    void enterWriteAheadMode(const QByteArray &nativePath);
    // Opens the file again for reading only, as a file nobody changes
    // meanwhile, without the files beside it.
    void reopenForReadingOnly(const QByteArray &nativePath);

    sqlite3 *m_db = nullptr;
    bool m_keepPrepared = false;
    std::map<std::string, sqlite3_stmt *> m_cache;
};

} // namespace korvane
