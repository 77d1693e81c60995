// Watchers sharing one processing log in PostgreSQL: the wall time of one
// korvane-batch watch against three over the same tree of F sub-folders × N
// files, from the moment the watchers start until every file is recorded,
// with the stand-in packager taking S seconds a file, the licence-service
// double on 127.0.0.1 and a throw-away PostgreSQL server over its Unix
// socket. Each round has a database and an output folder of its own.
// Prints three's speed-up over one (one ÷ three). Goal: >= 2.7.
//
// The watchers run with their real 5 s interval: the first look sees the
// files, the second (5 s on) admits them, so both sides carry those 5 s; the
// time from the first packager run on is printed beside it.
//
// Usage: bench_scale [--folders F] [--files-per-folder N] [--sleep S] [--rounds R]
//        bench_scale --idle [--idle-files N] [--idle-seconds S]   (IdleWatchBench.h)
// Each figure is the median of R rounds; the two sides alternate.

#include "BenchSupport.h"
#include "IdleWatchBench.h"
#include "LicenceServiceDouble.h"
#include "PostgresCluster.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <libpq-fe.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <vector>

using namespace korvane::testing;
using namespace korvane::bench;

namespace {

constexpr int kDoneWaitMs = 600000;
constexpr int kExitWaitMs = 60000;

// The file and the folders it lies in.
bool makeFileWithFolders(const QString &path, const QByteArray &bytes)
{
    return QDir().mkpath(path.section(u'/', 0, -2)) && makeFile(path, bytes);
}

// Sub-folders named so that their product IDs parse, a few files one level down.
int makeTree(const QString &watched, int folders, int filesPerFolder)
{
    int made = 0;
    for (int folder = 0; folder < folders; ++folder) {
        for (int i = 0; i < filesPerFolder; ++i) {
            const QString below = i % 10 == 9 ? QStringLiteral("/extras") : QString();
            const QString path = watched + QStringLiteral("/%1_Course %1").arg(12 + folder) + below
                                 + QStringLiteral("/clip %1.mp4").arg(i);
            made += makeFileWithFolders(path, QByteArray(200 + (folder * 31 + i * 17) % 3000, char('a' + i % 26)));
        }
    }
    return made;
}

// The number in the first column of the first row; -1 when the query fails
// (no tables made yet, say).
int countOf(PGconn *connection, const char *sql)
{
    PGresult *result = PQexec(connection, sql);
    const int count = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0
                          ? QByteArray(PQgetvalue(result, 0, 0)).toInt()
                          : -1;
    PQclear(result);
    return count;
}

struct RoundResult
{
    double seconds = 0;        // from the start of the watchers to the last record
    double encryptSeconds = 0; // from the first packager run to the last record
    bool complete = false;
};

class Bench
{
public:
    Bench(int folders, int filesPerFolder, QString sleep)
        : m_folders(folders)
        , m_files(folders * filesPerFolder)
        , m_filesPerFolder(filesPerFolder)
        , m_sleep(std::move(sleep))
    {
    }

    bool prepare()
    {
        m_account.rights = {{"5", "Standard"}};
        m_double = std::make_unique<LicenceServiceDouble>(m_account);
        QString error;
        if (!m_double->start(0, &error)) {
            out() << "the licence-service double did not start: " << error << '\n';
            return false;
        }
        m_double->applyToEnvironment();
        if (!m_cluster.start(&error)) {
            out() << "PostgreSQL did not start: " << error << '\n';
            return false;
        }
        QDir().mkpath(m_work.filePath(QStringLiteral("home")));
        const int made = makeTree(watched(), m_folders, m_filesPerFolder);
        if (made != m_files) {
            out() << "only " << made << " of " << m_files << " files could be made\n";
            return false;
        }
        return true;
    }

