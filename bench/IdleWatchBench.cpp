/*
 * Measures what a watcher process costs while it has nothing to do. The code builds a temporary
 * tree, writes a processing log that records its files, times one find listing, then starts the
 * watcher against a local licence-service double. It waits for the watcher to report that the tree
 * is watched, lets it settle, and takes the difference of two CPU readings around a sleep. The
 * watcher is still running at both readings, so they come from /proc, while the finished find is
 * measured through the usage of reaped children.
 */
#include "IdleWatchBench.h"

#include "BenchSupport.h"
#include "LicenceServiceDouble.h"
#include "ProcessLogSeed.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace korvane::bench {

namespace {

// With the default 100,000 files there are 100 folders, one per product; 1,000,000 files give ten
// per product.
constexpr int kProducts = 100;
constexpr int kFilesPerFolder = 1000;
// 30 minutes, in milliseconds.
constexpr int kFirstLookWaitMs = 1800000;

// The process's user + system time so far, in seconds; negative when it
// cannot be read.
double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The command name may hold spaces: the fields are counted after its ')'.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // The text after ") " starts at the state, field 3 of the stat line, so indexes 11 and 12 are
    // fields 14 and 15; fewer than 13 entries would put index 12 out of range.
    if (fields.size() < 13)
        return -1;
    const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble(); // utime, stime
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Counts only children already waited for, so a caller takes the difference of two calls around a
// child that has been reaped in between.
double childrenCpuSeconds()
{
    struct rusage usage = {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QString productName(int product)
{
    // Both %1 markers take the same number: product 0 becomes "100_Course 100".
    return QStringLiteral("%1_Course %1").arg(100 + product);
}

// Files in folders of kFilesPerFolder below the products; their paths.
QStringList makeTree(const QString &watched, int files)
{
    QStringList paths;
    paths.reserve(files);
    QString folder;
    for (int i = 0; i < files; ++i) {
        if (i % kFilesPerFolder == 0) {
            // The folder number wraps over the products: file 1000 opens "part 1" under product 1,
            // and file 100000 opens "part 100" under product 0 again.
            folder = watched + u'/' + productName((i / kFilesPerFolder) % kProducts)
                     + QStringLiteral("/part %1").arg(i / kFilesPerFolder);
            QDir().mkpath(folder);
        }
        const QString path = folder + QStringLiteral("/clip %1.mp4").arg(i);
        makeFile(path, QByteArray(16 + i % 7, 'x'));
        paths << path;
    }
    return paths;
}

} // namespace

// Returns 1 when the setup fails, the CPU time cannot be read or the watcher does not report file
// system events. The CPU goal is only printed and does not change the result.
int benchIdleWatch(const QStringList &arguments)
{
    int files = qEnvironmentVariableIsSet("KORVANE_BENCH_IDLE_FILES")
                    ? qEnvironmentVariableIntValue("KORVANE_BENCH_IDLE_FILES")
                    : 100000;
    int seconds = 60;
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == u"--idle-files")
            files = arguments[i + 1].toInt();
        else if (arguments[i] == u"--idle-seconds")
            seconds = arguments[i + 1].toInt();
    }
    // Text that is not a number parses as 0, so it ends up at these minimums, as do negative
    // values.
    files = std::max(files, kProducts);
    seconds = std::max(seconds, 5);

    QTemporaryDir work;
    const QString watched = work.filePath(QStringLiteral("watched"));
    const QString output = work.filePath(QStringLiteral("out"));
    const QString home = work.filePath(QStringLiteral("home"));
    QDir().mkpath(output);
    QDir().mkpath(home);
    out() << "  making a tree of " << files << " files...\n";
    out().flush();
    const QStringList paths = makeTree(watched, files);
    testing::ProcessLogSeed seed;
    for (int product = 0; product < kProducts; ++product) {
        const QString name = productName(product);
        seed.folder({name, watched + u'/' + name, QString::number(5000 + product), QString::number(100 + product),
                     QStringLiteral("EP-%1").arg(5000 + product)});
    }
    QList<testing::SeededFile> recorded;
    recorded.reserve(paths.size());
    for (const QString &path : paths)
        recorded.append({path.section(u'/', -1), path, QStringLiteral("5000"), QStringLiteral("x"), QString()});
    seed.files(std::move(recorded));
    QString problem;
    // The log lies in the folder that becomes the watcher's HOME, and is written before the
    // watcher starts.
    if (!seed.writeTo(home + QStringLiteral("/FileProcessLogDB.db"), &problem)) {
        out() << "the processing log could not be filled: " << problem << '\n';
        return 1;
    }

