// Benchmarks of manual mode, each against a baseline measured in the same run:
//
//  1. A manual batch of N small files (the stand-in packager in its no-op
//     mode) against a bare loop that starts the same packager N times with
//     the same arguments. Goal: ratio <= 1.10.
//  2. scanDirectory over a tree of M files against
//     `find DIR -type f -printf '%s\n'` on the same tree. Goal: ratio <= 2.0.
//
// Usage: bench_manual [--files N] [--tree-files M] [--rounds R] [--only batch|scan] [--tree DIR]
// (--tree keeps the scan tree in DIR, made on the first run, for later runs)
// Each figure is the median of R rounds; the two sides alternate.

#include "Diagnostics.h"
#include "FileNaming.h"
#include "FileScanner.h"
#include "LicenceServiceDouble.h"
#include "ManualEncryptionState.h"
#include "PackagerRunner.h"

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
#include <sys/resource.h>
#include <cstdio>
#include <vector>

using namespace korvane;

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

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

bool makeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The batch from Start until it is idle again, in seconds.
Timing timeBatch(const User &user, const QString &input, const QString &output)
{
    ManualEncryptionState state(user);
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

// The same packager runs, one after another, with nothing around them.
Timing timeBareLoop(const QList<QStringList> &argumentLists)
{
    const QString program = PackagerRunner::locateExecutable().value_or(QString());
    const Stopwatch stopwatch;
    for (const QStringList &arguments : argumentLists) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments, QIODevice::ReadOnly);
        process.waitForFinished(-1);
        process.readAll();
    }
    return stopwatch.elapsed();
}

int benchBatch(int files, int rounds)
{
    testing::DoubleAccount account;
    account.profiles = {{QStringLiteral("7"), QStringLiteral("Bench")}};
    testing::LicenceServiceDouble service(account);
    QString error;
    if (!service.start(0, &error)) {
        out() << "cannot start the licence-service double: " << error << "\n";
        return 1;
    }
    service.applyToEnvironment();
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
    const QString parameter = testing::LicenceServiceDouble::encryptedParamFor(QStringLiteral("7"));
    const QString outputRoot = output + QStringLiteral("/7_in");
    QList<QStringList> argumentLists;
    for (const FileItem &item : items) {
        const OutputLocation location = manualOutputPath(item.inputPath, input, outputRoot);
        argumentLists << PackagerRunner::buildArguments(
            {QStringLiteral("com"), parameter, item.inputPath, location.outputPath, true});
    }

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

    report(QStringLiteral("manual batch of %1 files").arg(files), QStringLiteral("the bare packager loop"), batch,
           bare, QStringLiteral("<= 1.10"));
    return 0;
}

Timing timeFind(const QString &tree)
{
    const Stopwatch stopwatch;
    QProcess find;
    find.setStandardOutputFile(QProcess::nullDevice());
    find.start(QStringLiteral("find"), {tree, QStringLiteral("-type"), QStringLiteral("f"),
                                        QStringLiteral("-printf"), QStringLiteral("%s\\n")});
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int files = 2000;
    int treeFiles = 100000;
    int rounds = 3;
    QString only;
    QString tree; // reuse (or make once) a scan tree here instead of a temporary one
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--files")
            files = args[i + 1].toInt();
        else if (args[i] == u"--tree-files")
            treeFiles = args[i + 1].toInt();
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
    out().flush();
    return status;
}
