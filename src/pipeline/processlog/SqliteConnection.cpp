#include "SqliteConnection.h"

#include "Diagnostics.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace korvane {

namespace {

bool isFileBacked(const QByteArray &nativePath)
{
    return !nativePath.isEmpty() && nativePath != ":memory:";
}

// Bytes 18 and 19 of the header are 2 once a file is in write-ahead mode.
// Read through SQLite's own handle: closing a descriptor of our own would
// drop every lock this process holds on the file, those of its other
// connections included (POSIX locks belong to the process, not the
// descriptor), and another program could then remove the write-ahead log
// under them.
bool headerSaysWriteAhead(sqlite3 *db)
{
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        return false;
    unsigned char header[20] = {};
    return file->pMethods->xRead(file, header, sizeof header, 0) == SQLITE_OK && header[18] == 2 && header[19] == 2;
}

// A reader of the file while it was read-only (the sqlite3 tool, say) made
// the files beside it with the file's mode then; once the file may be
// written again, so may they, or every write would fail.
void matchSideFilesToTheLog(const QByteArray &nativePath)
{
    struct stat log;
    if (::stat(nativePath.constData(), &log) != 0 || !(log.st_mode & S_IWUSR))
        return;
    for (const char *suffix : {"-wal", "-shm"}) {
        const QByteArray side = nativePath + suffix;
        struct stat st;
        if (::lstat(side.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
            && !(st.st_mode & S_IWUSR))
            ::chmod(side.constData(), log.st_mode & 0777);
    }
}

bool folderIsWritable(const QByteArray &nativePath)
{
    const qsizetype slash = nativePath.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : nativePath.left(slash);
    return ::access(folder.constData(), W_OK) == 0;
}

// Said once for each file while the program runs: every pass opens the log.
void reportRollbackJournalOnce(const QString &path, const QString &mode)
{
    static QMutex mutex;
    static QSet<QString> reported;
    {
        QMutexLocker locker(&mutex);
        if (reported.contains(path))
            return;
        reported.insert(path);
    }
    writeDiagnostic(
        QStringLiteral("⚠️ The processing log %1 keeps its %2 journal: its file system offers no shared "
                       "memory for a write-ahead log, so each record costs more syncs; keep the log on a "
                       "local disk")
            .arg(path, mode));
}

} // namespace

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
    if (!isFileBacked(nativePath))
        return;
    // A file in write-ahead mode that this process may read but not write
    // (or whose folder it may not write): the files a reader would make
    // beside it could not be made, or would take the file's read-only mode
    // and keep the log unwritable after it is writable again. With no
    // writer at work (none left its shared memory beside the file) it is
    // read as it is.
    if (headerSaysWriteAhead(m_db) && !QFile::exists(QFile::decodeName(nativePath + "-shm"))
        && (sqlite3_db_readonly(m_db, "main") == 1 || !folderIsWritable(nativePath))) {
        reopenForReadingOnly(nativePath);
        return;
    }
    if (sqlite3_db_readonly(m_db, "main") == 0)
        matchSideFilesToTheLog(nativePath);
    enterWriteAheadMode(nativePath);
}

// A write-ahead log: a record costs one sync instead of four, and a reader
// (history, forget, another copy, the sqlite3 tool) never waits for a
// writer, nor a writer for readers. The mode stays in the file, so only the
// first connection changes it; FULL syncs the log at each commit, so that a
// record once taken survives a power cut. Errors are left to the statements
// that follow: a file that is no database says so there.
void SqliteConnection::enterWriteAheadMode(const QByteArray &nativePath)
{
    const QString mode = [this] {
        SqliteStatement change = prepare("PRAGMA journal_mode=WAL");
        return change.isValid() && change.step() == SQLITE_ROW ? change.columnText(0) : QString();
    }();
    if (mode.isEmpty())
        return;
    if (mode != QLatin1String("wal"))
        reportRollbackJournalOnce(QFile::decodeName(nativePath), mode);
    execute("PRAGMA synchronous=FULL");
}

void SqliteConnection::reopenForReadingOnly(const QByteArray &nativePath)
{
    sqlite3_close(m_db);
    m_db = nullptr;
    const QByteArray uri = "file:" + nativePath.toPercentEncoding("/") + "?mode=ro&immutable=1";
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(uri.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return;
    }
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

QString SqliteConnection::journalMode()
{
    SqliteStatement mode = prepare("PRAGMA journal_mode");
    return mode.isValid() && mode.step() == SQLITE_ROW ? mode.columnText(0) : QString();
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