    // One listing of the tree by find, its CPU time (find is reaped by then).
    const double childrenBefore = childrenCpuSeconds();
    QElapsedTimer findTimer;
    findTimer.start();
    QProcess find;
    find.setStandardOutputFile(QProcess::nullDevice());
    find.start(QStringLiteral("find"), {watched, QStringLiteral("-type"), QStringLiteral("f"),
                                        QStringLiteral("-printf"), QStringLiteral("%s %T@\\n")});
    // Waits without a limit, since a large tree may take long; this wait also reaps find, which
    // adds its time to the children's usage.
    find.waitForFinished(-1);
    const double findWall = double(findTimer.nsecsElapsed()) / 1e9;
    const double findCpu = childrenCpuSeconds() - childrenBefore;

    testing::DoubleAccount account;
    account.rights = {{"5", "Standard"}};
    testing::LicenceServiceDouble service(account);
    if (!service.start(0, &problem)) {
        out() << "the licence-service double did not start: " << problem << '\n';
        return 1;
    }
    // Must come before the environment is copied below, or the watcher would not inherit these
    // settings.
    service.applyToEnvironment();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("KORVANE_AUTH_STRING"), account.authString);
    QProcess watcher;
    watcher.setProcessEnvironment(environment);
    watcher.setStandardErrorFile(QProcess::nullDevice());
    watcher.start(QStringLiteral(KORVANE_BATCH_EXECUTABLE),
                  {"watch", "--watch", watched, "--output", output, "--email", account.email});
    // The first look walks the whole tree and watches it; its end is said
    // on the diagnostics.
    QElapsedTimer firstLook;
    firstLook.start();
    QByteArray told;
    // Output is accumulated, so the phrase is found even when it is split between two reads. The
    // loop also ends if the watcher exits or the time limit passes.
    while (!told.contains(" is watched by ") && watcher.state() != QProcess::NotRunning
           && firstLook.elapsed() < kFirstLookWaitMs) {
        watcher.waitForReadyRead(100);
        told += watcher.readAllStandardOutput();
    }
    const double firstLookSeconds = double(firstLook.nsecsElapsed()) / 1e9;
    // Cuts out the whole line holding the phrase: back to the newline before it, then up to the
    // next one. With no earlier newline, lastIndexOf gives -1 and the cut starts at 0.
    const QByteArray methodLine =
        told.mid(told.lastIndexOf('\n', told.indexOf(" is watched by ")) + 1).split('\n').value(0);
    out() << "  " << methodLine << " (after " << firstLookSeconds << " s)\n";
    out().flush();
    // Another watching method is still measured and printed, but the benchmark then returns 1.
    int status = told.contains("watched by its file system's events") ? 0 : 1;

    // A look or two at their real interval before measuring.
    QThread::sleep(6);
    // This reading is subtracted later, which keeps start-up and the first look out of the idle
    // figure.
    const double before = processCpuSeconds(watcher.processId());
    QElapsedTimer idle;
    idle.start();
    QThread::sleep(unsigned(seconds));
    // Read before the watcher is stopped, because its /proc entry disappears once it is reaped.
    const double after = processCpuSeconds(watcher.processId());
    const double elapsed = double(idle.nsecsElapsed()) / 1e9;
    ::kill(pid_t(watcher.processId()), SIGTERM);
    // The watcher gets 60 s to end after SIGTERM before it is killed; the second wait then
    // collects it.
    if (!watcher.waitForFinished(60000))
        watcher.kill();
    watcher.waitForFinished(60000);
    if (before < 0 || after < 0) {
        out() << "the watcher's CPU time could not be read\n";
        return 1;
    }
    // For example, 1.2 s of CPU over 60 s is 0.02 of a core.
    const double cores = (after - before) / elapsed;
    out() << "idle watch over " << files << " recorded files for " << elapsed << " s: " << (after - before)
          << " s of CPU, " << cores << " of a core (goal <= 0.02); one find listing: " << findCpu << " s of CPU ("
          << findWall << " s); the idle minute ÷ one find: " << (after - before) / std::max(findCpu, 1e-6) << '\n';
    return status;
}

} // namespace korvane::bench
