// Benchmarks of automatic mode, each against a baseline measured in the same run:
//
//  1. One watch pass over a tree of N files in 100 watched sub-folders, every
//     file already recorded in File_Process_Details and every folder mapped,
//     against `find DIR -type f -printf '%s %T@\n'` on the same tree; with
//     the processing log in a SQLite file, and in PostgreSQL over its Unix
//     socket (a throw-away server the bench starts, filled with COPY).
//     Goals for N = 100,000: ratio <= 2 with SQLite, <= 3 with PostgreSQL.
//  2. The pass that admits and encrypts M new files (the stand-in packager in
//     its no-op mode) against a bare loop that starts the same packager M
//     times with the same arguments. Goal: ratio <= 1.25.
//  3. Close-to-copy latency with the default settings (WatchLatency.h), on
//     a local disk and on a bindfs mount.
//  4. The memory of a watcher that keeps only what is in flight, as `watch`
//     does: K files arrive 1,000 at a time and are encrypted (the no-op
//     stand-in packager); resident memory at the end against after the
//     first 1,000. Goal for K = 100,000: ratio <= 1.2. K is 20,000 unless
//     --memory-files or KORVANE_BENCH_MEMORY_FILES says otherwise.
//  5. The pass of 1. over N recorded files (SQLite) while the watcher serves
//     --metrics and is scraped ten times a second, against the same pass
//     without. Goal for N = 100,000: ratio <= 1.05.
//
// Usage: bench_auto [--sizes 10000,100000] [--new-files M] [--rounds R]
//                   [--only pass|encrypt|latency|memory|metrics]
//                   [--engine sqlite|postgres|both] [--latency-files L] [--fuse-files F] [--memory-files K]
// --engine picks the processing logs of the pass (the encrypting pass always
// uses SQLite). Each figure is the median of R rounds; the two sides alternate.

#include "AutoEncryptionState.h"
#include "BenchSupport.h"
#include "Diagnostics.h"
#include "ManualClock.h"
#include "MonitorServer.h"
#include "MonitorSnapshot.h"
#include "Mp4EncryptPackager.h"
#include "PostgresCluster.h"
#include "ProcessLog.h"
#include "ProcessLogSeed.h"
#include "SubFolderEncryption.h"
#include "WatchLatency.h"
#include "WatchMonitor.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace korvane;
using namespace korvane::bench;

