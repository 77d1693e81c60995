// Benchmarks of manual mode, each against a baseline measured in the same run:
//
//  1. A manual batch of N small files (the stand-in packager in its no-op
//     mode) against a bare loop that starts the same packager N times with
//     the same arguments. Goal: ratio <= 1.10.
//  2. scanDirectory over a tree of M files against
//     `find DIR -type f -printf '%s\n'` on the same tree. Goal: ratio <= 2.0.
//
// Usage: bench_manual [--files N] [--tree-files M] [--rounds R] [--only batch|scan]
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
#include <cstdio>
#include <vector>

using namespace korvane;

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool makeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The batch from Start until it is idle again, in seconds.
double timeBatch(const User &user, const QString &input, const QString &output)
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

    QElapsedTimer timer;
    timer.start();
    state.startEncryption();
    if (state.isProcessing() || state.hasRunningWorker())
        loop.exec();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;

    int completed = 0;
    for (const FileItem &item : state.files())
        completed += item.status == FileStatus::completed;
    if (completed != state.files().size())
        out() << "  warning: only " << completed << " of " << state.files().size() << " files completed\n";
    return seconds;
}

// The same packager runs, one after another, with nothing around them.
double timeBareLoop(const QList<QStringList> &argumentLists)
{
    const QString program = PackagerRunner::locateExecutable().value_or(QString());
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

int benchBatch(int files, int rounds)
{
    testing::LicenceServiceDouble service;
    QString error;
    if (!service.start(0, &error)) {
        out() << "cannot start the licence-service double: " << error << "\n";
        return 1;
    }
    service.applyToEnvironment();
    const testing::DoubleAccount account;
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
    std::vector<double> batch, bare;
    for (int round = 0; round < rounds; ++round) {
        bare.push_back(timeBareLoop(argumentLists));
        batch.push_back(timeBatch(user, input, output));
        out() << "  round " << round + 1 << ": batch " << batch.back() << " s, bare loop " << bare.back()
              << " s\n";
        out().flush();
    }
    setDiagnosticsToStandardOutput(true);
    qunsetenv("KORVANE_STANDIN_NOOP");

    const double ratio = median(batch) / median(bare);
    out() << "manual batch of " << files << " files: " << median(batch) << " s; bare packager loop: "
          << median(bare) << " s; ratio " << ratio << " (goal <= 1.10)\n";
    return 0;
}

double timeFind(const QString &tree)
{
    QElapsedTimer timer;
    timer.start();
    QProcess find;
    find.setStandardOutputFile(QProcess::nullDevice());
    find.start(QStringLiteral("find"), {tree, QStringLiteral("-type"), QStringLiteral("f"),
                                        QStringLiteral("-printf"), QStringLiteral("%s\\n")});
    find.waitForFinished(-1);
    return double(timer.nsecsElapsed()) / 1e9;
}

double timeScan(const QString &tree, qsizetype expected)
{
    QElapsedTimer timer;
    timer.start();
    QList<FileItem> list;
    scanDirectory(tree, list);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (list.size() != expected)
        out() << "  warning: scan found " << list.size() << " files, expected " << expected << "\n";
    return seconds;
}

int benchScan(int treeFiles, int rounds)
{
    QTemporaryDir work;
    const QString tree = work.filePath(QStringLiteral("tree"));
    out() << "  making a tree of " << treeFiles << " files...\n";
    out().flush();
    constexpr int perFolder = 500;
    for (int i = 0; i < treeFiles; ++i) {
        const QString folder = tree + QStringLiteral("/group%1/folder%2").arg(i / (perFolder * 20)).arg(i / perFolder);
        if (i % perFolder == 0)
            QDir().mkpath(folder);
        makeFile(folder + QStringLiteral("/clip %1.mp4").arg(i), QByteArray(i % 7, 'x'));
    }
    timeFind(tree); // warm the caches for both sides
    timeScan(tree, treeFiles);

    std::vector<double> scan, find;
    for (int round = 0; round < rounds; ++round) {
        find.push_back(timeFind(tree));
        scan.push_back(timeScan(tree, treeFiles));
        out() << "  round " << round + 1 << ": scanDirectory " << scan.back() << " s, find " << find.back()
              << " s\n";
        out().flush();
    }
    const double ratio = median(scan) / median(find);
    out() << "scanDirectory over " << treeFiles << " files: " << median(scan) << " s; find: " << median(find)
          << " s; ratio " << ratio << " (goal <= 2.0)\n";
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
    }
    int status = 0;
    if (only.isEmpty() || only == u"batch")
        status |= benchBatch(files, rounds);
    if (only.isEmpty() || only == u"scan")
        status |= benchScan(treeFiles, rounds);
    out().flush();
    return status;
}
