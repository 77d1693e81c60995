#pragma once

#include "ChaosChecks.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <functional>
#include <memory>
#include <random>
#include <vector>

struct pg_conn;

namespace korvane::testing {

class LicenceServiceDouble;
class PostgresCluster;

// How big a chaos run is. scale multiplies the files and the faults; the
// seed picks the moments and the victims.
struct ChaosSettings
{
    quint64 seed = 0;
    int scale = 1;
    int folders = 10;
    int filesPerScale = 200;
    int watchers = 3;
    int leaseSeconds = 8;
    QString packagerSeconds = QStringLiteral("0.4");
    int profileDelayMs = 1000;
    int boundSecondsPerScale = 75;
    // Which kinds of fault are made (KORVANE_CHAOS_FAULTS, a comma-separated
    // list; all when unset): so that a failure can be narrowed down.
    QStringList faultKinds{QStringLiteral("terminate"), QStringLiteral("restart"), QStringLiteral("kill"),
                           QStringLiteral("stop")};

    int files() const { return filesPerScale * scale; }
    // KORVANE_CHAOS_SEED (else a fresh one), KORVANE_CHAOS_SCALE and
    // KORVANE_CHAOS_FAULTS.
    static ChaosSettings fromEnvironment(int defaultScale);
};

// Where the run works and what it talks to.
struct ChaosSetting
{
    QString work;
    QString watched;
    QString output;
    QString home;
    QString uri;
    QString email;
    QString authString;
    QString rightId;
};

// A connection of the run's own to the log (application_name
// "korvane-chaos", so that terminating the watchers' backends spares it),
// opened again whenever a query finds it broken.
class ChaosDatabase
{
public:
    explicit ChaosDatabase(QString uri);
    ~ChaosDatabase();
    ChaosDatabase(const ChaosDatabase &) = delete;
    ChaosDatabase &operator=(const ChaosDatabase &) = delete;

    // Every row; nothing when the query fails (after one fresh connection).
    std::optional<QList<QStringList>> rows(const char *sql, const QStringList &parameters = {});
    // The first column of the first row as a number; -1 when the query fails.
    qint64 number(const char *sql);

private:
    void connect();

    QString m_uri;
    pg_conn *m_connection = nullptr;
};

// Three korvane-batch watchers over one tree sharing the PostgreSQL log,
// with the stand-in packager slowed so that files are in flight, while
// backends are terminated, the server restarted, a watcher killed and
// started again and another stopped past its lease, at moments the seed
// picks (a number of records made, or of profiles asked for). Every wait is
// for a condition, bounded.
class ChaosRun
{
public:
    ChaosRun(ChaosSettings settings, ChaosSetting setting, PostgresCluster &cluster, LicenceServiceDouble &service);
    ~ChaosRun();
    ChaosRun(const ChaosRun &) = delete;
    ChaosRun &operator=(const ChaosRun &) = delete;

    // Writes the tree, runs the watchers and the faults, stops the watchers
    // and gathers what the checks need.
    ChaosEvidence run();
    // The last lines each watcher wrote.
    QByteArray watcherLogs() const;

private:
    struct PlannedFault
    {
        enum class Kind { terminateWhileProvisioning, terminate, restart, kill, stop };
        Kind kind = Kind::terminate;
        int threshold = 0; // records made (profiles asked for, while provisioning)
        int victim = 0;
    };
    struct Watcher
    {
        std::unique_ptr<QProcess> process;
        QString logFile;
        qint64 pid = 0;
    };

    void plan();
    void writeTree();
    void startWatcher(size_t slot);
    bool waitFor(const std::function<bool()> &condition, qint64 boundMs);
    qint64 remainingMs() const;
    bool allWatchersEnded() const;
    void noteWatchersEndedUnasked();
    int recordedFiles();
    QSet<QString> claimsOf(qint64 pid);
    bool hasRunInFlight(size_t slot);

    void terminateBackends();
    void restartServer();
    void killWatcher(size_t slot);
    void stopWatcher(size_t slot);
    void stopAll();
    void gather();
    void note(const QString &event);

    ChaosSettings m_settings;
    ChaosSetting m_setting;
    PostgresCluster &m_cluster;
    LicenceServiceDouble &m_service;
    std::mt19937_64 m_random;
    ChaosDatabase m_db;
    QList<PlannedFault> m_plan;
    std::vector<Watcher> m_watchers;
    std::vector<std::unique_ptr<QProcess>> m_killed;
    QSet<qint64> m_endedUnasked;
    bool m_stopping = false;
    QProcessEnvironment m_environment;
    QStringList m_arguments;
    QString m_runRecord;
    QElapsedTimer m_clock;
    ChaosEvidence m_evidence;
};

} // namespace korvane::testing