namespace {

constexpr int kFolders = 100;

QString folderName(int folder)
{
    return QStringLiteral("%1_Product %1").arg(folder);
}

QString licenseFor(int folder)
{
    return QString::number(5000 + folder);
}

// Files spread over the watched sub-folders, a quarter of them one level down;
// numbered from `first`.
QStringList makeTree(const QString &watched, int files, const QString &prefix, int first = 0)
{
    QStringList paths;
    for (int i = first; i < first + files; ++i) {
        const int folder = i % kFolders;
        QString dir = watched + u'/' + folderName(folder);
        if (i % 4 == 3)
            dir += QStringLiteral("/season %1").arg(i % 3);
        if (i - first < kFolders * 4)
            QDir().mkpath(dir);
        const QString path = dir + QStringLiteral("/%1 clip %2.mp4").arg(prefix).arg(i);
        makeFile(path, QByteArray(64 + i % 7, 'x'));
        paths << path;
    }
    return paths;
}

// The processing log as another run of the tool left it: every folder mapped
// and the given files recorded.
korvane::testing::ProcessLogSeed seedFor(const QString &watched, const QStringList &recorded)
{
    korvane::testing::ProcessLogSeed seed;
    for (int folder = 0; folder < kFolders; ++folder) {
        const QString name = folderName(folder);
        seed.folder(
            {name, watched + u'/' + name, licenseFor(folder), QString::number(folder), "EP-" + licenseFor(folder)});
    }
    QList<korvane::testing::SeededFile> files;
    files.reserve(recorded.size());
    for (const QString &path : recorded)
        files.append({path.section(u'/', -1), path, QStringLiteral("5000"), QStringLiteral("x"), QString()});
    seed.files(std::move(files));
    return seed;
}

double timeFind(const QString &tree)
{
    QElapsedTimer timer;
    timer.start();
    QProcess find;
    find.setStandardOutputFile(QProcess::nullDevice());
    find.start(QStringLiteral("find"), {tree, QStringLiteral("-type"), QStringLiteral("f"), QStringLiteral("-printf"),
                                        QStringLiteral("%s %T@\\n")});
    find.waitForFinished(-1);
    return double(timer.nsecsElapsed()) / 1e9;
}

// One pass from its start until its last list change has been applied.
double timePass(AutoEncryptionState &state)
{
    QEventLoop loop;
    const auto connection = QObject::connect(&state, &AutoEncryptionState::passFinished, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    state.startWatchPass();
    loop.exec();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    QObject::disconnect(connection);
    while (state.hasRunningWorker() || state.isProcessing())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return seconds;
}

std::unique_ptr<AutoEncryptionState> makeState(std::shared_ptr<ProcessLog> log, const QString &watched,
                                               const QString &output,
                                               const std::shared_ptr<testing::ManualClock> &clock)
{
    auto state = std::make_unique<AutoEncryptionState>(User{"bench@korvane.example", "x", false, "1"}, std::move(log));
    state->setWatchDirectory(watched);
    state->setOutputDirectory(output);
    setProgramClock(clock);
    return state;
}

// The pass's rounds against find's on one tree and one log.
void comparePassWithFind(const std::shared_ptr<ProcessLog> &log, const QString &watched, const QString &output,
                         int files, int rounds, const QString &engine, double goal)
{
    auto clock = std::make_shared<testing::ManualClock>();
    auto state = makeState(log, watched, output, clock);
    timeFind(watched); // warm the caches for both sides
    timePass(*state);

    std::vector<double> pass, find;
    for (int round = 0; round < rounds; ++round) {
        find.push_back(timeFind(watched));
        pass.push_back(timePass(*state));
        out() << "  round " << round + 1 << ": pass " << pass.back() << " s, find " << find.back() << " s\n";
        out().flush();
    }
    if (!state->files().isEmpty())
        out() << "  warning: the pass admitted " << state->files().size() << " recorded files\n";
    out() << "pass over " << files << " recorded files, log in " << engine << ": " << median(pass)
          << " s; find: " << median(find) << " s; ratio " << median(pass) / median(find) << " (goal <= " << goal
          << ")\n";
    out().flush();
}

int benchPass(const QList<int> &sizes, int rounds, bool sqlite, bool postgres)
{
    korvane::testing::PostgresCluster cluster;
    if (postgres) {
        QString error;
        if (!cluster.start(&error)) {
            out() << "PostgreSQL did not start: " << error << '\n';
            return 1;
        }
    }
    int status = 0;
    for (const int files : sizes) {
        QTemporaryDir work;
        const QString watched = work.filePath(QStringLiteral("watched"));
        const QString output = work.filePath(QStringLiteral("out"));
        QDir().mkpath(output);
        out() << "  making a tree of " << files << " files in " << kFolders << " sub-folders...\n";
        out().flush();
        const QStringList paths = makeTree(watched, files, QStringLiteral("old"));
        if (sqlite) {
            const QString databasePath = work.filePath(QStringLiteral("FileProcessLogDB.db"));
            QString error;
            if (!seedFor(watched, paths).writeTo(databasePath, &error)) {
                out() << "  the SQLite log could not be filled: " << error << '\n';
                status = 1;
                continue;
            }
            comparePassWithFind(openProcessLog(databasePath), watched, output, files, rounds, QStringLiteral("SQLite"),
                                2);
        }
        if (postgres) {
            const QString database = QStringLiteral("bench_pass_%1").arg(files);
            QString error;
            if (!cluster.createDatabase(database, &error)
                || !seedFor(watched, paths).writeTo(cluster.connectionUri(database), &error)) {
                out() << "  the PostgreSQL log could not be filled: " << error << '\n';
                status = 1;
                continue;
            }
            comparePassWithFind(openProcessLog(cluster.connectionUri(database)), watched, output, files, rounds,
                                QStringLiteral("PostgreSQL (Unix socket)"), 3);
        }
    }
    return status;
}

double timeBareLoop(const QList<QStringList> &argumentLists)
{
    const QString program = Mp4EncryptPackager().locateExecutable().value_or(QString());
    QElapsedTimer timer;
    timer.start();
    for (const QStringList &arguments : argumentLists) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments, QIODevice::ReadOnly);
        process.waitForFinished(-1);
        process.readAll();
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

// The packager's arguments for each new file. The no-op packager writes
// nothing; files already at the output paths stand in for its output, so
// that the pass counts every run as done.
QList<QStringList> standInOutputs(const QStringList &paths, const QString &watched, const QString &output)
{
    QList<QStringList> argumentLists;
    QStringList outputPaths;
    for (const QString &path : paths) {
        const int folder = path.section(u'/', -2, -2).startsWith(QLatin1String("season"))
                               ? path.section(u'/', -3, -3).section(u'_', 0, 0).toInt()
                               : path.section(u'/', -2, -2).section(u'_', 0, 0).toInt();
        const OutputLocation location = autoOutputPath(path, watched, output, licenseFor(folder));
        argumentLists << Mp4EncryptPackager().buildArguments(
            {QStringLiteral("com"), "EP-" + licenseFor(folder), path, location.outputPath, false});
        outputPaths << location.outputPath;
    }
    for (const QString &outputPath : std::as_const(outputPaths)) {
        QDir().mkpath(outputPath.section(u'/', 0, -2));
        makeFile(outputPath, QByteArray("encrypted"));
    }
    return argumentLists;
}

int benchEncrypt(int newFiles, int rounds, const QString &databaseFolder)
{
    QTemporaryDir work;
    const QString watched = work.filePath(QStringLiteral("watched"));
    const QString output = work.filePath(QStringLiteral("out"));
    QDir().mkpath(output);
    const QStringList paths = makeTree(watched, newFiles, QStringLiteral("new"));
    const QList<QStringList> argumentLists = standInOutputs(paths, watched, output);

    qputenv("KORVANE_STANDIN_NOOP", "1");
    setDiagnosticsToStandardOutput(false);
    std::vector<double> pass, bare;
    for (int round = 0; round < rounds; ++round) {
        bare.push_back(timeBareLoop(argumentLists));

        const QString databasePath = (databaseFolder.isEmpty() ? work.path() : databaseFolder)
                                     + QStringLiteral("/bench-auto-round%1.db").arg(round);
        QFile::remove(databasePath);
        seedFor(watched, {}).writeTo(databasePath);
        auto clock = std::make_shared<testing::ManualClock>();
        auto state = makeState(openProcessLog(databasePath), watched, output, clock);
        timePass(*state); // first sighting
        clock->advance(std::chrono::seconds(2));
        pass.push_back(timePass(*state));
        qsizetype completed = 0;
        for (const FileItem &item : state->files())
            completed += item.status == FileStatus::completed;
        if (completed != newFiles)
            out() << "  warning: " << completed << " of " << newFiles << " files completed\n";
        out() << "  round " << round + 1 << ": pass " << pass.back() << " s, bare loop " << bare.back() << " s\n";
        out().flush();
        state.reset();
        QFile::remove(databasePath);
    }
    setDiagnosticsToStandardOutput(true);
    qunsetenv("KORVANE_STANDIN_NOOP");
    out() << "pass admitting and encrypting " << newFiles << " new files (processing log in "
          << (databaseFolder.isEmpty() ? QStringLiteral("the work folder") : databaseFolder) << "): " << median(pass)
          << " s; bare packager loop: " << median(bare) << " s; ratio " << median(pass) / median(bare)
          << " (goal <= 1.25)\n";
    return 0;
}

qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

int benchMemory(int totalFiles)
{
    constexpr int kBatch = 1000;
    QTemporaryDir work;
    const QString watched = work.filePath(QStringLiteral("watched"));
    const QString output = work.filePath(QStringLiteral("out"));
    QDir().mkpath(output);
    const QString databasePath = work.filePath(QStringLiteral("FileProcessLogDB.db"));
    seedFor(watched, {}).writeTo(databasePath);
    qputenv("KORVANE_STANDIN_NOOP", "1");
    setDiagnosticsToStandardOutput(false);
    auto clock = std::make_shared<testing::ManualClock>();
    auto state = makeState(openProcessLog(databasePath), watched, output, clock);
    state->setRowLimit(0); // as `watch` keeps its list
    state->setJobs(4);
    qint64 afterFirst = 0;
    int kept = 0;
    for (int made = 0; made < totalFiles; made += kBatch) {
        const int count = std::min(kBatch, totalFiles - made);
        standInOutputs(makeTree(watched, count, QStringLiteral("new"), made), watched, output);
        timePass(*state); // first sighting
        clock->advance(std::chrono::seconds(2));
        timePass(*state); // admitted and encrypted
        clock->advance(std::chrono::seconds(2));
        kept = std::max(kept, int(state->files().size()));
        if (made == 0)
            afterFirst = residentKb();
        if ((made / kBatch) % 10 == 9) {
            out() << "  " << made + count << " files: VmRSS " << residentKb() << " kB\n";
            out().flush();
        }
    }
    const qint64 atEnd = residentKb();
    state.reset();
    const qsizetype recorded = openProcessLog(databasePath)->history({}).records.size();
    setDiagnosticsToStandardOutput(true);
    qunsetenv("KORVANE_STANDIN_NOOP");
    if (recorded != totalFiles)
        out() << "  warning: " << recorded << " of " << totalFiles << " files recorded\n";
    out() << "memory of a watcher encrypting " << totalFiles << " files (at most " << kept
          << " rows kept): VmRSS after the first " << kBatch << ": " << afterFirst << " kB; at the end: " << atEnd
          << " kB; ratio " << double(atEnd) / double(std::max<qint64>(afterFirst, 1)) << " (goal <= 1.2 at 100000)\n";
    return recorded == totalFiles ? 0 : 1;
}

} // namespace

bool isWhole(const QByteArray &answer)
{
    const qsizetype headEnd = answer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    const QByteArray head = answer.left(headEnd).toLower();
    const qsizetype length = head.indexOf("content-length:");
    if (length < 0)
        return false;
    const qsizetype lineEnd = head.indexOf("\r\n", length);
    const qint64 bytes = head.mid(length + 15, lineEnd < 0 ? -1 : lineEnd - length - 15).trimmed().toLongLong();
    return answer.size() - headEnd - 4 >= bytes;
}

// GET /metrics ten times a second on a thread of its own, as Prometheus
// would scrape a busy watcher; counts the answers.
class Scraper
{
public:
    Scraper(quint16 port, std::atomic<int> &answered)
        : m_answered(answered)
        , m_thread([this, port] { run(port); })
    {
    }
    // The answers come from this thread: it keeps answering until the
    // scraper's last request is done.
    ~Scraper()
    {
        m_stop.store(true);
        while (!m_done.load())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        m_thread.join();
    }

private:
    void run(quint16 port)
    {
        while (!m_stop.load()) {
            const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            if (socket.waitForConnected(1000)) {
                socket.write("GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
                // Whole once the body has its announced length: the server
                // may keep the connection open.
                QByteArray answer;
                while (!isWhole(answer) && socket.waitForReadyRead(5000))
                    answer += socket.readAll();
                if (answer.startsWith("HTTP/1.1 200") && isWhole(answer))
                    ++m_answered;
            }
            std::this_thread::sleep_until(next);
        }
        m_done.store(true);
    }

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<int> &m_answered;
    std::thread m_thread;
};

int benchMetrics(const QList<int> &sizes, int rounds)
{
    int status = 0;
    for (const int files : sizes) {
        QTemporaryDir work;
        const QString watched = work.filePath(QStringLiteral("watched"));
        const QString output = work.filePath(QStringLiteral("out"));
        QDir().mkpath(output);
        out() << "  making a tree of " << files << " files in " << kFolders << " sub-folders...\n";
        out().flush();
        const QStringList paths = makeTree(watched, files, QStringLiteral("old"));
        const QString databasePath = work.filePath(QStringLiteral("FileProcessLogDB.db"));
        QString error;
        if (!seedFor(watched, paths).writeTo(databasePath, &error)) {
            out() << "  the SQLite log could not be filled: " << error << '\n';
            status = 1;
            continue;
        }
        auto clock = std::make_shared<testing::ManualClock>();
        auto plain = makeState(openProcessLog(databasePath), watched, output, clock);
        auto served = makeState(openProcessLog(databasePath), watched, output, clock);
        WatchMonitor monitor(*served);
        MonitorServer server([&monitor] { return monitor.snapshot(); });
        if (!server.listen(*MonitorAddress::parse(QStringLiteral("127.0.0.1:0")), &error)) {
            out() << "  the metrics could not be served: " << error << '\n';
            return 1;
        }
        timePass(*plain); // warm the caches for both sides
        timePass(*served);
        std::vector<double> with, without;
        std::atomic<int> scrapes{0};
        for (int round = 0; round < rounds; ++round) {
            without.push_back(timePass(*plain));
            {
                Scraper scraper(server.port(), scrapes);
                with.push_back(timePass(*served));
            }
            out() << "  round " << round + 1 << ": with metrics " << with.back() << " s, without " << without.back()
                  << " s\n";
            out().flush();
        }
        out() << "pass over " << files << " recorded files with --metrics and 10 scrapes a second (" << scrapes.load()
              << " answered): " << median(with) << " s; without: " << median(without) << " s; ratio "
              << median(with) / median(without) << " (goal <= 1.05)\n";
        out().flush();
    }
    return status;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<int> sizes = {10000, 100000};
    int newFiles = 1000;
    int rounds = 3;
    QString only;
    QString engine = QStringLiteral("both");
    int latencyFiles = 40;
    int fuseFiles = 10;
    int memoryFiles = qEnvironmentVariableIsSet("KORVANE_BENCH_MEMORY_FILES")
                          ? qEnvironmentVariableIntValue("KORVANE_BENCH_MEMORY_FILES")
                          : 20000;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--sizes") {
            sizes.clear();
            for (const QString &size : args[i + 1].split(u','))
                sizes << size.toInt();
        } else if (args[i] == u"--new-files") {
            newFiles = args[i + 1].toInt();
        } else if (args[i] == u"--rounds") {
            rounds = std::max(1, args[i + 1].toInt());
        } else if (args[i] == u"--only") {
            only = args[i + 1];
        } else if (args[i] == u"--engine") {
            engine = args[i + 1];
        } else if (args[i] == u"--latency-files") {
            latencyFiles = std::max(1, args[i + 1].toInt());
        } else if (args[i] == u"--fuse-files") {
            fuseFiles = std::max(0, args[i + 1].toInt());
        } else if (args[i] == u"--memory-files") {
            memoryFiles = args[i + 1].toInt();
        }
    }
    if (engine != u"sqlite" && engine != u"postgres" && engine != u"both") {
        out() << "--engine takes sqlite, postgres or both\n";
        return 2;
    }
    int status = 0;
    if (only.isEmpty() || only == u"pass")
        status |= benchPass(sizes, rounds, engine == u"sqlite" || engine == u"both",
                            engine == u"postgres" || engine == u"both");
    if (only.isEmpty() || only == u"metrics")
        status |= benchMetrics(sizes.mid(sizes.size() - 1), rounds);
    if (only.isEmpty() || only == u"encrypt") {
        status |= benchEncrypt(newFiles, rounds, QString());
        // Each record is its own committed transaction, so on a disk the
        // figure above is bound by the disk's sync latency; with the log in
        // memory the same pass shows the pipeline's own overhead.
        if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
            status |= benchEncrypt(newFiles, rounds, QStringLiteral("/dev/shm"));
    }
    if (only.isEmpty() || only == u"latency")
        status |= benchLatency(latencyFiles, fuseFiles);
    if (only.isEmpty() || only == u"memory")
        status |= benchMemory(std::max(memoryFiles, 1000));
    return status;
}
