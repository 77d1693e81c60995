#include "SqliteConnection.h"

#include <QFile>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace korvane {

SqliteStatement::SqliteStatement(sqlite3_stmt *statement, bool cached)
    : m_statement(statement)
    , m_cached(cached)
{
}

SqliteStatement::~SqliteStatement()
{
    release();
}

SqliteStatement::SqliteStatement(SqliteStatement &&other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr))
    , m_cached(other.m_cached)
{
}

SqliteStatement &SqliteStatement::operator=(SqliteStatement &&other) noexcept
{
    if (this != &other) {
        release();
        m_statement = std::exchange(other.m_statement, nullptr);
        m_cached = other.m_cached;
    }
    return *this;
}

void SqliteStatement::release()
{
    if (!m_statement)
        return;
    if (m_cached) {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    } else {
        sqlite3_finalize(m_statement);
    }
    m_statement = nullptr;
}

bool SqliteStatement::bindText(int index, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    return sqlite3_bind_text64(m_statement, index, utf8.constData(), sqlite3_uint64(utf8.size()), SQLITE_TRANSIENT,
                               SQLITE_UTF8)
           == SQLITE_OK;
}

int SqliteStatement::step()
{
    return sqlite3_step(m_statement);
}

bool SqliteStatement::columnIsNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

QString SqliteStatement::columnText(int column) const
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
    if (!text)
        return QString();
    return QString::fromUtf8(text, sqlite3_column_bytes(m_statement, column));
}

qint64 SqliteStatement::columnInt64(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

SqliteConnection::SqliteConnection(const QString &path, std::chrono::milliseconds busyTimeout)
{
    sqlite3 *db = nullptr;
    const QByteArray nativePath = QFile::encodeName(path);
    // A new file is made here, readable by its owner only, whatever the
    // umask: the processing log lists the files and folders worked on, and
    // SQLite would create it with the umask's mode. O_EXCL: a file that is
    // already there is left with the mode it has; SQLite reports any other
    // failure itself. The names SQLite keeps in memory name no file.
    if (!nativePath.isEmpty() && nativePath != ":memory:") {
        const int created = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (created >= 0)
            ::close(created);
    }
    const int rc = sqlite3_open_v2(nativePath.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still hand out a handle that must be closed.
        sqlite3_close(db);
        return;
    }
    // Another copy of the tool may hold the lock for a moment; waiting for it
    // keeps a record from being lost (which would encrypt the file again).
    sqlite3_busy_timeout(db, int(busyTimeout.count()));
    m_db = db;
}

SqliteConnection::~SqliteConnection()
{
    for (auto &[sql, statement] : m_cache)
        sqlite3_finalize(statement);
    if (m_db)
        sqlite3_close(m_db);
}

bool SqliteConnection::execute(const char *sql)
{
    return m_db && sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

SqliteStatement SqliteConnection::prepare(const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    if (!m_db || sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return SqliteStatement();
    }
    return SqliteStatement(statement, false);
}

SqliteStatement SqliteConnection::statement(const char *sql)
{
    if (!m_keepPrepared)
        return prepare(sql);
    const auto found = m_cache.find(sql);
    if (found != m_cache.end())
        return SqliteStatement(found->second, true);
    sqlite3_stmt *statement = nullptr;
    if (!m_db || sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        // Not kept: a later call prepares again (the table may exist by then).
        sqlite3_finalize(statement);
        return SqliteStatement();
    }
    m_cache.emplace(sql, statement);
    return SqliteStatement(statement, true);
}

int SqliteConnection::changes() const
{
    return m_db ? sqlite3_changes(m_db) : 0;
}

QString SqliteConnection::errorMessage() const
{
    return m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString();
}

} // namespace korvane
