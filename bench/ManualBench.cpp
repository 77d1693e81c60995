// Benchmarks of manual mode, each against a baseline measured in the same run:
//
//  1. A manual batch of N small files (the stand-in packager in its no-op
//     mode) against a bare loop that starts the same packager N times with
//     the same arguments. Goal: ratio <= 1.10.
//  2. scanDirectory over a tree of M files against
//     `find DIR -type f -printf '%s\n'` on the same tree. Goal: ratio <= 2.0.
//  3. `korvane-batch encrypt --jobs 4` against `--jobs 1` over the same
//     folder of J files, the stand-in packager slowed to 50 ms a file: the
//     whole command, sign-in included. Goal: speed-up (--jobs 1 time over
//     --jobs 4 time) >= 3.5. Then the same batch in this process, without
//     the command's start-up and sign-in, and the bare packager runs of it
//     from 4 plain threads against 1: the most this machine gives just now.
//  4. encrypt as in 3 over B files of S MiB each with the stand-in's real
//     AES, the command and its packagers kept to two cores. Reported only.
//
// Usage: bench_manual [--files N] [--tree-files M] [--jobs-files J] [--big-files B] [--big-mib S]
//                     [--rounds R] [--only batch|scan|jobs] [--tree DIR]
// (--tree keeps the scan tree in DIR, made on the first run, for later runs)
// Each figure is the median of R rounds; the two sides alternate.

#include "BenchSupport.h"
#include "Diagnostics.h"
#include "FileNaming.h"
#include "FileScanner.h"
#include "LicenceServiceDouble.h"
#include "ManualEncryptionState.h"
#include "Mp4EncryptPackager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace korvane;
using namespace korvane::bench;