    RoundResult run(int watchers, int round)
    {
        RoundResult result;
        const QString database = QStringLiteral("scale_r%1_w%2").arg(round).arg(watchers);
        const QString output = m_work.filePath(QStringLiteral("out_r%1_w%2").arg(round).arg(watchers));
        const QString record = m_work.filePath(QStringLiteral("record_r%1_w%2").arg(round).arg(watchers));
        QString error;
        if (!QDir().mkpath(output) || !m_cluster.createDatabase(database, &error)) {
            out() << "  round " << round + 1 << ": cannot prepare: " << error << '\n';
            return result;
        }
        const QString uri = m_cluster.connectionUri(database);
        PGconn *connection = PQconnectdb(uri.toUtf8().constData());
        const qsizetype profilesBefore = m_double->createdProfiles().size();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_work.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("KORVANE_AUTH_STRING"), m_account.authString);
        environment.insert(QStringLiteral("KORVANE_STANDIN_SLEEP"), m_sleep);
        environment.insert(QStringLiteral("KORVANE_STANDIN_RECORD"), record);
        const QStringList arguments{"watch", "--watch",          watched(), "--output", output,         "--process-log",
                                    uri,     "--stable-seconds", "1",       "--email",  m_account.email};
        std::vector<std::unique_ptr<QProcess>> processes;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < watchers; ++i) {
            auto process = std::make_unique<QProcess>();
            process->setProcessEnvironment(environment);
            process->setStandardOutputFile(QProcess::nullDevice());
            process->setStandardErrorFile(QProcess::nullDevice());
            process->start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), arguments);
            processes.push_back(std::move(process));
        }
        // Looked at every 10 ms: the watchers and the double need nothing
        // of this thread meanwhile.
        std::optional<double> firstRun;
        bool done = false;
        while (!done && timer.elapsed() < kDoneWaitMs) {
            if (!firstRun && QFile::exists(record))
                firstRun = double(timer.nsecsElapsed()) / 1e9;
            done = countOf(connection, "SELECT count(*) FROM file_process_details") >= m_files;
            if (!done)
                QThread::msleep(10);
        }
        result.seconds = double(timer.nsecsElapsed()) / 1e9;
        result.encryptSeconds = result.seconds - firstRun.value_or(0);

        for (const auto &process : processes)
            ::kill(pid_t(process->processId()), SIGTERM);
        bool endedWell = true;
        for (const auto &process : processes) {
            if (!process->waitForFinished(kExitWaitMs)) {
                process->kill();
                process->waitForFinished(kExitWaitMs);
            }
            endedWell = endedWell && process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
        }
        const int records = countOf(connection, "SELECT count(DISTINCT file_path) FROM file_process_details");
        const int runs = int(readRecord(record).count('\n'));
        const qsizetype profiles = m_double->createdProfiles().size() - profilesBefore;
        PQfinish(connection);
        result.complete = done && endedWell && records == m_files && runs == m_files && profiles == m_folders;
        if (!result.complete)
            out() << "  warning: " << watchers << " watcher(s), round " << round + 1 << ": " << records << " records, "
                  << runs << " packager runs, " << profiles << " profiles"
                  << (endedWell ? "" : ", a watcher did not end normally") << (done ? "" : ", timed out") << '\n';
        return result;
    }

    int files() const { return m_files; }

private:
    QString watched() const { return m_work.filePath(QStringLiteral("watched")); }
    static QByteArray readRecord(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    const int m_folders;
    const int m_files;
    const int m_filesPerFolder;
    const QString m_sleep;
    QTemporaryDir m_work;
    DoubleAccount m_account;
    std::unique_ptr<LicenceServiceDouble> m_double;
    PostgresCluster m_cluster;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int folders = 10;
    int filesPerFolder = 30;
    QString sleep = QStringLiteral("0.05");
    int rounds = 3;
    const QStringList args = app.arguments();
    if (args.contains(QStringLiteral("--idle")))
        return korvane::bench::benchIdleWatch(args);
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--folders")
            folders = std::max(1, args[i + 1].toInt());
        else if (args[i] == u"--files-per-folder")
            filesPerFolder = std::max(1, args[i + 1].toInt());
        else if (args[i] == u"--sleep")
            sleep = args[i + 1];
        else if (args[i] == u"--rounds")
            rounds = std::max(1, args[i + 1].toInt());
    }

    Bench bench(folders, filesPerFolder, sleep);
    if (!bench.prepare())
        return 1;
    out() << "  " << bench.files() << " files in " << folders << " sub-folders, packager " << sleep << " s a file\n";
    out().flush();
    std::vector<double> one, three, oneEncrypting, threeEncrypting;
    bool complete = true;
    for (int round = 0; round < rounds; ++round) {
        for (const int watchers : round % 2 ? std::vector<int>{3, 1} : std::vector<int>{1, 3}) {
            const RoundResult result = bench.run(watchers, round);
            complete = complete && result.complete;
            (watchers == 1 ? one : three).push_back(result.seconds);
            (watchers == 1 ? oneEncrypting : threeEncrypting).push_back(result.encryptSeconds);
            out() << "  round " << round + 1 << ", " << watchers << " watcher(s): " << result.seconds << " s ("
                  << result.encryptSeconds << " s from the first packager run)\n";
            out().flush();
        }
    }
    out() << "one watcher: " << median(one) << " s; three watchers: " << median(three) << " s; speed-up three÷one "
          << median(one) / median(three)
          << " (goal >= 2.7); from the first packager run: " << median(oneEncrypting) / median(threeEncrypting) << "\n";
    return complete ? 0 : 1;
}
