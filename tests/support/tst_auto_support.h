#pragma once

// Helpers shared by the automatic-mode tests: reading and writing the
// processing log with the plain SQLite C API, independent of the store.
// Logs with rows in them come from ProcessLogSeed.

#include "SqliteProcessLog.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <sqlite3.h>

#include <memory>

namespace korvane::testing {

inline const QString kNull = QStringLiteral("<NULL>");

// One pass's session on the SQLite log at `path` (its tables made first),
// usable wherever a session is taken.
struct LogSession
{
    explicit LogSession(const QString &path)
        : log(path)
        , session((log.prepare(), log.openSession()))
    {
    }
    operator korvane::ProcessLogSession &() { return *session; }
    korvane::SqliteProcessLog log;
    std::unique_ptr<korvane::ProcessLogSession> session;
};

// Every row of a query, NULL columns as kNull. Empty on any error.
inline QList<QStringList> sqlRows(const QString &databasePath, const QString &sql)
{
    QList<QStringList> rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(databasePath).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            QStringList row;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, c));
                row << (text ? QString::fromUtf8(text) : kNull);
            }
            rows << row;
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// Runs statements that change the file (as another copy of the tool would).
inline bool sqlExec(const QString &databasePath, const QString &sql)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(databasePath).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr)
        != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    const bool ok = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

inline QString sqlQuote(const QString &text)
{
    QString quoted = text;
    quoted.replace(u'\'', QStringLiteral("''"));
    return u'\'' + quoted + u'\'';
}

} // namespace korvane::testing
