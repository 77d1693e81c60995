// The fleet view's cost: `korvane-batch status` over a PostgreSQL log with 50
// registered watchers and N records, against a bare `psql` count of the same
// tables, both over the same Unix socket, each the median of R runs
// (alternating). Goal for N = 1,000,000: status answers in under one second.
//
// Usage: bench_fleet [--records N] [--rounds R]
// N is 100,000 unless --records or KORVANE_BENCH_RECORDS says otherwise
// (1000000 for the goal's size).

#include "BenchSupport.h"
#include "PostgresCluster.h"
#include "ProcessLogSeed.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <vector>

using namespace korvane;
using namespace korvane::bench;

namespace {

constexpr int kWatchers = 50;
// Records are dealt out round-robin by file % kFolders, so folder sizes differ by at most one
// record.
constexpr int kFolders = 100;

// Runs a program to its end; its time in seconds, or a negative one when it
// failed.
double timed(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    // Started before the process is, so program launch and connection set-up count towards the
    // figure, for psql and for status alike.
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(-1);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    // Collected after the clock has stopped, so reading the text is not part of the time. Standard
    // error follows standard output in the one array.
    if (output)
        *output = process.readAllStandardOutput() + process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? seconds : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Gives 0 when the variable is unset or not a number, which the next check turns into the
    // default.
    int records = qEnvironmentVariableIntValue("KORVANE_BENCH_RECORDS");
    if (records <= 0)
        records = 100000;
    int rounds = 5;
    const QStringList args = app.arguments();
    // Options are read as name and value pairs: a last name without a value is ignored, and an
    // unknown name is skipped together with its value. Rounds are held to at least 1 because
    // median() needs a value.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--records")
            records = args[i + 1].toInt();
        else if (args[i] == u"--rounds")
            rounds = std::max(1, args[i + 1].toInt());
    }
    // Looked up before the server starts, so a missing client ends the run before the slow set-up.
    const QString psql = QStandardPaths::findExecutable(QStringLiteral("psql"));
    if (psql.isEmpty()) {
        out() << "psql is missing: install the Debian package postgresql-client\n";
        return 1;
    }
    testing::PostgresCluster cluster;
    QString error;
    // The database is only created once the server runs; error then holds the message of whichever
    // step failed.
    if (!cluster.start(&error) || !cluster.createDatabase(QStringLiteral("fleet"), &error)) {
        out() << "PostgreSQL did not start: " << error << '\n';
        return 1;
    }
    const QString uri = cluster.connectionUri(QStringLiteral("fleet"));
    out() << "  filling the log with " << records << " records and " << kWatchers << " watchers...\n";
    // The stream is buffered; without the flush this line might only show after the long fill it
    // announces.
    out().flush();
    testing::ProcessLogSeed seed;
    for (int folder = 0; folder < kFolders; ++folder)
        seed.folder({QStringLiteral("%1_F").arg(folder), QStringLiteral("/srv/%1_F").arg(folder),
                     QString::number(1000 + folder), QString::number(folder), QString()});
    QList<testing::SeededFile> files;
    files.reserve(records);
    // Folder name, path and licence must agree with the folders seeded above. File 250 falls in
    // folder 50: path /srv/50_F/f250.mp4, licence 1050, folder name 50_F.
    for (int file = 0; file < records; ++file)
        files.append({QStringLiteral("f%1.mp4").arg(file),
                      QStringLiteral("/srv/%1_F/f%2.mp4").arg(file % kFolders).arg(file),
                      QString::number(1000 + file % kFolders),
                      QStringLiteral("%1_F").arg(file % kFolders),
                      {}});
    seed.files(files);
    if (!seed.writeTo(uri, &error)) {
        out() << "the log could not be filled: " << error << '\n';
        return 1;
    }
    QByteArray said;
    // One row per watcher, numbered 1 to 50 by generate_series. live_until lies an hour ahead, so
    // the registrations do not run out during a shorter run, and each row carries one in-flight
    // file. ANALYZE refreshes the planner's statistics after the bulk fill.
    const QString watchers =
        QStringLiteral("INSERT INTO korvane_watchers (worker, host, process_id, watched_folder, output_folder, "
                       "library_id, library_path, live_until, in_flight) "
                       "SELECT 'w' || i, 'host' || i, i, '/srv/' || i, '/out/' || i, 'lib' || i, '', "
                       "now() + interval '1 hour', '[{\"path\":\"/srv/a.mp4\",\"started\":1}]' "
                       "FROM generate_series(1, %1) i; ANALYZE;")
            .arg(kWatchers);
    if (timed(psql,
              {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
               QStringLiteral("-d"), uri, QStringLiteral("-c"), watchers},
              &said)
        < 0) {
        out() << "the watchers could not be registered: " << said << '\n';
        return 1;
    }
    // All five counts go in one statement, so the baseline pays for one psql start and one query.
    // -X keeps a personal psqlrc from changing what is measured.
    const QStringList count{QStringLiteral("-X"),
                            QStringLiteral("-q"),
                            QStringLiteral("-d"),
                            uri,
                            QStringLiteral("-c"),
                            QStringLiteral("SELECT (SELECT count(*) FROM korvane_watchers), "
                                           "(SELECT count(*) FROM folder_license_map), "
                                           "(SELECT count(*) FROM file_process_details), "
                                           "(SELECT count(*) FROM korvane_file_claims), "
                                           "(SELECT count(*) FROM korvane_folder_provisioning)")};
    const QStringList status{QStringLiteral("status"), QStringLiteral("--process-log"), uri};
    timed(psql, count); // warm the server's caches for both sides
    // The macro must expand to a string literal, as QStringLiteral accepts nothing else.
    timed(QStringLiteral(KORVANE_BATCH_EXECUTABLE), status);
    std::vector<double> statusTimes, countTimes;
    for (int round = 0; round < rounds; ++round) {
        // Both sides run within each round, so a slow spell on the machine tends to touch both
        // medians. said is overwritten each time and ends up holding the last round's answer.
        countTimes.push_back(timed(psql, count));
        statusTimes.push_back(timed(QStringLiteral(KORVANE_BATCH_EXECUTABLE), status, &said));
        out() << "  round " << round + 1 << ": status " << statusTimes.back() << " s, psql count " << countTimes.back()
              << " s\n";
        out().flush();
    }
    // Guards against a fast figure from a status that read the wrong data. It only prints a
    // warning; the exit code is not affected.
    if (!said.contains("Files recorded: " + QByteArray::number(records)))
        out() << "  warning: status did not count every record:\n" << said << '\n';
    const double answer = median(statusTimes);
    out() << "status over " << kWatchers << " watchers and " << records << " records: " << answer
          << " s (goal < 1 s); psql count: " << median(countTimes) << " s; ratio " << answer / median(countTimes)
          << '\n';
    // The exit code follows the one-second goal at whatever record count was asked for; the ratio
    // to psql is only printed. A median of 0.8 s against 0.2 s prints ratio 4 and still returns 0.
    return answer < 1 ? 0 : 1;
}
