#include "CliSession.h"
#include "CliText.h"
#include "CommandLine.h"
#include "Commands.h"

#include "AutoEncryptionState.h"
#include "MonitorServer.h"
#include "MonitorSnapshot.h"
#include "TerminalText.h"
#include "TerminationSignals.h"
#include "WatchMonitor.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QHash>
#include <QTextStream>

namespace korvane::cli {

namespace {

constexpr qint64 kLongestStableSeconds = 86400;

// A renewal every quarter of the lease must still fit between a worker's
// looks at its packagers.
constexpr qint64 kShortestLeaseSeconds = 2;

// A whole number of seconds from `least` to `most`, digits only.
std::optional<std::chrono::seconds> wholeSeconds(const QString &text, qint64 least, qint64 most)
{
    const std::optional<qint64> value = wholeNumberIn(text, least, most);
    if (!value)
        return std::nullopt;
    return std::chrono::seconds(*value);
}

// One line on standard error for every file whose status changes.
class StatusLines
{
public:
    explicit StatusLines(const AutoEncryptionState &state)
        : m_state(state)
    {
    }
    void rowChanged(int row)
    {
        if (row >= 0 && row < m_state.files().size())
            report(m_state.files().at(row));
    }
    void filesReplaced()
    {
        for (const FileItem &item : m_state.files())
            report(item);
        // Rows left out of the list are done with: what was said of them
        // goes too, so that this memory stays as small as the list.
        if (m_last.size() > m_state.files().size()) {
            QHash<QUuid, FileStatus> kept;
            kept.reserve(m_state.files().size());
            for (const FileItem &item : m_state.files())
                kept.insert(item.id, item.status);
            m_last.swap(kept);
        }
    }

private:
    void report(const FileItem &item)
    {
        const auto last = m_last.constFind(item.id);
        if (last != m_last.cend() && *last == item.status)
            return;
        m_last.insert(item.id, item.status);
        m_err << rawValue(item.status) << ' ' << withControlCharactersShown(item.inputPath);
        if (item.status == FileStatus::completed)
            m_err << " -> " << withControlCharactersShown(item.outputPath);
        else if (item.status == FileStatus::failed)
            m_err << ": " << oneLine(item.errorMessage);
        // Failed again and again unchanged: held back until then.
        if (item.status == FileStatus::failed && item.nextTryAt)
            m_err << " (failed, next try at "
                  << item.nextTryAt->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) << ')';
        m_err << Qt::endl;
    }

    const AutoEncryptionState &m_state;
    QHash<QUuid, FileStatus> m_last;
    QTextStream m_err{stderr};
};

// Run as the user unit: where the folders were to come from, for the
// message that says they did not.
QString serviceConfigurationHint()
{
    const QString file = qEnvironmentVariable("KORVANE_WATCH_CONFIG");
    if (file.isEmpty())
        return {};
    return QStringLiteral("; set KORVANE_WATCH and KORVANE_OUTPUT in %1%2")
        .arg(withControlCharactersShown(file),
             QFileInfo::exists(file) ? QString() : QStringLiteral(" (there is no such file)"));
}

// A look at the folder every this many seconds, at most.
constexpr qint64 kLongestLookSeconds = 3600;

// The watched folder going and coming back, said once each on standard
// error with the cause (the log's trouble has lines of its own).
class StallLines
{
public:
    explicit StallLines(const AutoEncryptionState &state)
        : m_state(state)
    {
    }
    void statusChanged()
    {
        const std::optional<QString> problem = m_state.status().watchedFolderProblem;
        if (problem == m_told)
            return;
        const bool wasStalled = m_told.has_value();
        m_told = problem;
        const QString folder = withControlCharactersShown(m_state.watchDirectory().value_or(QString()));
        if (problem)
            m_err << "korvane-batch: the watched folder " << folder << " cannot be listed: " << oneLine(*problem)
                  << "; nothing is encrypted until it can" << Qt::endl;
        else if (wasStalled)
            m_err << "korvane-batch: the watched folder " << folder << " can be listed again" << Qt::endl;
    }

private:
    const AutoEncryptionState &m_state;
    std::optional<QString> m_told;
    QTextStream m_err{stderr};
};

} // namespace

