#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace korvane::testing {

class PostgresCluster;

// A PgBouncer pooler in front of a PostgreSQL cluster the test started, as
// a child process: reachable through a Unix socket in a temporary folder of
// its own (named after a port that was free), every database of the
// cluster behind it, clients let in without a password. A server connection
// goes to whichever client comes next (transaction pooling) or stays with
// one client while it is connected (session pooling). Ended by stop() and
// the destructor, also when a test fails part-way.
class PgBouncer
{
public:
    enum class PoolMode { session, transaction };

    // The packaged one, where the system keeps it.
    static constexpr auto kDefaultProgram = "/usr/sbin/pgbouncer";

    PgBouncer(const PostgresCluster &cluster, PoolMode mode, QString program = QString::fromLatin1(kDefaultProgram));
    ~PgBouncer();
    PgBouncer(const PgBouncer &) = delete;
    PgBouncer &operator=(const PgBouncer &) = delete;

    // Writes the settings, starts the pooler and waits until it listens; on
    // failure `error` says why (with its log) and nothing is left running.
    bool start(QString *error = nullptr);
    void stop();
    bool isRunning() const { return m_process && m_process->state() == QProcess::Running; }

    // A libpq URI for `database` through the pooler, as the cluster's superuser.
    QString connectionUri(const QString &database) const;
    QString folder() const { return m_dir ? m_dir->path() : QString(); }
    int port() const { return m_port; }
    // What the pooler wrote to its log so far.
    QString log() const;

private:
    bool fail(QString *error, const QString &reason);
    bool writeSettings(QString *error);

    const PostgresCluster &m_cluster;
    const PoolMode m_mode;
    const QString m_program;
    std::chrono::milliseconds m_timeout{60000};
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
};

} // namespace korvane::testing
