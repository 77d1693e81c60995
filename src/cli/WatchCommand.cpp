#include "CliSession.h"
#include "Commands.h"

#include "AutoEncryptionState.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QHash>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace korvane::cli {

namespace {

int usageError(const QString &message)
{
    QTextStream(stderr) << "korvane-batch: " << message << '\n'
                        << "usage: korvane-batch watch --watch DIR --output DIR [--right ID] [--china] "
                           "[--email EMAIL]\n";
    return kExitUsage;
}

struct WatchOptions
{
    QString watch;
    QString output;
    std::optional<QString> rightId;
};

bool parseWatchOptions(QStringList args, WatchOptions &options, CliSignInOptions &signIn, QString *error)
{
    if (!takeSignInOptions(args, signIn, error))
        return false;
    bool haveWatch = false, haveOutput = false;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        QString *target = nullptr;
        bool *seen = nullptr;
        bool haveRight = options.rightId.has_value();
        QString right;
        if (arg == u"--watch") {
            target = &options.watch;
            seen = &haveWatch;
        } else if (arg == u"--output") {
            target = &options.output;
            seen = &haveOutput;
        } else if (arg == u"--right") {
            target = &right;
            seen = &haveRight;
        } else {
            *error = QStringLiteral("unknown argument: ") + arg;
            return false;
        }
        if (*seen) {
            *error = arg + QStringLiteral(" given twice");
            return false;
        }
        if (args.isEmpty()) {
            *error = arg + QStringLiteral(" needs a value");
            return false;
        }
        *seen = true;
        *target = args.takeFirst();
        if (target == &right)
            options.rightId = right;
    }
    if (!haveWatch || !haveOutput) {
        *error = QStringLiteral("watch needs --watch and --output");
        return false;
    }
    return true;
}

QString absoluteFolder(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// SIGINT and SIGTERM reach the event loop through a pipe, so that watching
// stops on the main thread the way closing the window stops it.
class StopSignals
{
public:
    StopSignals()
    {
        if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        struct sigaction action = {};
        action.sa_handler = &StopSignals::onSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &m_oldInt);
        ::sigaction(SIGTERM, &action, &m_oldTerm);
        m_notifier = std::make_unique<QSocketNotifier>(s_pipe[0], QSocketNotifier::Read);
    }
    ~StopSignals()
    {
        if (!m_notifier)
            return;
        m_notifier.reset();
        ::sigaction(SIGINT, &m_oldInt, nullptr);
        ::sigaction(SIGTERM, &m_oldTerm, nullptr);
        ::close(s_pipe[0]);
        ::close(s_pipe[1]);
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    QSocketNotifier *notifier() const { return m_notifier.get(); }
    static void drain()
    {
        char buffer[64];
        while (::read(s_pipe[0], buffer, sizeof buffer) > 0) {
        }
    }

private:
    static void onSignal(int)
    {
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(s_pipe[1], &byte, 1);
        errno = saved;
    }

    static inline int s_pipe[2] = {-1, -1};
    struct sigaction m_oldInt = {};
    struct sigaction m_oldTerm = {};
    std::unique_ptr<QSocketNotifier> m_notifier;
};

QString oneLine(QString text)
{
    text = text.trimmed();
    text.replace(u'\n', u' ');
    text.replace(u'\r', u' ');
    return text;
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
    }

private:
    void report(const FileItem &item)
    {
        const auto last = m_last.constFind(item.id);
        if (last != m_last.cend() && *last == item.status)
            return;
        m_last.insert(item.id, item.status);
        m_err << rawValue(item.status) << ' ' << item.inputPath;
        if (item.status == FileStatus::completed)
            m_err << " -> " << item.outputPath;
        else if (item.status == FileStatus::failed)
            m_err << ": " << oneLine(item.errorMessage);
        m_err << Qt::endl;
    }

    const AutoEncryptionState &m_state;
    QHash<QUuid, FileStatus> m_last;
    QTextStream m_err{stderr};
};

} // namespace

int runWatchCommand(const QStringList &args)
{
    WatchOptions options;
    CliSignInOptions signIn;
    QString error;
    if (!parseWatchOptions(args, options, signIn, &error))
        return usageError(error);

    const QString watch = absoluteFolder(options.watch);
    const QString output = absoluteFolder(options.output);
    QTextStream err(stderr);
    if (!QFileInfo(watch).isDir()) {
        err << "korvane-batch: the watched folder does not exist: " << watch << '\n';
        return kExitFailure;
    }
    if (!QFileInfo(output).isDir()) {
        err << "korvane-batch: the output folder does not exist: " << output << '\n';
        return kExitFailure;
    }

    const std::optional<User> user = signInForCommand(signIn);
    if (!user)
        return kExitFailure;

    AutoEncryptionState state(user);
    state.prepareDatabase();
    state.setWatchDirectory(watch);
    state.setOutputDirectory(output);
    if (options.rightId)
        state.setSelectedRight(Right{*options.rightId, QString()});

    StatusLines lines(state);
    QObject::connect(&state, &AutoEncryptionState::rowChanged, &state,
                     [&lines](int row, const QUuid &) { lines.rowChanged(row); });
    QObject::connect(&state, &AutoEncryptionState::filesReplaced, &state, [&lines] { lines.filesReplaced(); });

    QEventLoop loop;
    std::optional<std::shared_future<void>> stopped;
    QTimer stopPoll;
    stopPoll.setInterval(100);
    QObject::connect(&stopPoll, &QTimer::timeout, &loop, [&] {
        // The pass's last list changes are queued before it ends; they have
        // been applied by the time this runs again.
        if (stopped && stopped->wait_for(std::chrono::seconds(0)) == std::future_status::ready
            && !state.isProcessing())
            loop.quit();
    });

    StopSignals stopSignals;
    if (stopSignals.notifier()) {
        QObject::connect(stopSignals.notifier(), &QSocketNotifier::activated, &loop, [&] {
            StopSignals::drain();
            if (stopped)
                return;
            stopped = state.stopWatchingForClose();
            stopPoll.start();
        });
    }

    state.startWatching();
    loop.exec();
    // Hand over whatever the pass queued last before the state goes away.
    QCoreApplication::processEvents();
    return kExitSuccess;
}

} // namespace korvane::cli
