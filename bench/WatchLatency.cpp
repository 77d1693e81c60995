/*
 * Measures how long a running watcher takes to bring a freshly written file to the completed
 * state, first on a local disk and then through a FUSE mount. For each place, a single
 * AutoEncryptionState is started on a log seeded beforehand and brought past its first look. Files
 * are then fed to it one at a time, and it is stopped before the packager runs are counted. The
 * watcher lives on the same thread as the measurement, so waits turn the event loop rather than
 * sleep. Missed latency goals show only in the printed ratios, while the exit status follows
 * completeness.
 */
#include "WatchLatency.h"

#include "AutoEncryptionState.h"
#include "BenchSupport.h"
#include "Clock.h"
#include "Diagnostics.h"
#include "FileStabilityTracker.h"
#include "ProcessLog.h"
#include "ProcessLogSeed.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/mount.h>
#include <unistd.h>

namespace korvane::bench {

namespace {

// Bounds each wait separately, so a run with many files may take far longer in total.
constexpr int kLongestWaitMs = 120000;

// Runs the event loop until `done` or the wait is over.
template<typename Done>
bool waitUntil(Done done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds without
    // handling any events.
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 2);
    }
    return true;
}

struct LatencyRun
{
    // One entry per file tried; a file that timed out is included with the time waited.
    std::vector<double> seconds;
    int packagerRuns = 0;
    bool complete = false;
    QString method;
};

// `watched` is what the watcher looks at; the files are written there too.
LatencyRun measure(const QString &watched, const QString &work, int files, bool expectEvents)
{
    // An early return leaves seconds empty and complete false, which report() prints as nothing
    // measured and benchLatency() turns into a failing status.
    LatencyRun run;
    const QString product = QStringLiteral("1_Latency");
    const QString folder = watched + u'/' + product;
    const QString output = work + QStringLiteral("/out");
    const QString database = work + QStringLiteral("/FileProcessLogDB.db");
    const QString record = work + QStringLiteral("/record");
    QDir().mkpath(folder);
    QDir().mkpath(output);
    testing::ProcessLogSeed seed;
    seed.folder({product, folder, QStringLiteral("5001"), QStringLiteral("1"), QStringLiteral("EP-5001")});
    if (!seed.writeTo(database))
        return run;
    // Set in this process's own environment before the watcher starts, so that child processes
    // inherit it; the same file is read back at the end to count runs.
    qputenv("KORVANE_STANDIN_RECORD", QFile::encodeName(record));

    setProgramClock(nullptr);
    auto state =
        std::make_unique<AutoEncryptionState>(User{"bench@korvane.example", "x", false, "1"}, openProcessLog(database));
    state->prepareDatabase();
    state->setWatchDirectory(watched);
    state->setOutputDirectory(output);
    state->startWatching();
    // The watch method counts as decided once it is events or a reason for not using events is
    // given. Waiting for that and for the first pass to finish keeps start-up work out of the
    // first file's time.
    const auto firstLookDone = [&] {
        const WatchStatus status = state->status();
        const bool decided = status.method == WatchMethod::events || !status.methodReason.isEmpty();
        return state->startedPassCount() >= 1 && !state->hasRunningWorker() && decided;
    };
    if (!waitUntil(firstLookDone, kLongestWaitMs))
        return run;
    const WatchStatus status = state->status();
    run.method = status.method == WatchMethod::events ? QStringLiteral("events")
                                                      : QStringLiteral("looking (") + status.methodReason + u')';
    // A mismatch is only reported; the run goes on and can still be complete.
    if (expectEvents != (status.method == WatchMethod::events))
        out() << "  warning: the folder is watched by " << run.method << '\n';

    // The fixed seed gives the same series of pauses, 0 to 999 ms, on each run.
    QRandomGenerator random(20);
    bool allDone = true;
    for (int i = 0; i < files && allDone; ++i) {
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(int(random.bounded(1000)));
        waitUntil([&] { return !pause.isActive(); }, kLongestWaitMs);
        const QString path = folder + QStringLiteral("/clip %1.mp4").arg(i);
        makeFile(path, QByteArray(64 * 1024, char('a' + i % 26))); // closed when it returns
        QElapsedTimer sinceClose;
        sinceClose.start();
        // A file that the watcher has not listed yet counts as not completed.
        const auto completed = [&] {
            for (const FileItem &item : state->files()) {
                if (item.inputPath == path)
                    return item.status == FileStatus::completed;
            }
            return false;
        };
        // A timeout ends the loop after this file, yet its wait of about 120 s is still recorded
        // below and enters the median and the longest figure.
        allDone = waitUntil(completed, kLongestWaitMs);
        run.seconds.push_back(double(sinceClose.nsecsElapsed()) / 1e9);
        out() << "  " << path.section(u'/', -1) << ": " << run.seconds.back() << " s\n";
        out().flush();
    }
    // Stopping is polled with a zero wait so that events are still handled meanwhile. The record
    // is read only after the state is gone, so a late second run of a file is counted too.
    std::shared_future<void> stopped = state->stopWatchingForClose();
    waitUntil([&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kLongestWaitMs);
    state.reset();
    qunsetenv("KORVANE_STANDIN_RECORD");
    QFile recordFile(record);
    run.packagerRuns = recordFile.open(QIODevice::ReadOnly) ? int(recordFile.readAll().count('\n')) : 0;
    // Equality catches both directions: with 20 files, 19 runs mean one was missed and 21 mean one
    // was packaged twice.
    run.complete = allDone && run.packagerRuns == files;
    return run;
}

void report(const QString &where, const LatencyRun &run, int files, bool withGoals)
{
    if (run.seconds.empty()) {
        out() << "close-to-copy latency " << where << ": nothing measured\n";
        return;
    }
    // With a stable time of 2 s the limits are 2.5 s for the median and 3.5 s for the longest, so
    // a median of 2.3 s prints as 0.92.
    const double stable = std::chrono::duration<double>(FileStabilityTracker::kDefaultWindow).count();
    const double longest = *std::max_element(run.seconds.begin(), run.seconds.end());
    const double shortest = *std::min_element(run.seconds.begin(), run.seconds.end());
    out() << "close-to-copy latency " << where << " (watched by " << run.method << "), " << run.seconds.size()
          << " files, stable time " << stable << " s: median " << median(run.seconds) << " s, " << shortest << "–"
          << longest << " s";
    if (withGoals)
        out() << "; median ÷ (stable time + 0.5 s) " << median(run.seconds) / (stable + 0.5)
              << " (goal <= 1), longest ÷ (stable time + 1.5 s) " << longest / (stable + 1.5) << " (goal <= 1)";
    out() << "; " << run.packagerRuns << " packager runs for " << files << " files (goal: one each)\n";
    out().flush();
}

// Returns the reason why the FUSE part cannot run, or an empty text when it can.
QString fuseUnavailable()
{
    if (QStandardPaths::findExecutable(QStringLiteral("bindfs")).isEmpty())
        return QStringLiteral("bindfs is not installed (Debian package bindfs)");
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return QStringLiteral("/dev/fuse cannot be opened");
    return {};
}

} // namespace

