/*
 * Wraps libpq's connection and result handles in owning types. open makes the connection, run and
 * runOnce hand back a PostgresResult for each statement, and errors are reported through those
 * results instead of being thrown. A closed connection gives results without a handle, which read
 * as failed and empty. The functions at the end work on the URI's text alone, to hide or detect a
 * password in it.
 */
#include "PostgresConnection.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <libpq-fe.h>

#include <utility>
#include <vector>

namespace korvane {

PostgresResult::PostgresResult(pg_result *result)
    : m_result(result)
{
}

PostgresResult::~PostgresResult()
{
    PQclear(m_result);
}

PostgresResult::PostgresResult(PostgresResult &&other) noexcept
    : m_result(std::exchange(other.m_result, nullptr))
{
}

PostgresResult &PostgresResult::operator=(PostgresResult &&other) noexcept
{
    // Without this test a move onto itself would free the result and then keep the dangling
    // pointer.
    if (this != &other) {
        PQclear(m_result);
        m_result = std::exchange(other.m_result, nullptr);
    }
    return *this;
}

bool PostgresResult::ok() const
{
    // No handle counts as a fatal error: that is what run and runOnce return once the connection
    // is closed.
    const ExecStatusType status = m_result ? PQresultStatus(m_result) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

int PostgresResult::rows() const
{
    return ok() ? PQntuples(m_result) : 0;
}

QString PostgresResult::text(int row, int column) const
{
    // The order matters: rows() is 0 for a failed or absent result, so the first test ends the
    // check before libpq is handed a null handle. A row or column past the end reads like NULL.
    if (row >= rows() || column >= PQnfields(m_result) || PQgetisnull(m_result, row, column))
        return QString();
    return QString::fromUtf8(PQgetvalue(m_result, row, column), PQgetlength(m_result, row, column));
}

bool PostgresResult::isNull(int row, int column) const
{
    return row >= rows() || column >= PQnfields(m_result) || PQgetisnull(m_result, row, column);
}

int PostgresResult::changed() const
{
    if (!ok())
        return 0;
    // libpq gives the count as text, empty for a statement that does not count rows, and toInt
    // turns that into 0.
    return QByteArray(PQcmdTuples(m_result)).toInt();
}

QByteArray PostgresResult::sqlState() const
{
    if (!m_result)
        return QByteArray();
    const char *state = PQresultErrorField(m_result, PG_DIAG_SQLSTATE);
    return state ? QByteArray(state) : QByteArray();
}

QString PostgresResult::errorMessage() const
{
    if (!m_result)
        return QStringLiteral("no reply from the server");
    return QString::fromUtf8(PQresultErrorMessage(m_result)).trimmed();
}

namespace {

QString connectionProblem(pg_conn *connection)
{
    if (!connection)
        return QStringLiteral("out of memory");
    const QString message = QString::fromUtf8(PQerrorMessage(connection)).trimmed();
    return message.isEmpty() ? QStringLiteral("the connection failed") : message;
}

} // namespace

std::unique_ptr<PostgresConnection> PostgresConnection::open(const QString &uri, std::chrono::seconds connectTimeout,
                                                             QString *problem)
{
    const QByteArray expanded = uri.toUtf8();
    const QByteArray timeout = QByteArray::number(qlonglong(connectTimeout.count()));
    // Ours come first, so that what the URI says overrides them.
    const char *keywords[] = {"connect_timeout",     "keepalives",       "keepalives_idle",
                              "keepalives_interval", "keepalives_count", "application_name",
                              "client_encoding",     "dbname",           nullptr};
    const char *values[] = {timeout.constData(),  "1",    "30", "10", "3", "korvane", "UTF8",
                            expanded.constData(), nullptr};
    // The final 1 lets libpq take the dbname value apart as a connection URI; with 0 it would be
    // the literal name of a database. The byte arrays behind the values must live until this call
    // returns.
    pg_conn *connection = PQconnectdbParams(keywords, values, 1);
    if (!connection || PQstatus(connection) != CONNECTION_OK) {
        // The reason is read before PQfinish frees the connection that holds it. A failed
        // connection has to be finished as well, and a null one is accepted.
        if (problem)
            *problem = connectionProblem(connection);
        PQfinish(connection);
        return nullptr;
    }
    // Notices (a table that exists already, say) are not for the user.
    PQsetNoticeProcessor(
        connection, [](void *, const char *) {}, nullptr);
    return std::unique_ptr<PostgresConnection>(new PostgresConnection(connection));
}

PostgresConnection::PostgresConnection(pg_conn *connection)
    : m_connection(connection)
{
}

PostgresConnection::~PostgresConnection()
{
    PQfinish(m_connection);
}

bool PostgresConnection::isHealthy() const
{
    // Stricter than "not lost": a connection with a transaction still open, or one that failed and
    // was not rolled back, is up but not healthy. libpq answers from what it last noticed, without
    // asking the server.
    return m_connection && PQstatus(m_connection) == CONNECTION_OK && PQtransactionStatus(m_connection) == PQTRANS_IDLE;
}

bool PostgresConnection::isLost() const
{
    return !m_connection || PQstatus(m_connection) != CONNECTION_OK;
}

void PostgresConnection::close()
{
    PQfinish(m_connection);
    // Null marks the connection as closed: later statements return at once, and the destructor's
    // PQfinish has nothing left to free.
    m_connection = nullptr;
}

PostgresResult PostgresConnection::run(const char *sql, const QList<QByteArray> &parameters)
{
    if (!m_connection)
        return PostgresResult();
    std::vector<const char *> values;
    values.reserve(size_t(parameters.size()));
    // A null QByteArray is sent as SQL NULL, while an empty one that is not null is sent as the
    // empty text, so callers must choose between QByteArray() and QByteArray(""). The pointers are
    // borrowed from the parameters, which outlive the call.
    for (const QByteArray &parameter : parameters)
        values.push_back(parameter.isNull() ? nullptr : parameter.constData());
    // The null arrays leave the parameter types to the server and mark each parameter as text; the
    // final 0 asks for the results as text too.
    return PostgresResult(
        PQexecParams(m_connection, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
}

PostgresResult PostgresConnection::runOnce(const char *sql)
{
    if (!m_connection)
        return PostgresResult();
    // Unlike PQexecParams, PQexec takes several statements separated by semicolons, and the result
    // is that of the last one run.
    return PostgresResult(PQexec(m_connection, sql));
}

QString PostgresConnection::errorMessage() const
{
    return m_connection ? connectionProblem(m_connection) : QStringLiteral("the connection was ended");
}

namespace {

bool isSecretKey(const QString &key)
{
    return key.contains(QLatin1String("pass"), Qt::CaseInsensitive);
}

bool isPostgresUri(const QString &uri)
{
    return uri.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive)
           || uri.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
}

} // namespace

QString withoutPassword(const QString &uri)
{
    QUrl url(uri, QUrl::StrictMode);
    // A fixed text stands in for an address that does not parse, because its password could not be
    // located and removed.
    if (!url.isValid())
        return QStringLiteral("(a PostgreSQL address that cannot be read)");
    url.setPassword(QString());
    QUrlQuery query(url);
    const QList<std::pair<QString, QString>> items = query.queryItems(QUrl::FullyEncoded);
    bool secret = false;
    // Names are decoded for the test only, so "p%61ssword" is recognised too. The items themselves
    // stay encoded, so those that are kept go back as they were written.
    for (const auto &item : items)
        secret = secret || isSecretKey(QUrl::fromPercentEncoding(item.first.toUtf8()));
    if (secret) {
        QUrlQuery kept;
        for (const auto &item : items) {
            if (!isSecretKey(QUrl::fromPercentEncoding(item.first.toUtf8())))
                kept.addQueryItem(item.first, item.second);
        }
        // A null string removes the query altogether, so no lone "?" is left when each parameter
        // was a secret.
        url.setQuery(kept.isEmpty() ? QString() : kept.query(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    return url.toString(QUrl::RemovePassword);
}

bool holdsPassword(const QString &uri)
{
    if (!isPostgresUri(uri))
        return false;
    const QUrl url(uri, QUrl::StrictMode);
    // One that cannot be read is judged by its text alone: a key holding
    // "pass", or a colon in the user part.
    if (!url.isValid())
        return isSecretKey(uri) || QRegularExpression(QStringLiteral("://[^/@]*:[^/@]*@")).match(uri).hasMatch();
    if (!url.password().isEmpty())
        return true;
    const QUrlQuery query(url);
    // Decoded here because the names are only tested, not written back. The key alone decides, so
    // a parameter such as "password=" counts even without a value.
    for (const auto &item : query.queryItems(QUrl::FullyDecoded)) {
        if (isSecretKey(item.first))
            return true;
    }
    return false;
}

} // namespace korvane