int runWatchCommand(const QStringList &args)
{
    CommandLine line(
        QStringLiteral("watch"),
        QStringLiteral("--watch DIR --output DIR [--right ID] [--stable-seconds N] [--jobs N] "
                       "[--process-log URL] [--lease-seconds N] [--look-seconds N] [--metrics ADDRESS:PORT] "
                       "[--packager PATH] [--china] [--email EMAIL]"),
        QStringLiteral("Watches DIR and encrypts each new file once, until SIGINT or SIGTERM."));
    line.addValue(QStringLiteral("watch"), QStringLiteral("DIR"),
                  QStringLiteral("The folder to watch; each sub-folder is a product."));
    line.addValue(QStringLiteral("output"), QStringLiteral("DIR"), QStringLiteral("Where the encrypted copies go."));
    line.addValue(QStringLiteral("right"), QStringLiteral("ID"),
                  QStringLiteral("The right attached to new licence profiles."));
    line.addValue(QStringLiteral("stable-seconds"), QStringLiteral("N"),
                  QStringLiteral("Seconds a file's size must stay the same (default 2)."));
    line.addJobsOption();
    line.addValue(QStringLiteral("lease-seconds"), QStringLiteral("N"),
                  QStringLiteral("Shared log: a stalled watcher's claims lapse (120)."));
    line.addValue(QStringLiteral("look-seconds"), QStringLiteral("N"),
                  QStringLiteral("Seconds between looks at the folder (default 5)."));
    line.addValue(QStringLiteral("metrics"), QStringLiteral("ADDR"),
                  QStringLiteral("Serve /metrics, / and /healthz at ADDR (IP:PORT)."));
    line.addProcessLogOption();
    line.addPackagerOption();
    line.addSignInOptions();
    line.setUsageLineOnError(true);
    if (const auto exit = line.parse(args))
        return *exit;
    const auto watchOption = line.value(QStringLiteral("watch"));
    const auto outputOption = line.value(QStringLiteral("output"));
    if (const auto missing = line.requireOptions(QStringLiteral("watch needs --watch and --output"),
                                                 {QStringLiteral("watch"), QStringLiteral("output")}))
        return *missing;
    // An empty value (an unset variable in a service's command line) names no folder.
    if (watchOption->isEmpty() || outputOption->isEmpty())
        return line.usageError(QStringLiteral("--watch and --output need a folder, not an empty value")
                               + serviceConfigurationHint());
    const std::optional<QString> rightId = line.value(QStringLiteral("right"));
    std::chrono::milliseconds stableTime = FileStabilityTracker::kDefaultWindow;
    if (const auto stable = line.value(QStringLiteral("stable-seconds"))) {
        const auto seconds = wholeSeconds(*stable, 1, kLongestStableSeconds);
        if (!seconds)
            return line.usageError(
                QStringLiteral("--stable-seconds needs a whole number of seconds from 1 to %1, not: %2")
                    .arg(kLongestStableSeconds)
                    .arg(withControlCharactersShown(*stable)));
        stableTime = *seconds;
    }
    const std::optional<int> jobs = line.jobs();
    if (!jobs)
        return line.jobsUsageError();

    ProcessLogOptions logOptions;
    if (const auto lease = line.value(QStringLiteral("lease-seconds"))) {
        const auto seconds = wholeSeconds(*lease, kShortestLeaseSeconds, kLongestStableSeconds);
        if (!seconds)
            return line.usageError(
                QStringLiteral("--lease-seconds needs a whole number of seconds from %1 to %2, not: %3")
                    .arg(kShortestLeaseSeconds)
                    .arg(kLongestStableSeconds)
                    .arg(withControlCharactersShown(*lease)));
        logOptions.claimLease = *seconds;
    }
    std::chrono::milliseconds lookInterval = WatchSettings::kDefaultLookInterval;
    if (const auto look = line.value(QStringLiteral("look-seconds"))) {
        const auto seconds = wholeSeconds(*look, 1, kLongestLookSeconds);
        if (!seconds)
            return line.usageError(
                QStringLiteral("--look-seconds needs a whole number of seconds from 1 to %1, not: %2")
                    .arg(kLongestLookSeconds)
                    .arg(withControlCharactersShown(*look)));
        lookInterval = *seconds;
    }
    std::optional<MonitorAddress> metricsAddress;
    // An empty value (KORVANE_METRICS unset in the service's configuration)
    // serves nothing.
    if (const auto metrics = line.value(QStringLiteral("metrics")); metrics && !metrics->isEmpty()) {
        QString why;
        metricsAddress = MonitorAddress::parse(*metrics, &why);
        if (!metricsAddress)
            return line.usageError(QStringLiteral("--metrics needs ADDRESS:PORT, not %1: %2")
                                       .arg(withControlCharactersShown(*metrics), why));
    }
    const std::shared_ptr<ProcessLog> log = chosenProcessLog(line, logOptions);
    if (!log)
        return line.usageError(kEmptyProcessLogMessage);

    const QString watch = absolutePath(*watchOption);
    const QString output = absolutePath(*outputOption);
    if (const std::optional<int> unusable =
            checkFolderPair(watch, "watched", output, "every look would take the copies for new products"))
        return *unusable;
    if (const std::optional<int> unusable = checkPackager(line))
        return *unusable;

    // The address is taken before signing in: one that cannot be listened
    // on ends the command before anything else is asked.
    std::function<MonitorSnapshot()> snapshotOf = [] { return MonitorSnapshot(); };
    std::unique_ptr<MonitorServer> monitorServer;
    if (metricsAddress) {
        monitorServer = std::make_unique<MonitorServer>([&snapshotOf] { return snapshotOf(); });
        QString why;
        if (!monitorServer->listen(*metricsAddress, &why))
            return line.usageError(QStringLiteral("--metrics: cannot listen on %1: %2")
                                       .arg(withControlCharactersShown(*line.value(QStringLiteral("metrics"))), why));
    }

    const std::optional<User> user = signInForCommand(line.signInOptions());
    if (!user)
        return signInFailureStatus();

    AutoEncryptionState state(user, log);
    state.settings().setLookInterval(lookInterval);
    std::unique_ptr<WatchMonitor> monitor;
    if (monitorServer) {
        monitor = std::make_unique<WatchMonitor>(state);
        snapshotOf = [&monitor] { return monitor->snapshot(); };
        monitorServer->setPageAsked([&monitor] { monitor->pageAsked(); });
        QTextStream(stderr) << "korvane-batch: metrics at " << monitorServer->url() << "metrics, status page at "
                            << monitorServer->url() << Qt::endl;
    }
    state.prepareDatabase();
    state.setWatchDirectory(watch);
    state.setOutputDirectory(output);
    state.setStabilityWindow(stableTime);
    state.setJobs(*jobs);
    // Nobody looks at the rows: only the files not done yet are kept, and
    // the counts; the log holds the rest.
    state.setRowLimit(0);
    if (rightId)
        state.setSelectedRight(Right{*rightId, QString()});

    // On a shared log the watcher registers first: one whose folder
    // overlaps another live watcher's, or that cannot give its folder a
    // library identity, must not start.
    if (log->registersWatchers()) {
        const WatcherStart start = log->registerWatcher({watch, output, state.settings().lookInterval()});
        if (start.outcome == WatcherStart::Outcome::refused) {
            QTextStream(stderr) << withControlCharactersShown(watcherRefusalLine(*start.refusal)) << Qt::endl;
            return kExitUsage;
        }
    }

    StatusLines lines(state);
    StallLines stallLines(state);
    QObject::connect(&state, &AutoEncryptionState::statusChanged, &state,
                     [&stallLines] { stallLines.statusChanged(); });
    QObject::connect(&state, &AutoEncryptionState::rowChanged, &state,
                     [&lines](int row, const QUuid &) { lines.rowChanged(row); });
    QObject::connect(&state, &AutoEncryptionState::filesReplaced, &state, [&lines] { lines.filesReplaced(); });
    // A pass that could not use the processing log, or whose records it did
    // not take, makes the command end with a failure.
    bool logFailed = false;
    std::optional<QString> toldLogProblem;
    QObject::connect(&state, &AutoEncryptionState::statusChanged, &state, [&state, &toldLogProblem] {
        const std::optional<QString> problem = state.status().logProblem;
        if (problem == toldLogProblem)
            return;
        toldLogProblem = problem;
        QTextStream problems(stderr);
        if (problem)
            problems << logUnusableLine(state.processLog()->location(), *problem)
                     << "; nothing is encrypted until it can" << Qt::endl;
        else
            problems << "korvane-batch: the processing log can be used again" << Qt::endl;
    });
    QObject::connect(&state, &AutoEncryptionState::passFinished, &state,
                     [&logFailed](const PassSummary &summary) { logFailed = logFailed || summary.logFailed(); });

    QEventLoop loop;
    std::optional<std::shared_future<void>> stopped;
    // Ready once the running pass's end, queued after its last list changes,
    // has reached this thread.
    const auto quitOnceStopped = [&] {
        if (stopped && stopped->wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            loop.quit();
    };
    QObject::connect(&state, &AutoEncryptionState::workerFinished, &loop, quitOnceStopped);

    // SIGINT and SIGTERM stop watching on the main thread, the way closing
    // the window does; a second one leaves without waiting for the running
    // files.
    TerminationSignals stopSignals;
    stopSignals.leaveAtOnceWhenRepeated(kExitInterrupted, interruptedAgainLine(*jobs));
    QObject::connect(&stopSignals, &TerminationSignals::received, &loop, [&] {
        if (stopped)
            return;
        stopped = state.stopWatchingForClose();
        quitOnceStopped();
    });

    state.startWatching();
    loop.exec();
    // Hand over whatever the pass queued last before the state goes away.
    QCoreApplication::processEvents();
    // No scrape reaches the state once it goes.
    snapshotOf = [] { return MonitorSnapshot(); };
    monitorServer.reset();
    monitor.reset();
    log->unregisterWatcher();
    return logFailed ? kExitFailure : kExitSuccess;
}

} // namespace korvane::cli
