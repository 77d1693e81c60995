#pragma once

// korvane-batch watchers run as child processes against a shared log, and
// what a test needs around them: its own connection to the log's database
// and a hold on chosen packager runs.

#include "LibraryMarker.h"
#include "tst_reliability_support.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTest>

#include <libpq-fe.h>

#include <csignal>
#include <memory>
#include <optional>
#include <vector>

namespace korvane::testing {

// How long a watcher, or a packager it left, may take to end.
// How the shared log names a path below a watched folder: by the library
// mark the first watcher left at its root (the path as it is before that).
inline QString libraryKeyOf(const QString &watchedRoot, const QString &path)
{
    const std::optional<QString> library = readLibraryMarker(watchedRoot + u'/' + QLatin1String(kLibraryMarkerName));
    return library ? *library + u':' + path.mid(watchedRoot.size()) : path;
}

inline constexpr int kWatcherExitWaitMs = 60000;

// Queries through a connection of the test's own, apart from the watchers'.
class LogDatabase
{
public:
    explicit LogDatabase(const QString &uri)
        : m_connection(PQconnectdb(uri.toUtf8().constData()))
    {
    }
    ~LogDatabase() { PQfinish(m_connection); }
    LogDatabase(const LogDatabase &) = delete;
    LogDatabase &operator=(const LogDatabase &) = delete;

    bool isOpen() const { return PQstatus(m_connection) == CONNECTION_OK; }

    // Every row; nothing when the query fails (no tables made yet, say).
    QList<QStringList> rows(const char *sql, const QString &parameter = {}) const
    {
        QList<QStringList> rows;
        const QByteArray value = parameter.toUtf8();
        const char *values[] = {value.constData()};
        PGresult *result = parameter.isNull()
                               ? PQexec(m_connection, sql)
                               : PQexecParams(m_connection, sql, 1, nullptr, values, nullptr, nullptr, 0);
        if (PQresultStatus(result) == PGRES_TUPLES_OK) {
            for (int r = 0; r < PQntuples(result); ++r) {
                QStringList row;
                for (int c = 0; c < PQnfields(result); ++c)
                    row << QString::fromUtf8(PQgetvalue(result, r, c));
                rows << row;
            }
        }
        PQclear(result);
        return rows;
    }

    // A statement without rows; whether it ran.
    bool execute(const char *sql) const
    {
        PGresult *result = PQexec(m_connection, sql);
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        return ok;
    }

    // The first column of the first row as a number; -1 when the query fails.
    int count(const char *sql) const
    {
        const QList<QStringList> found = rows(sql);
        return found.isEmpty() ? -1 : found.first().value(0).toInt();
    }

private:
    PGconn *m_connection;
};

// Whether a process has ended: gone, or a zombie nobody has reaped yet.
inline bool processEnded(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close < 0 || stat.mid(close + 2, 1) == "Z";
}

// The watchers of one row, each writing to a log file of its own. Whatever
// still runs when the row ends (a check that failed part-way) is killed,
// and the packagers it leaves behind are waited for, so that nothing
// outlives the row's folder.
class WatcherGroup
{
public:
    explicit WatcherGroup(QString logFolder)
        : m_logFolder(std::move(logFolder))
    {
    }
    ~WatcherGroup()
    {
        for (size_t i = 0; i < m_processes.size(); ++i)
            kill(i);
        for (const qint64 pid : std::as_const(m_leftPackagers)) {
            if (!QTest::qWaitFor([pid] { return processEnded(pid); }, kWatcherExitWaitMs))
                qWarning("a packager left by a killed watcher still runs: %lld", pid);
        }
    }
    WatcherGroup(const WatcherGroup &) = delete;
    WatcherGroup &operator=(const WatcherGroup &) = delete;

    void start(const QProcessEnvironment &environment, const QStringList &arguments)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setStandardOutputFile(logFile(m_processes.size()));
        process->start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), arguments);
        m_processes.push_back(std::move(process));
        m_killed.push_back(false);
    }

    bool allStarted()
    {
        for (const auto &process : m_processes) {
            if (!process->waitForStarted(kWatcherExitWaitMs))
                return false;
        }
        return true;
    }

    QProcess &at(size_t i) { return *m_processes.at(i); }

    // Whether one not killed on purpose has ended by itself.
    bool anyEndedUnasked() const
    {
        for (size_t i = 0; i < m_processes.size(); ++i) {
            if (!m_killed.at(i) && m_processes.at(i)->state() == QProcess::NotRunning)
                return true;
        }
        return false;
    }

    // SIGKILL, waited for; the packager it was running is left to finish.
    void kill(size_t i)
    {
        QProcess &process = *m_processes.at(i);
        if (process.state() == QProcess::NotRunning)
            return;
        m_leftPackagers << childProcesses("mp4encrypt", process.processId());
        m_killed.at(i) = true;
        process.kill();
        process.waitForFinished(kWatcherExitWaitMs);
    }

    // SIGTERM to every watcher still running, as a service manager stops
    // them; true when each ended within the bound.
    bool terminateAll()
    {
        for (const auto &process : m_processes) {
            if (process->state() != QProcess::NotRunning)
                ::kill(pid_t(process->processId()), SIGTERM);
        }
        bool ended = true;
        for (size_t i = 0; i < m_processes.size(); ++i) {
            if (!m_killed.at(i))
                ended = m_processes.at(i)->waitForFinished(kWatcherExitWaitMs) && ended;
        }
        return ended;
    }

    // What each watcher wrote, for a failure's message.
    QByteArray report() const
    {
        QByteArray text;
        for (size_t i = 0; i < m_processes.size(); ++i) {
            const QByteArray log = readFile(logFile(i));
            text += "\n--- watcher " + QByteArray::number(qulonglong(i)) + " (last lines) ---\n" + log.right(3000);
        }
        return text;
    }

private:
    QString logFile(size_t i) const { return m_logFolder + QStringLiteral("/watcher%1.log").arg(i); }

    QString m_logFolder;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    std::vector<bool> m_killed;
    QList<qint64> m_leftPackagers;
};

// Packager runs of one watcher held by name (the stand-in's
// KORVANE_STANDIN_HOLD_EACH) until released, at the latest when it goes.
class HeldRuns
{
public:
    explicit HeldRuns(QString folder)
        : m_folder(std::move(folder))
    {
    }
    ~HeldRuns() { release(); }
    HeldRuns(const HeldRuns &) = delete;
    HeldRuns &operator=(const HeldRuns &) = delete;

    const QString &folder() const { return m_folder; }

    bool hold(const QString &name)
    {
        m_names << name;
        return writeFile(m_folder + u'/' + name + QStringLiteral(".hold"), "held");
    }

    // The held name whose run has begun: that run waits now.
    std::optional<QString> waiting() const
    {
        for (const QString &name : m_names) {
            if (QFileInfo::exists(m_folder + u'/' + name + QStringLiteral(".started")))
                return name;
        }
        return std::nullopt;
    }

    void release()
    {
        for (const QString &name : std::as_const(m_names))
            QFile::remove(m_folder + u'/' + name + QStringLiteral(".hold"));
        m_names.clear();
    }

private:
    QString m_folder;
    QStringList m_names;
};

} // namespace korvane::testing