int benchLatency(int files, int fuseFiles)
{
    setDiagnosticsToStandardOutput(false);
    int status = 0;
    {
        QTemporaryDir work;
        const LatencyRun local = measure(work.filePath(QStringLiteral("watched")), work.path(), files, true);
        report(QStringLiteral("on a local disk"), local, files, true);
        status |= local.complete ? 0 : 1;
    }
    // Zero files skip this part without affecting the status, whereas asking for it where bindfs
    // is unavailable returns 1 even after a good local run.
    if (fuseFiles > 0) {
        if (const QString why = fuseUnavailable(); !why.isEmpty()) {
            out() << "close-to-copy latency on bindfs: not measured: " << why << '\n';
            setDiagnosticsToStandardOutput(true);
            return 1;
        }
        QTemporaryDir work;
        const QString share = work.filePath(QStringLiteral("share"));
        const QString point = work.filePath(QStringLiteral("mounted"));
        QDir().mkpath(share);
        QDir().mkpath(point);
        if (QProcess::execute(QStringLiteral("bindfs"), {share, point}) != 0) {
            out() << "close-to-copy latency on bindfs: the mount failed\n";
            status = 1;
        } else {
            // The log, output and record stay outside the mount, so only the watched tree goes
            // through FUSE.
            QDir().mkpath(work.filePath(QStringLiteral("state")));
            const LatencyRun fuse = measure(point, work.filePath(QStringLiteral("state")), fuseFiles, false);
            // Unmounting must come before the temporary directory is removed, or the removal would
            // reach into the mount. umount2 needs privileges, so fusermount is the fallback for an
            // ordinary user; both detach lazily, even if the mount is busy.
            if (::umount2(QFile::encodeName(point).constData(), MNT_DETACH) != 0)
                QProcess::execute(QStringLiteral("fusermount"), {QStringLiteral("-uz"), point});
            report(QStringLiteral("on bindfs (FUSE)"), fuse, fuseFiles, false);
            status |= fuse.complete ? 0 : 1;
        }
    }
    setDiagnosticsToStandardOutput(true);
    return status;
}

} // namespace korvane::bench
