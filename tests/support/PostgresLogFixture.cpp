/*
 * Gives tests a PostgreSQL server and numbered databases on it, plus free functions that each open
 * a libpq connection, run one SQL text and close again. start() has to come before newDatabase(),
 * which goes through the cluster it makes. The functions take just a URI and share no state with
 * the fixture.
 */
#include "PostgresLogFixture.h"

#include <libpq-fe.h>

#include <utility>

namespace korvane::testing {

PostgresLogFixture::PostgresLogFixture(QString databasePrefix)
    : m_databasePrefix(std::move(databasePrefix))
{
}

bool PostgresLogFixture::start(QString *error)
{
    m_cluster = std::make_unique<PostgresCluster>();
    return m_cluster->start(error);
}

bool PostgresLogFixture::newDatabase(QString *error)
{
    // The counter goes up before creation is tried, so a failed name is not used again: with
    // prefix "log", "log2" follows "log1" either way.
    m_databaseName = m_databasePrefix + QString::number(++m_databases);
    m_uri = m_cluster->connectionUri(m_databaseName);
    return m_cluster->createDatabase(m_databaseName, error);
}

QList<QStringList> rowsOf(const QString &uri, const QString &sql)
{
    QList<QStringList> rows;
    PGconn *connection = PQconnectdb(uri.toUtf8().constData());
    if (PQstatus(connection) == CONNECTION_OK) {
        PGresult *result = PQexec(connection, sql.toUtf8().constData());
        for (int r = 0; r < PQntuples(result); ++r) {
            QStringList row;
            // PQgetvalue gives an empty string for NULL too, so NULL is asked for separately.
            for (int c = 0; c < PQnfields(result); ++c)
                row << (PQgetisnull(result, r, c) ? QStringLiteral("<NULL>")
                                                  : QString::fromUtf8(PQgetvalue(result, r, c)));
            rows << row;
        }
        PQclear(result);
    }
    PQfinish(connection);
    return rows;
}

bool execute(const QString &uri, const QString &sql)
{
    PGconn *connection = PQconnectdb(uri.toUtf8().constData());
    bool ok = false;
    if (PQstatus(connection) == CONNECTION_OK) {
        PGresult *result = PQexec(connection, sql.toUtf8().constData());
        // For several statements PQexec returns the last result, or that of the one that failed.
        ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        PQclear(result);
    }
    PQfinish(connection);
    return ok;
}

QStringList firstColumnOf(const QString &uri, const QString &sql)
{
    PGconn *connection = PQconnectdb(uri.toUtf8().constData());
    QStringList values;
    PGresult *result = PQexec(connection, sql.toUtf8().constData());
    // Without a connection the result is null, which libpq reports as PGRES_FATAL_ERROR, so that
    // case also ends in the error value.
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK) {
        for (int row = 0; row < PQntuples(result); ++row)
            values << QString::fromUtf8(PQgetvalue(result, row, 0));
    } else if (status != PGRES_COMMAND_OK) {
        values << QStringLiteral("error: ") + QString::fromUtf8(PQerrorMessage(connection));
    }
    PQclear(result);
    PQfinish(connection);
    return values;
}

} // namespace korvane::testing
