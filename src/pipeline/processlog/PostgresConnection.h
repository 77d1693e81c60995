#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>

struct pg_conn;
struct pg_result;

namespace korvane {

// One statement's result. Freed when it goes out of scope.
class PostgresResult
{
public:
    PostgresResult() = default;
    explicit PostgresResult(pg_result *result);
    ~PostgresResult();
    PostgresResult(PostgresResult &&other) noexcept;
    PostgresResult &operator=(PostgresResult &&other) noexcept;
    PostgresResult(const PostgresResult &) = delete;
    PostgresResult &operator=(const PostgresResult &) = delete;

    // The statement ran (with or without rows).
    bool ok() const;
    int rows() const;
    // The column's text; the empty text for NULL.
    QString text(int row, int column) const;
    bool isNull(int row, int column) const;
    // Rows an INSERT, UPDATE or DELETE changed.
    int changed() const;
    // The five-character SQLSTATE, empty when there is none.
    QByteArray sqlState() const;
    QString errorMessage() const;

private:
    pg_result *m_result = nullptr;
};

// A connection to one PostgreSQL database, used by one thread at a time.
// Every statement runs unnamed, with its parameters bound as text, never
// spliced into the SQL: a transaction pooler hands each transaction to any
// server connection, so nothing may outlive a statement on the server but
// what a transaction of the caller's own holds.
class PostgresConnection
{
public:
    // Connects to `uri`; null, with libpq's reason in `problem`, when it
    // cannot. A connection that the URI does not time out gives up after
    // `connectTimeout`, and TCP keepalives notice a peer that has gone.
    static std::unique_ptr<PostgresConnection> open(const QString &uri, std::chrono::seconds connectTimeout,
                                                    QString *problem);
    ~PostgresConnection();
    PostgresConnection(const PostgresConnection &) = delete;
    PostgresConnection &operator=(const PostgresConnection &) = delete;

    bool isHealthy() const;
    // The server ended the connection or it broke: every statement on it
    // fails from now on, and only a new connection helps.
    bool isLost() const;
    // Ends the connection now (and with it what the server holds for it);
    // the connection is unhealthy afterwards.
    void close();
    PostgresResult run(const char *sql, const QList<QByteArray> &parameters = {});
    // For statements without parameters (transaction control, schema).
    PostgresResult runOnce(const char *sql);
    QString errorMessage() const;

private:
    explicit PostgresConnection(pg_conn *connection);

    pg_conn *m_connection; // null once closed
};

// `uri` as the user may be shown it: without a password in the user part and
// without any parameter that may carry a secret (password, sslpassword, any
// key holding "pass" in any case).
QString withoutPassword(const QString &uri);
// Whether `uri` is a PostgreSQL URI that carries such a secret.
bool holdsPassword(const QString &uri);

} // namespace korvane