namespace {

// CPU seconds (user + system) used so far by this process and by its
// children that have been waited for. On a shared, busy machine the wall
// clock mostly measures the other users; both figures are printed.
double cpuSeconds()
{
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage usage = {};
        ::getrusage(who, &usage);
        total += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                 + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

struct Timing
{
    double wall = 0;
    double cpu = 0;
};

class Stopwatch
{
public:
    Stopwatch()
        : m_cpu(cpuSeconds())
    {
        m_timer.start();
    }
    Timing elapsed() const { return {double(m_timer.nsecsElapsed()) / 1e9, cpuSeconds() - m_cpu}; }

private:
    QElapsedTimer m_timer;
    double m_cpu;
};

struct Series
{
    std::vector<double> wall, cpu;
    void add(const Timing &t)
    {
        wall.push_back(t.wall);
        cpu.push_back(t.cpu);
    }
};

void report(const QString &what, const QString &baselineName, const Series &measured, const Series &baseline,
            const QString &goal)
{
    const double wall = median(measured.wall), baseWall = median(baseline.wall);
    const double cpu = median(measured.cpu), baseCpu = median(baseline.cpu);
    out() << what << ": wall " << wall << " s against " << baseWall << " s for " << baselineName << ", ratio "
          << wall / baseWall << "; CPU " << cpu << " s against " << baseCpu << " s, ratio " << cpu / baseCpu
          << " (goal " << goal << ")\n";
}

void roundLine(int round, const QString &a, const Timing &ta, const QString &b, const Timing &tb)
{
    out() << "  round " << round << ": " << a << " " << ta.wall << " s (CPU " << ta.cpu << " s), " << b << " "
          << tb.wall << " s (CPU " << tb.cpu << " s)\n";
    out().flush();
}

// The batch from Start until it is idle again, in seconds.
Timing timeBatch(const User &user, const QString &input, const QString &output, int jobs = 1)
{
    ManualEncryptionState state(user);
    state.setJobs(jobs);
    state.setInputDirectory(input);
    state.setOutputDirectory(output);
    state.setSelectedLicenseProfile(LicenseProfile{QStringLiteral("7"), QStringLiteral("Bench")});
    state.loadFiles();

    QEventLoop loop;
    auto check = [&] {
        if (!state.isProcessing() && !state.hasRunningWorker())
            loop.quit();
    };
    QObject::connect(&state, &ManualEncryptionState::processingChanged, &loop, check, Qt::QueuedConnection);
    QObject::connect(&state, &ManualEncryptionState::workerFinished, &loop, check, Qt::QueuedConnection);

    const Stopwatch stopwatch;
    state.startEncryption();
    if (state.isProcessing() || state.hasRunningWorker())
        loop.exec();
    const Timing timing = stopwatch.elapsed();

    int completed = 0;
    for (const FileItem &item : state.files())
        completed += item.status == FileStatus::completed;
    if (completed != state.files().size())
        out() << "  warning: only " << completed << " of " << state.files().size() << " files completed\n";
    return timing;
}

// The same packager runs with nothing around them: one after another, or
// from `threads` plain threads at once, each taking the next.
Timing timeBareLoop(const QList<QStringList> &argumentLists, int threads = 1)
{
    const QString program = Mp4EncryptPackager().locateExecutable().value_or(QString());
    std::atomic<qsizetype> next{0};
    const auto runAll = [&] {
        for (qsizetype i = next++; i < argumentLists.size(); i = next++) {
            QProcess process;
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(program, argumentLists.at(i), QIODevice::ReadOnly);
            process.waitForFinished(-1);
            process.readAll();
        }
    };
    const Stopwatch stopwatch;
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(runAll);
    runAll();
    for (std::thread &thread : pool)
        thread.join();
    return stopwatch.elapsed();
}

// What the batch runs for `items`, as the bare loop runs it.
QList<QStringList> packagerArguments(const QList<FileItem> &items, const QString &input, const QString &outputRoot)
{
    const QString packagerParameter = testing::LicenceServiceDouble::encryptedParamFor(QStringLiteral("7"));
    QList<QStringList> argumentLists;
    for (const FileItem &item : items) {
        const OutputLocation location = manualOutputPath(item.inputPath, input, outputRoot);
        argumentLists << Mp4EncryptPackager().buildArguments(
            {QStringLiteral("com"), packagerParameter, item.inputPath, location.outputPath, true});
    }
    return argumentLists;
}

// The account both batch benchmarks sign in to.
testing::DoubleAccount benchAccount()
{
    testing::DoubleAccount account;
    account.profiles = {{QStringLiteral("7"), QStringLiteral("Bench")}};
    return account;
}

// Starts the double and points this process at it; says why when it cannot.
bool startService(testing::LicenceServiceDouble &service)
{
    QString error;
    if (!service.start(0, &error)) {
        out() << "cannot start the licence-service double: " << error << "\n";
        return false;
    }
    service.applyToEnvironment();
    return true;
}

int benchBatch(int files, int rounds)
{
    testing::DoubleAccount account = benchAccount();
    testing::LicenceServiceDouble service(account);
    if (!startService(service))
        return 1;
    const User user{account.email, account.authString, false, account.accountId};

    QTemporaryDir work;
    const QString input = work.filePath(QStringLiteral("in"));
    const QString output = work.filePath(QStringLiteral("out"));
    QDir().mkpath(output);
    for (int i = 0; i < files; ++i) {
        const QString folder = input + QStringLiteral("/part%1").arg(i / 100);
        QDir().mkpath(folder);
        makeFile(folder + QStringLiteral("/file%1.mp4").arg(i), QByteArray(512, 'x'));
    }
    // The baseline runs the packager with the arguments the batch gives it.
    QList<FileItem> items;
    scanDirectory(input, items);
    const QList<QStringList> argumentLists = packagerArguments(items, input, output + QStringLiteral("/7_in"));

    qputenv("KORVANE_STANDIN_NOOP", "1");
    setDiagnosticsToStandardOutput(false);
    Series batch, bare;
    for (int round = 0; round < rounds; ++round) {
        const Timing b = timeBareLoop(argumentLists);
        const Timing m = timeBatch(user, input, output);
        bare.add(b);
        batch.add(m);
        roundLine(round + 1, QStringLiteral("batch"), m, QStringLiteral("bare loop"), b);
    }
    setDiagnosticsToStandardOutput(true);
    qunsetenv("KORVANE_STANDIN_NOOP");

    report(QStringLiteral("manual batch of %1 files").arg(files), QStringLiteral("the bare packager loop"), batch, bare,
           QStringLiteral("<= 1.10"));
    return 0;
}

Timing timeFind(const QString &tree)
{
    const Stopwatch stopwatch;
    QProcess find;
    find.setStandardOutputFile(QProcess::nullDevice());
    find.start(QStringLiteral("find"), {tree, QStringLiteral("-type"), QStringLiteral("f"), QStringLiteral("-printf"),
                                        QStringLiteral("%s\\n")});
    find.waitForFinished(-1);
    return stopwatch.elapsed();
}

Timing timeScan(const QString &tree, qsizetype expected)
{
    const Stopwatch stopwatch;
    QList<FileItem> list;
    scanDirectory(tree, list);
    const Timing timing = stopwatch.elapsed();
    if (list.size() != expected)
        out() << "  warning: scan found " << list.size() << " files, expected " << expected << "\n";
    return timing;
}

int benchScan(int treeFiles, int rounds, const QString &existingTree)
{
    QTemporaryDir work;
    const QString tree = existingTree.isEmpty() ? work.filePath(QStringLiteral("tree")) : existingTree;
    constexpr int perFolder = 500;
    if (!existingTree.isEmpty() && QFileInfo::exists(tree + QStringLiteral("/.complete"))) {
        out() << "  using the tree in " << tree << "\n";
    } else {
        out() << "  making a tree of " << treeFiles << " files...\n";
        out().flush();
    }
    for (int i = 0; i < treeFiles && !QFileInfo::exists(tree + QStringLiteral("/.complete")); ++i) {
        const QString folder = tree + QStringLiteral("/group%1/folder%2").arg(i / (perFolder * 20)).arg(i / perFolder);
        if (i % perFolder == 0)
            QDir().mkpath(folder);
        makeFile(folder + QStringLiteral("/clip %1.mp4").arg(i), QByteArray(i % 7, 'x'));
        if (i == treeFiles - 1)
            makeFile(tree + QStringLiteral("/.complete"), QByteArray()); // hidden: not scanned
    }
    timeFind(tree); // warm the caches for both sides
    timeScan(tree, treeFiles);

    Series scan, find;
    for (int round = 0; round < rounds; ++round) {
        const Timing f = timeFind(tree);
        const Timing s = timeScan(tree, treeFiles);
        find.add(f);
        scan.add(s);
        roundLine(round + 1, QStringLiteral("scanDirectory"), s, QStringLiteral("find"), f);
    }
    report(QStringLiteral("scanDirectory over %1 files").arg(treeFiles), QStringLiteral("find"), scan, find,
           QStringLiteral("<= 2.0"));
    return 0;
}

// One run of `korvane-batch encrypt` from start to exit; warns when not
// every file completed. With `cpus`, the command (and so every packager it
// starts) runs on those cores only.
Timing timeEncryptCommand(const QStringList &args, const QProcessEnvironment &environment, int files,
                          const cpu_set_t *cpus)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    if (cpus) {
        const cpu_set_t set = *cpus;
        process.setChildProcessModifier([set] { ::sched_setaffinity(0, sizeof set, &set); });
    }
    const Stopwatch stopwatch;
    process.start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), args);
    process.waitForFinished(-1);
    const Timing timing = stopwatch.elapsed();
    const QString summary = QString::fromUtf8(process.readAllStandardError()).trimmed().section(u'\n', -1);
    if (process.exitCode() != 0 || !summary.startsWith(QStringLiteral("%1 completed, 0 failed").arg(files)))
        out() << "  warning: " << args.join(u' ') << " ended with " << process.exitCode() << ": " << summary << "\n";
    return timing;
}

