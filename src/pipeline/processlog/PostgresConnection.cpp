#include "PostgresConnection.h"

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
    if (this != &other) {
        PQclear(m_result);
        m_result = std::exchange(other.m_result, nullptr);
    }
    return *this;
}

bool PostgresResult::ok() const
{
    const ExecStatusType status = m_result ? PQresultStatus(m_result) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

int PostgresResult::rows() const
{
    return ok() ? PQntuples(m_result) : 0;
}

QString PostgresResult::text(int row, int column) const
{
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
    pg_conn *connection = PQconnectdbParams(keywords, values, 1);
    if (!connection || PQstatus(connection) != CONNECTION_OK) {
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
    return m_connection && PQstatus(m_connection) == CONNECTION_OK && PQtransactionStatus(m_connection) == PQTRANS_IDLE;
}

void PostgresConnection::close()
{
    PQfinish(m_connection);
    m_connection = nullptr;
    m_prepared.clear();
}

PostgresResult PostgresConnection::run(const char *sql, const QList<QByteArray> &parameters)
{
    if (!m_connection)
        return PostgresResult();
    auto prepared = m_prepared.find(sql);
    if (prepared == m_prepared.end()) {
        const QByteArray name = "korvane_" + QByteArray::number(qulonglong(m_prepared.size()));
        PostgresResult made(PQprepare(m_connection, name.constData(), sql, int(parameters.size()), nullptr));
        if (!made.ok())
            return made;
        prepared = m_prepared.emplace(sql, name).first;
    }
    std::vector<const char *> values;
    values.reserve(size_t(parameters.size()));
    for (const QByteArray &parameter : parameters)
        values.push_back(parameter.isNull() ? nullptr : parameter.constData());
    return PostgresResult(PQexecPrepared(m_connection, prepared->second.constData(), int(values.size()), values.data(),
                                         nullptr, nullptr, 0));
}

PostgresResult PostgresConnection::runOnce(const char *sql)
{
    if (!m_connection)
        return PostgresResult();
    return PostgresResult(PQexec(m_connection, sql));
}

QString PostgresConnection::errorMessage() const
{
    return m_connection ? connectionProblem(m_connection) : QStringLiteral("the connection was ended");
}

QString withoutPassword(const QString &uri)
{
    QUrl url(uri, QUrl::StrictMode);
    if (!url.isValid())
        return QStringLiteral("(a PostgreSQL address that cannot be read)");
    url.setPassword(QString());
    QUrlQuery query(url);
    if (query.hasQueryItem(QStringLiteral("password"))) {
        query.removeAllQueryItems(QStringLiteral("password"));
        url.setQuery(query);
    }
    return url.toString(QUrl::RemovePassword);
}

} // namespace korvane
