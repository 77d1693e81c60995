#include "CliSession.h"
#include "Commands.h"

#include "ManualEncryptionState.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QSet>
#include <QSocketNotifier>
#include <QTextStream>

#include <cerrno>
#include <csignal>
#include <memory>
#include <fcntl.h>
#include <unistd.h>

namespace korvane::cli {

namespace {

int usageError(const QString &message)
{
    QTextStream(stderr) << "korvane-batch: " << message << '\n'
                        << "usage: korvane-batch encrypt --profile ID --input DIR --output DIR "
                           "[--no-profile-folder] [--china] [--email EMAIL]\n";
    return kExitUsage;
}

struct EncryptOptions
{
    QString profileId;
    QString input;
    QString output;
    bool profileFolder = true;
};

bool parseEncryptOptions(QStringList args, EncryptOptions &options, CliSignInOptions &signIn, QString *error)
{
    if (!takeSignInOptions(args, signIn, error))
        return false;
    bool haveProfile = false, haveInput = false, haveOutput = false;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        auto value = [&](bool &seen, QString &target) {
            if (seen) {
                *error = arg + QStringLiteral(" given twice");
                return false;
            }
            if (args.isEmpty()) {
                *error = arg + QStringLiteral(" needs a value");
                return false;
            }
            seen = true;
            target = args.takeFirst();
            return true;
        };
        if (arg == u"--profile") {
            if (!value(haveProfile, options.profileId))
                return false;
        } else if (arg == u"--input") {
            if (!value(haveInput, options.input))
                return false;
        } else if (arg == u"--output") {
            if (!value(haveOutput, options.output))
                return false;
        } else if (arg == u"--no-profile-folder") {
            options.profileFolder = false;
        } else {
            *error = QStringLiteral("unknown argument: ") + arg;
            return false;
        }
    }
    if (!haveProfile || !haveInput || !haveOutput) {
        *error = QStringLiteral("encrypt needs --profile, --input and --output");
        return false;
    }
    return true;
}

QString absoluteFolder(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// SIGINT and SIGTERM reach the event loop through a pipe, so that the batch
// is cancelled on the main thread like a click on Cancel would be.
class InterruptListener
{
public:
    InterruptListener()
    {
        if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        struct sigaction action = {};
        action.sa_handler = &InterruptListener::onSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &m_oldInt);
        ::sigaction(SIGTERM, &action, &m_oldTerm);
        m_notifier = std::make_unique<QSocketNotifier>(s_pipe[0], QSocketNotifier::Read);
        m_installed = true;
    }
    ~InterruptListener()
    {
        if (!m_installed)
            return;
        m_notifier.reset();
        ::sigaction(SIGINT, &m_oldInt, nullptr);
        ::sigaction(SIGTERM, &m_oldTerm, nullptr);
        ::close(s_pipe[0]);
        ::close(s_pipe[1]);
    }
    InterruptListener(const InterruptListener &) = delete;
    InterruptListener &operator=(const InterruptListener &) = delete;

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
    bool m_installed = false;
};

QString oneLine(QString text)
{
    text = text.trimmed();
    text.replace(u'\n', u' ');
    text.replace(u'\r', u' ');
    return text;
}

} // namespace

int runEncryptCommand(const QStringList &args)
{
    EncryptOptions options;
    CliSignInOptions signIn;
    QString error;
    if (!parseEncryptOptions(args, options, signIn, &error))
        return usageError(error);

    const QString input = absoluteFolder(options.input);
    const QString output = absoluteFolder(options.output);
    QTextStream err(stderr);
    if (!QFileInfo(input).isDir()) {
        err << "korvane-batch: the input folder does not exist: " << input << '\n';
        return kExitFailure;
    }
    if (!QFileInfo(output).isDir()) {
        err << "korvane-batch: the output folder does not exist: " << output << '\n';
        return kExitFailure;
    }

    const std::optional<User> user = signInForCommand(signIn);
    if (!user)
        return kExitFailure;

    ManualEncryptionState state(user);
    state.setInputDirectory(input);
    state.setOutputDirectory(output);
    state.setSelectedLicenseProfile(LicenseProfile{options.profileId, QString()});
    state.setCreateFolders(options.profileFolder);
    state.loadFiles();
    const int total = int(state.files().size());
    if (total == 0) {
        err << "korvane-batch: no files to encrypt in " << input << '\n';
        return kExitFailure;
    }

    // One progress line per finished file, in the order they finish.
    int finished = 0;
    QSet<QUuid> reported;
    QObject::connect(&state, &ManualEncryptionState::rowChanged, &state, [&](int index) {
        const FileItem &item = state.files().at(index);
        if (item.status != FileStatus::completed && item.status != FileStatus::failed)
            return;
        if (reported.contains(item.id))
            return;
        reported.insert(item.id);
        ++finished;
        const QString relative = item.inputPath.startsWith(input + u'/') ? item.inputPath.mid(input.size() + 1)
                                                                         : item.inputPath;
        err << '[' << finished << '/' << total << "] " << rawValue(item.status) << ' ' << relative;
        if (item.status == FileStatus::failed)
            err << ": " << oneLine(item.errorMessage);
        err << Qt::endl;
    });

    QEventLoop loop;
    auto quitWhenIdle = [&] {
        if (!state.isProcessing() && !state.hasRunningWorker())
            loop.quit();
    };
    QObject::connect(&state, &ManualEncryptionState::processingChanged, &loop, quitWhenIdle, Qt::QueuedConnection);
    QObject::connect(&state, &ManualEncryptionState::workerFinished, &loop, quitWhenIdle, Qt::QueuedConnection);

    bool interrupted = false;
    InterruptListener interrupts;
    if (interrupts.notifier()) {
        QObject::connect(interrupts.notifier(), &QSocketNotifier::activated, &loop, [&] {
            InterruptListener::drain();
            if (!interrupted)
                err << "korvane-batch: interrupted; stopping after the running file" << Qt::endl;
            interrupted = true;
            state.requestCancel();
        });
    }

    state.startEncryption();
    if (state.isProcessing() || state.hasRunningWorker())
        loop.exec();

    int completed = 0, failed = 0;
    for (const FileItem &item : state.files()) {
        completed += item.status == FileStatus::completed;
        failed += item.status == FileStatus::failed;
    }
    const int notDone = total - completed - failed;
    err << completed << " completed, " << failed << " failed, " << notDone << " not encrypted, of " << total
        << " files" << (interrupted ? " (interrupted)" : "") << Qt::endl;
    if (interrupted)
        return kExitInterrupted;
    return completed == total ? kExitSuccess : kExitFailure;
}

} // namespace korvane::cli