// `korvane-batch encrypt --jobs N` over `input`, each run into a fresh output
// folder.
std::function<Timing(int)> encryptCommand(const QString &input, const QString &output, int files,
                                          const QProcessEnvironment &environment, const QString &email,
                                          const cpu_set_t *cpus)
{
    return [=](int jobs) {
        QDir(output).removeRecursively();
        QDir().mkpath(output);
        return timeEncryptCommand({QStringLiteral("encrypt"), QStringLiteral("--profile"), QStringLiteral("7"),
                                   QStringLiteral("--input"), input, QStringLiteral("--output"), output,
                                   QStringLiteral("--email"), email, QStringLiteral("--jobs"), QString::number(jobs)},
                                  environment, files, cpus);
    };
}

// `runWith` 4 jobs against 1; which goes first alternates from round to round.
void compareJobs(const QString &what, int rounds, const std::function<Timing(int jobs)> &runWith, const QString &goal)
{
    runWith(4); // warm the caches for both sides
    Series one, four;
    for (int round = 0; round < rounds; ++round) {
        Timing a, b;
        if (round % 2 == 0) {
            a = runWith(1);
            b = runWith(4);
        } else {
            b = runWith(4);
            a = runWith(1);
        }
        one.add(a);
        four.add(b);
        roundLine(round + 1, QStringLiteral("with 4"), b, QStringLiteral("with 1"), a);
    }
    const double wall = median(four.wall), baseWall = median(one.wall);
    const double cpu = median(four.cpu), baseCpu = median(one.cpu);
    out() << what << ": wall " << wall << " s with 4 against " << baseWall << " s with 1, ratio " << wall / baseWall
          << ", speed-up " << baseWall / wall << "x; CPU " << cpu << " s against " << baseCpu << " s, ratio "
          << cpu / baseCpu << " (goal " << goal << ")\n";
    out().flush();
}

