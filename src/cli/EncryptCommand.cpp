/*
 * Encrypts a whole folder from the command line and waits in a local event loop until the batch is
 * over. Arguments, folders and the packager are checked first, then comes the sign-in, and a
 * ManualEncryptionState gets its settings before it lists the files. Its signals drive the rest:
 * row changes become progress lines, the end of the batch brings the summary, and an idle check
 * ends the loop. Progress and the closing totals go to standard error.
 */
#include "CliSession.h"
#include "CliText.h"
#include "CommandLine.h"
#include "Commands.h"

#include "Catalogues.h"
#include "ManualEncryptionState.h"
#include "TerminalText.h"
#include "TerminationSignals.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSet>
#include <QTextStream>

#include <algorithm>

namespace korvane::cli {

namespace {

// True unless the account's catalogue loads and lacks `profileId`: a
// catalogue that cannot be had says nothing about the id.
bool accountHasProfile(const OptionalUser &user, const QString &profileId)
{
    LicenseProfileCatalogue catalogue;
    bool loaded = false;
    QEventLoop loop;
    QObject::connect(&catalogue, &LicenseProfileCatalogue::loadFinished, &loop, [&](bool ok) {
        loaded = ok;
        loop.quit();
    });
    catalogue.load(user);
    loop.exec();
    // A failed lookup answers true, which keeps the caller from blaming the id.
    if (!loaded)
        return true;
    const QList<LicenseProfile> profiles = catalogue.licenseProfiles();
    return std::any_of(profiles.cbegin(), profiles.cend(),
                       [&](const LicenseProfile &profile) { return profile.id.trimmed() == profileId.trimmed(); });
}

} // namespace

int runEncryptCommand(const QStringList &args)
{
    CommandLine line(QStringLiteral("encrypt"),
                     QStringLiteral("--profile ID --input DIR --output DIR [--no-profile-folder] [--jobs N] "
                                    "[--packager PATH] [--china] [--email EMAIL]"),
                     QStringLiteral("Encrypts every accepted file below DIR with one licence profile."));
    line.addValue(QStringLiteral("profile"), QStringLiteral("ID"), QStringLiteral("The licence profile to use."));
    line.addValue(QStringLiteral("input"), QStringLiteral("DIR"), QStringLiteral("The folder to encrypt."));
    line.addValue(QStringLiteral("output"), QStringLiteral("DIR"), QStringLiteral("Where the encrypted copies go."));
    line.addFlag(QStringLiteral("no-profile-folder"),
                 QStringLiteral("Write into DIR itself, not into ID_<input name>."));
    line.addJobsOption();
    line.addPackagerOption();
    line.addSignInOptions();
    line.setUsageLineOnError(true);
    if (const auto exit = line.parse(args))
        return *exit;
    // These optionals are dereferenced further down without another test. The requireOptions
    // return just below is what makes that valid, so it has to stay ahead of those uses.
    const auto profileId = line.value(QStringLiteral("profile"));
    const auto inputOption = line.value(QStringLiteral("input"));
    const auto outputOption = line.value(QStringLiteral("output"));
    if (const auto missing =
            line.requireOptions(QStringLiteral("encrypt needs --profile, --input and --output"),
                                {QStringLiteral("profile"), QStringLiteral("input"), QStringLiteral("output")}))
        return *missing;
    const std::optional<int> jobs = line.jobs();
    if (!jobs)
        return line.jobsUsageError();

    const QString input = absolutePath(*inputOption);
    const QString output = absolutePath(*outputOption);
    if (const std::optional<int> unusable =
            checkFolderPair(input, "input", output, "the copies would overwrite inputs and be read again"))
        return *unusable;
    if (const std::optional<int> unusable = checkPackager(line))
        return *unusable;

    const std::optional<User> user = signInForCommand(line.signInOptions());
    if (!user)
        return signInFailureStatus();

    QTextStream err(stderr);
    ManualEncryptionState state(user);
    state.setInputDirectory(input);
    state.setOutputDirectory(output);
    state.setSelectedLicenseProfile(LicenseProfile{*profileId, QString()});
    state.setCreateFolders(!line.isSet(QStringLiteral("no-profile-folder")));
    state.setJobs(*jobs);
    state.loadFiles();
    // Fixed before the start: the progress lines count up to it and success is measured against
    // it. Zero has to stop here, since an empty batch would otherwise compare 0 with 0 at the end
    // and pass as a success.
    const int total = int(state.files().size());
    if (total == 0) {
        err << "korvane-batch: no files to encrypt in " << withControlCharactersShown(input) << '\n';
        return kExitFailure;
    }

    // One progress line per finished file, in the order they finish.
    int finished = 0;
    // Ids already printed. Should a finished row change again, it would otherwise be counted
    // twice, giving a line such as [4/3].
    QSet<QUuid> reported;
    QObject::connect(&state, &ManualEncryptionState::rowChanged, &state, [&](int index) {
        const FileItem &item = state.files().at(index);
        if (item.status != FileStatus::completed && item.status != FileStatus::failed)
            return;
        if (reported.contains(item.id))
            return;
        reported.insert(item.id);
        ++finished;
        // The slash belongs to the test, so that /data/in is not taken for the parent of
        // /data/in2/a.pdf. With that input, /data/in/sub/a.pdf is shown as sub/a.pdf, and a path
        // from elsewhere is shown whole.
        const QString relative =
            item.inputPath.startsWith(input + u'/') ? item.inputPath.mid(input.size() + 1) : item.inputPath;
        err << '[' << finished << '/' << total << "] " << rawValue(item.status) << ' '
            << withControlCharactersShown(relative);
        if (item.status == FileStatus::failed)
            err << ": " << oneLine(item.errorMessage);
        err << Qt::endl;
    });

    // The loop may end once neither a batch nor a worker is running. Either signal can arrive
    // while the other condition still holds, so both lead to the same check.
    QEventLoop loop;
    auto quitWhenIdle = [&] {
        if (!state.isProcessing() && !state.hasRunningWorker())
            loop.quit();
    };
    // Queued, so that the check runs from the event loop after the emitting code has returned. A
    // direct call during startEncryption could quit a loop not yet entered, and QEventLoop does
    // not remember a quit made before exec.
    QObject::connect(&state, &ManualEncryptionState::processingChanged, &loop, quitWhenIdle, Qt::QueuedConnection);
    QObject::connect(&state, &ManualEncryptionState::workerFinished, &loop, quitWhenIdle, Qt::QueuedConnection);

    bool interrupted = false;
    // SIGINT and SIGTERM cancel on the main thread, as Cancel would; a second
    // one leaves without waiting for the running files.
    TerminationSignals interrupts;
    interrupts.leaveAtOnceWhenRepeated(kExitInterrupted, interruptedAgainLine(*jobs));
    QObject::connect(&interrupts, &TerminationSignals::received, &loop, [&] {
        // Asked first: once the line is out, no further file starts.
        state.requestCancel();
        if (!interrupted)
            err << "korvane-batch: interrupted; stopping after the running " << (*jobs > 1 ? "files" : "file")
                << Qt::endl;
        interrupted = true;
    });

    // Until batchFinished replaces it, the summary says that nothing was started: for 3 files, 3
    // not encrypted, of 3.
    BatchSummary summary;
    summary.total = summary.notStarted = total;
    QObject::connect(&state, &ManualEncryptionState::batchFinished, &loop,
                     [&summary](const BatchSummary &ended) { summary = ended; });

    QElapsedTimer clock; // from the start of the batch to the end of its last file
    clock.start();
    state.startEncryption();
    // If the start leaves nothing running, the loop is skipped, as there might be no further
    // signal to end it.
    if (state.isProcessing() || state.hasRunningWorker())
        loop.exec();

    // No file started because the service gave no packager parameter: an id
    // the account does not have is the likely cause, and is said so.
    if (!interrupted && !profileId->isEmpty() && summary.notStarted == total && state.packagerParameter().isEmpty()
        && !accountHasProfile(user, *profileId))
        err << "korvane-batch: the licence profile " << withControlCharactersShown(*profileId)
            << " was not found on this account ('korvane-batch profiles' lists them)" << Qt::endl;

    // The elapsed time always closes the line, in seconds with one decimal,
    // so that scripts can read it with one pattern.
    err << summary.completed << " completed, " << summary.failed << " failed, " << summary.notStarted
        << " not encrypted, of " << summary.total << " files" << (interrupted ? " (interrupted)" : "") << ", in "
        << QString::number(double(clock.elapsed()) / 1000.0, 'f', 1) << " s" << Qt::endl;
    // Tested first, so that an interrupted run gives 130 even when the running files brought the
    // count up to the total. Without an interruption, 9 completed of 10 is a failure just as 0 of
    // 10 is.
    if (interrupted)
        return kExitInterrupted;
    return summary.completed == summary.total ? kExitSuccess : kExitFailure;
}

} // namespace korvane::cli
