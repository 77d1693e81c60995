#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <optional>

namespace korvane::testing {

// A throw-away PostgreSQL server for tests: a fresh cluster in a temporary
// folder of its own, reachable only through a Unix socket in that folder, so
// any number of them run side by side. Local connections need no password.
// The server refuses to run as root, so a test running as root has it run as
// the `postgres` system user. stop() and the destructor end the server and
// remove the folder, also when a test fails part-way.
class PostgresCluster
{
public:
    static constexpr auto kSuperuser = "korvane";
    // The socket's name carries the port; each cluster has its own socket
    // folder, so one fixed port serves all of them.
    static constexpr int kPort = 5432;

    // `binDir`: where initdb, pg_ctl and createdb are; empty: defaultBinDir().
    explicit PostgresCluster(QString binDir = {});
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster &) = delete;
    PostgresCluster &operator=(const PostgresCluster &) = delete;

    // How long each step (initdb, start, stop, createdb) may take.
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

    // Creates and starts the cluster; on failure `error` says why (with the
    // tool's output) and nothing is left behind.
    bool start(QString *error = nullptr);
    bool createDatabase(const QString &name, QString *error = nullptr);
    // A fast shutdown and a start of the same cluster; its data stays.
    bool restart(QString *error = nullptr);
    // Ends the server at once and removes the folder; harmless when not started.
    void stop();

    // What `pg_ctl status` says.
    bool isRunning() const;
    // A libpq URI for `database` as the superuser, through the socket.
    QString connectionUri(const QString &database) const;
    // The cluster's folder (data, socket and server log); empty when not started.
    QString folder() const { return m_dir ? m_dir->path() : QString(); }
    // The server's main process, 0 when not started.
    qint64 serverProcessId() const { return m_serverPid; }

    // pg_config's server program folder, else the newest /usr/lib/postgresql/N/bin.
    static QString defaultBinDir();

private:
    struct Result
    {
        bool ok = false;
        QString output;
    };
    struct ServerUser
    {
        unsigned uid = 0;
        unsigned gid = 0;
        QString setpriv;
    };

    Result run(const QString &tool, const QStringList &arguments, bool asServerUser) const;
    bool fail(QString *error, const QString &reason);
    bool prepareFolder(QString *error);
    bool writeSettings(QString *error);
    bool startServer(QString *error);
    // `mode`: pg_ctl's shutdown mode; returns once the server process is gone.
    void endServer(const QString &mode);
    QString dataDir() const { return m_dir->filePath(QStringLiteral("data")); }
    QString logFile() const { return m_dir->filePath(QStringLiteral("server.log")); }
    QString serverLog() const;
    qint64 readServerPid() const;
    QStringList waitArguments() const;

    QString m_binDir;
    std::chrono::milliseconds m_timeout{60000};
    std::optional<ServerUser> m_serverUser;
    std::unique_ptr<QTemporaryDir> m_dir;
    qint64 m_serverPid = 0;
};

} // namespace korvane::testing