int benchJobs(int files, int bigFiles, int bigMib, int rounds)
{
    testing::DoubleAccount account = benchAccount();
    testing::LicenceServiceDouble service(account);
    if (!startService(service))
        return 1;

    QTemporaryDir work;
    QDir().mkpath(work.filePath(QStringLiteral("home")));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), work.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("KORVANE_AUTH_STRING"), account.authString);
    for (const char *fault : {"KORVANE_STANDIN_NOOP", "KORVANE_STANDIN_SLEEP"})
        environment.remove(QString::fromLatin1(fault));

    const QString small = work.filePath(QStringLiteral("small"));
    for (int i = 0; i < files; ++i) {
        const QString folder = small + QStringLiteral("/part%1").arg(i / 10);
        QDir().mkpath(folder);
        makeFile(folder + QStringLiteral("/clip%1.mp4").arg(i), QByteArray(4096, 'x'));
    }
    QProcessEnvironment slow = environment;
    slow.insert(QStringLiteral("KORVANE_STANDIN_SLEEP"), QStringLiteral("0.05"));
    compareJobs(QStringLiteral("encrypt --jobs N over %1 files at 50 ms a file").arg(files), rounds,
                encryptCommand(small, work.filePath(QStringLiteral("out-small")), files, slow, account.email, nullptr),
                QStringLiteral("speed-up >= 3.5"));

    // The same batch without the command around it (start-up, sign-in): what
    // the packagers at once gain by themselves.
    qputenv("KORVANE_STANDIN_SLEEP", "0.05");
    setDiagnosticsToStandardOutput(false);
    const User user{account.email, account.authString, false, account.accountId};
    const QString batchOutput = work.filePath(QStringLiteral("out-batch"));
    compareJobs(
        QStringLiteral("the manual batch alone, N jobs, over %1 files at 50 ms a file").arg(files), rounds,
        [&](int jobs) {
            QDir(batchOutput).removeRecursively();
            QDir().mkpath(batchOutput);
            return timeBatch(user, small, batchOutput, jobs);
        },
        QStringLiteral("speed-up >= 3.5"));
    // The bare packager runs of that batch, 4 threads against 1: what this
    // machine gives at best with the stand-in's start-up and the load now.
    QList<FileItem> items;
    scanDirectory(small, items);
    const QString bareOutput = work.filePath(QStringLiteral("out-bare"));
    const QList<QStringList> argumentLists = packagerArguments(items, small, bareOutput);
    compareJobs(
        QStringLiteral("bare packager runs from N threads over %1 files at 50 ms a file").arg(files), rounds,
        [&](int threads) {
            QDir(bareOutput).removeRecursively();
            for (const FileItem &item : std::as_const(items))
                QDir().mkpath(QFileInfo(manualOutputPath(item.inputPath, small, bareOutput).outputPath).path());
            return timeBareLoop(argumentLists, threads);
        },
        QStringLiteral("the ceiling for the two above"));
    setDiagnosticsToStandardOutput(true);
    qunsetenv("KORVANE_STANDIN_SLEEP");

    // The first two cores this process may use.
    cpu_set_t allowed, two;
    CPU_ZERO(&two);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    const QString big = work.filePath(QStringLiteral("big"));
    QDir().mkpath(big);
    QByteArray bytes(bigMib * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7919) >> 5);
    for (int i = 0; i < bigFiles; ++i)
        makeFile(big + QStringLiteral("/movie%1.mp4").arg(i), bytes);
    compareJobs(
        QStringLiteral("encrypt --jobs N over %1 files of %2 MiB, real AES, on %3 cores")
            .arg(bigFiles)
            .arg(bigMib)
            .arg(taken),
        rounds,
        encryptCommand(big, work.filePath(QStringLiteral("out-big")), bigFiles, environment, account.email, &two),
        QStringLiteral("none, reported only"));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int files = 2000;
    int treeFiles = 100000;
    int jobsFiles = 40;
    int bigFiles = 16;
    int bigMib = 32;
    int rounds = 3;
    QString only;
    QString tree; // reuse (or make once) a scan tree here instead of a temporary one
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--files")
            files = args[i + 1].toInt();
        else if (args[i] == u"--tree-files")
            treeFiles = args[i + 1].toInt();
        else if (args[i] == u"--jobs-files")
            jobsFiles = std::max(1, args[i + 1].toInt());
        else if (args[i] == u"--big-files")
            bigFiles = std::max(1, args[i + 1].toInt());
        else if (args[i] == u"--big-mib")
            bigMib = std::max(1, args[i + 1].toInt());
        else if (args[i] == u"--rounds")
            rounds = std::max(1, args[i + 1].toInt());
        else if (args[i] == u"--only")
            only = args[i + 1];
        else if (args[i] == u"--tree")
            tree = args[i + 1];
    }
    int status = 0;
    if (only.isEmpty() || only == u"batch")
        status |= benchBatch(files, rounds);
    if (only.isEmpty() || only == u"scan")
        status |= benchScan(treeFiles, rounds, tree);
    if (only.isEmpty() || only == u"jobs")
        status |= benchJobs(jobsFiles, bigFiles, bigMib, rounds);
    out().flush();
    return status;
}
