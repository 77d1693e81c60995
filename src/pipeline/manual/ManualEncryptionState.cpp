#include "ManualEncryptionState.h"

#include "Diagnostics.h"
#include "FileNaming.h"
#include "FileScanner.h"
#include "FolderAccess.h"
#include "FolderCreation.h"
#include "InterfaceHop.h"
#include "Localization.h"
#include "ManualBatchRecorder.h"
#include "NotificationCenter.h"
#include "PackagerBatchLoop.h"
#include "PackagerPool.h"
#include "PathText.h"
#include "ServiceOperations.h"
#include "TemporaryOutput.h"
#include "UserPrompt.h"
#include "WorkerThreads.h"

#include <QDir>
#include <QHash>
#include <QPointer>
#include <QSet>

#include <algorithm>
#include <map>
#include <mutex>

namespace korvane {

// What the state shares with the threads of its batches and with the
// service's replies, which hold it by shared pointer: the hop to the state,
// the packager and what the workers read while the state changes it.
struct ManualEncryptionState::Core
{
    explicit Core(std::shared_ptr<const Packager> p)
        : packager(std::move(p))
    {
    }

    bool isCurrent(quint64 batchGeneration) const { return generation.load() == batchGeneration; }
    bool isLive(const QUuid &id)
    {
        std::lock_guard lock(liveMutex);
        return liveIds.contains(id);
    }

    std::shared_ptr<InterfaceHop<ManualEncryptionState>> hop;
    const std::shared_ptr<const Packager> packager;

    std::mutex liveMutex; // guards liveIds
    QSet<QUuid> liveIds;  // ids of the items now in `files`

    // Held by a worker for its whole loop: a new batch's worker waits until
    // a cancelled batch's packagers have ended, so no more files run at once
    // than a batch allows.
    std::mutex runMutex;

    std::atomic<bool> shouldCancel{false};
    std::atomic<quint64> generation{0};
};

struct ManualEncryptionState::Outcome
{
    enum Kind { packagerRan, folderFailed, undecodableName };
    Kind kind = packagerRan;
    PackagerVerdict verdict; // packagerRan
    QString folderError;     // folderFailed
    QString inputPath;
    QString outputPath;
};

namespace {

const QString kIsProcessingKey = QStringLiteral("isProcessing");

QString lastPathComponent(const QString &folder)
{
    return QDir::cleanPath(folder).section(u'/', -1);
}

} // namespace

ManualEncryptionState::ManualEncryptionState(OptionalUser user, QObject *parent)
    : ManualEncryptionState(std::move(user), defaultPackager(), parent)
{
}

ManualEncryptionState::ManualEncryptionState(OptionalUser user, std::shared_ptr<const Packager> packager,
                                             QObject *parent)
    : QObject(parent)
    , m_user(std::move(user))
    , m_workers(new WorkerThreads(this))
    , m_progress(new BatchProgress(this))
    , m_core(std::make_shared<Core>(std::move(packager)))
{
    m_core->hop = std::make_shared<InterfaceHop<ManualEncryptionState>>(this);
    connect(m_workers, &WorkerThreads::workerFinished, this, &ManualEncryptionState::workerFinished);
    // Connected first, so the progress has its final counts when other
    // listeners of batchFinished look at it.
    connect(this, &ManualEncryptionState::rowChanged, m_progress,
            [this](int index) { m_progress->itemChanged(m_files.at(index)); });
    connect(this, &ManualEncryptionState::batchFinished, m_progress, &BatchProgress::finish);
    connect(m_progress, &BatchProgress::changed, this, &ManualEncryptionState::progressChanged);
}

ManualEncryptionState::~ManualEncryptionState()
{
    m_core->hop->detach();
    // No batch resumes; the running packagers, if any, run to their end.
    m_core->shouldCancel.store(true);
    ++m_core->generation;
    m_workers->close();
    releaseCancelWaits();
}

bool ManualEncryptionState::isProcessing() const
{
    return m_processing;
}

bool ManualEncryptionState::shouldCancel() const
{
    return m_core->shouldCancel.load();
}

bool ManualEncryptionState::hasRunningWorker() const
{
    return m_workers->hasRunning();
}

bool ManualEncryptionState::isCurrent(quint64 generation) const
{
    return m_core->isCurrent(generation);
}

void ManualEncryptionState::queue(std::function<void(ManualEncryptionState &)> step)
{
    m_core->hop->queue(std::move(step));
}

void ManualEncryptionState::loadFiles()
{
    if (!m_inputDirectory)
        return;
    const QString folder = *m_inputDirectory;
    const bool granted = beginFolderAccess(folder);
    QList<FileItem> list;
    scanDirectory(folder, list);
    replaceFiles(std::move(list));
    if (granted)
        endFolderAccess(folder);
}

void ManualEncryptionState::replaceFiles(const QList<FileItem> &files)
{
    m_files.replace(files);
    m_canRetry = false; // the failed rows are gone
    const QList<QUuid> ids = m_files.ids();
    QSet<QUuid> live(ids.cbegin(), ids.cend());
    {
        std::lock_guard lock(m_core->liveMutex);
        m_core->liveIds = std::move(live);
    }
    Q_EMIT filesReplaced();
}

void ManualEncryptionState::updateItem(const QUuid &id, const std::function<void(FileItem &)> &change)
{
    const int index = indexOf(id);
    if (index < 0)
        return; // removed by a reload: no update lands on another item
    change(m_files[index]);
    Q_EMIT rowChanged(index);
}

void ManualEncryptionState::resetToPending(FileItem &item)
{
    item.status = FileStatus::pending;
    item.errorMessage.clear();
    item.outputPath.clear();
    item.outputURL.reset();
}

void ManualEncryptionState::setProcessing(bool on)
{
    m_processing = on;
    if (!on) {
        releaseCancelWaits();
        if (const auto open = std::exchange(m_openCancelQuestion, std::nullopt))
            open->first->withdrawConfirmation(open->second);
    }
    Q_EMIT processingChanged(on);
    postProcessingStatus();
}

void ManualEncryptionState::releaseCancelWaits()
{
    if (!m_processingEnded)
        return;
    m_processingEnded->set_value();
    m_processingEnded.reset();
}

void ManualEncryptionState::postProcessingStatus()
{
    NotificationCenter::instance().post(kProcessingStatusChanged, {{kIsProcessingKey, isProcessing()}});
}

void ManualEncryptionState::finishProcessing()
{
    // A cancel ends the batch at once and the last running file's outcome
    // ends it again; the summary goes out for the first end only.
    const bool wasProcessing = isProcessing();
    BatchSummary summary;
    summary.cancelled = shouldCancel();
    for (const QUuid &id : std::as_const(m_batchIds)) {
        ++summary.total;
        const int index = indexOf(id);
        const FileStatus status = index < 0 ? FileStatus::pending : m_files.at(index).status;
        if (status == FileStatus::completed)
            ++summary.completed;
        else if (status == FileStatus::failed)
            ++summary.failed;
        else
            ++summary.notStarted;
    }
    if (wasProcessing)
        m_canRetry = summary.failed > 0;
    setProcessing(false);
    if (wasProcessing)
        Q_EMIT batchFinished(summary);
}

void ManualEncryptionState::finishIfCurrent(quint64 generation)
{
    // A superseded batch never ends the processing state of a newer one.
    if (isCurrent(generation))
        finishProcessing();
}

void ManualEncryptionState::setJobs(int jobs)
{
    m_jobs = std::clamp(jobs, 1, PackagerPool::kLargestCapacity);
}

bool ManualEncryptionState::outputInsideInputFolder() const
{
    return m_inputDirectory && m_outputDirectory && isSameOrInside(*m_outputDirectory, *m_inputDirectory);
}

void ManualEncryptionState::startEncryption(UserPrompt &prompt)
{
    if (outputInsideInputFolder()) {
        const bool zh = m_user && m_user->isChineseVersion;
        prompt.inform(localized(QStringLiteral("output_inside_input_title"), zh),
                      localized(QStringLiteral("output_inside_input_message"), zh),
                      localized(QStringLiteral("ok"), zh));
        return;
    }
    // Asked only when there is something to start.
    if (m_inputDirectory && m_outputDirectory && !m_files.isEmpty() && !checkPackager(prompt))
        return;
    startEncryption();
}

bool ManualEncryptionState::checkPackager(UserPrompt &prompt) const
{
    const std::optional<PackagerProblem> problem = m_core->packager->programProblem();
    if (!problem)
        return true;
    writeDiagnostic(QStringLiteral("❌ ") + packagerProblemLine(*problem));
    const bool zh = m_user && m_user->isChineseVersion;
    prompt.inform(localized(QStringLiteral("packager_unusable_title"), zh), packagerProblemMessage(*problem, zh),
                  localized(QStringLiteral("ok"), zh));
    return false;
}

void ManualEncryptionState::startEncryption()
{
    // Copies written into the input folder would overwrite inputs named
    // like them (a_P.mp4) and be read again by the next batch.
    if (!m_inputDirectory || !m_outputDirectory || m_files.isEmpty() || outputInsideInputFolder())
        return;
    startBatch(batchOfChoices(m_files.items()));
}

ManualBatch ManualEncryptionState::batchOfChoices(QList<FileItem> items) const
{
    ManualBatch batch;
    batch.inputFolder = m_inputDirectory.value_or(QString());
    batch.outputFolder = m_outputDirectory.value_or(QString());
    batch.licenseProfileId = m_selectedLicenseProfile ? m_selectedLicenseProfile->id : QString();
    batch.licenseProfileName = m_selectedLicenseProfile ? m_selectedLicenseProfile->name : QString();
    batch.items = std::move(items);
    return batch;
}

bool ManualEncryptionState::canRetryFailed() const
{
    return m_canRetry && !isProcessing();
}

bool ManualEncryptionState::retryFailed()
{
    if (!canRetryFailed())
        return false;
    ManualBatch batch = m_lastBatch;
    for (const QUuid &id : std::as_const(m_batchIds)) {
        const int index = indexOf(id);
        if (index >= 0 && m_files.at(index).status == FileStatus::failed)
            batch.items.append(m_files.at(index));
    }
    if (batch.items.isEmpty())
        return false;
    startBatch(std::move(batch));
    return true;
}

bool ManualEncryptionState::encryptAgain(const QUuid &id)
{
    const int index = indexOf(id);
    if (isProcessing() || index < 0 || !m_inputDirectory || !m_outputDirectory || outputInsideInputFolder())
        return false;
    startBatch(batchOfChoices({m_files.at(index)}));
    return true;
}

void ManualEncryptionState::startBatch(ManualBatch batch)
{
    m_core->shouldCancel.store(false);
    m_canRetry = false;
    setProcessing(true);

    batch.generation = ++m_core->generation;
    batch.domain = packagerDomain(m_user && m_user->isChineseVersion);
    batch.jobs = m_jobs;
    batch.log = m_log;
    m_batchIds.clear();
    for (FileItem &item : batch.items) {
        m_batchIds.append(item.id);
        resetToPending(item);
    }
    // A row run before starts again as a new one: the table shows no
    // outcome of an earlier batch, and the end counts this batch only. All
    // are reset before any is reported; one never run is left alone.
    QList<int> reset;
    for (const QUuid &id : std::as_const(m_batchIds)) {
        const int index = indexOf(id);
        if (index < 0)
            continue;
        FileItem &row = m_files[index];
        if (row.status == FileStatus::pending && row.errorMessage.isEmpty() && row.outputPath.isEmpty())
            continue;
        resetToPending(row);
        reset.append(index);
    }
    for (const int index : std::as_const(reset))
        Q_EMIT rowChanged(index);
    m_progress->start(m_batchIds, m_files.items());
    m_lastBatch.inputFolder = batch.inputFolder;
    m_lastBatch.outputFolder = batch.outputFolder;
    m_lastBatch.licenseProfileId = batch.licenseProfileId;
    m_lastBatch.licenseProfileName = batch.licenseProfileName;
    m_lastBatch.createFolders = batch.createFolders.value_or(createFolders());

    if (batch.licenseProfileId.isEmpty()) {
        writeDiagnostic(QStringLiteral("❌ License Profile ID is empty"));
        finishProcessing();
        return;
    }

    // The reply comes on the service's thread, which creates no folder and
    // starts no worker: that waits for the interface thread.
    getPackagerEncryptedParams(m_user, batch.licenseProfileId, [core = m_core, batch](OptionalText packagerParameter) {
        if (!core->isCurrent(batch.generation))
            return; // a newer batch owns the state now
        if (!packagerParameter || packagerParameter->isEmpty()) {
            const quint64 generation = batch.generation;
            core->hop->queue([generation](ManualEncryptionState &state) { state.finishIfCurrent(generation); });
            writeDiagnostic(QStringLiteral("❌ GetPackagerEncryptedParams failed"));
            return;
        }
        core->hop->queue([batch, value = *packagerParameter](ManualEncryptionState &state) {
            state.m_packagerParameter = value;
            Q_EMIT state.packagerParameterChanged();
            state.startWorker(batch, value);
        });
    });
}

void ManualEncryptionState::startWorker(const ManualBatch &batch, const QString &packagerParameter)
{
    m_workers->start(
        [this, batch, packagerParameter] {
            if (const std::optional<QString> outputRoot = prepareOutputRoot(batch))
                processFiles(batch, *outputRoot, packagerParameter);
        },
        QStringLiteral("manual batch %1").arg(batch.generation));
}

std::optional<QString> ManualEncryptionState::prepareOutputRoot(const ManualBatch &batch)
{
    const bool granted = beginFolderAccess(batch.outputFolder);
    QString outputRoot = batch.outputFolder;
    if (batch.createFolders.value_or(createFolders())) {
        QString error;
        // The id comes from the service or the command line; it names one
        // folder and must not lead anywhere else.
        const bool usableId = canNameOneFolder(batch.licenseProfileId);
        outputRoot = joinPath(batch.outputFolder, batch.licenseProfileId + u'_' + lastPathComponent(batch.inputFolder));
        if (!usableId)
            error = QStringLiteral("the licence profile ID “%1” cannot be part of a folder name")
                        .arg(batch.licenseProfileId);
        if (!usableId || (!somethingExistsAt(outputRoot) && !makeFolderPath(outputRoot, &error))) {
            writeDiagnostic(QStringLiteral("❌ Failed to create output subfolder: ") + error);
            const quint64 generation = batch.generation;
            queue([generation](ManualEncryptionState &state) { state.finishIfCurrent(generation); });
            if (granted)
                endFolderAccess(batch.outputFolder);
            return std::nullopt;
        }
    }
    if (granted)
        endFolderAccess(batch.outputFolder);
    return outputRoot;
}

// The files of one batch through the pool, on the batch's worker thread.
// Every change of an item goes to the interface thread by id.
class ManualEncryptionState::BatchRun : public PackagerBatchLoop
{
public:
    BatchRun(ManualEncryptionState &state, const ManualBatch &batch, const QString &outputRoot,
             const QString &packagerParameter)
        : m_state(state)
        , m_core(*state.m_core)
        , m_batch(batch)
        , m_outputRoot(outputRoot)
        , m_packagerParameter(packagerParameter)
        , m_recorder(batch.log, batch.licenseProfileId, batch.licenseProfileName)
    {
    }

    // Cancelled and superseded by a newer batch: it never resumes, and never
    // ends the newer one.
    bool superseded() const { return m_superseded; }

protected:
    NextPackagerRun next() override
    {
        if (m_next >= m_batch.items.size())
            return NextPackagerRun::stopStarting();
        const qsizetype file = m_next++;
        const FileItem &item = m_batch.items.at(file);
        const QUuid id = item.id;
        if (!m_core.isCurrent(m_batch.generation)) {
            m_superseded = true;
            return NextPackagerRun::stopStarting();
        }
        if (m_core.shouldCancel.load()) {
            m_state.queue([id](ManualEncryptionState &state) {
                state.updateItem(id, [](FileItem &i) { i.status = FileStatus::pending; });
            });
            return NextPackagerRun::stopStarting();
        }
        if (!m_core.isLive(id)) // a reload removed it
            return NextPackagerRun::skipFile();

        m_state.queue([id](ManualEncryptionState &state) {
            state.updateItem(id, [](FileItem &i) { i.status = FileStatus::processing; });
        });
        const OutputLocation location = manualOutputPath(item.inputPath, m_batch.inputFolder, m_outputRoot);
        Outcome outcome;
        outcome.inputPath = item.inputPath;
        outcome.outputPath = location.outputPath;
        if (pathLostBytesInDecoding(item.inputPath)) {
            outcome.kind = Outcome::undecodableName;
        } else if (!makeFolderPath(location.targetFolder, &outcome.folderError)) {
            outcome.kind = Outcome::folderFailed;
        } else {
            m_started.insert(file, outcome);
            const TemporaryOutput output(location.outputPath);
            m_outputs.emplace(file, output);
            return NextPackagerRun::runFile(file, output.redirected({m_batch.domain, m_packagerParameter,
                                                                     item.inputPath, location.outputPath, true}));
        }
        m_recorder.record(outcome.inputPath, outcome.outputPath, failureMessage(outcome));
        m_state.queue([id, outcome](ManualEncryptionState &state) { state.applyOutcome(id, outcome); });
        return NextPackagerRun::skipFile();
    }

    bool runEnded(qsizetype file, const PackagerRequest &, const PackagerVerdict &verdict, int stillRunning) override
    {
        const QUuid id = m_batch.items.at(file).id;
        Outcome outcome = m_started.take(file);
        // Here on the batch's thread, whether or not the state still waits
        // for the outcome: a run that ended well is never left unnamed.
        outcome.verdict = settleRunOutput(m_outputs.extract(file).mapped(), verdict);
        m_recorder.record(outcome.inputPath, outcome.outputPath, failureMessage(outcome));
        if (outcome.verdict.kind == PackagerVerdict::Kind::executableNotFound) {
            // No other file can be encrypted either: none is started, and
            // the batch ends once the runs already going are back.
            m_state.queue([id, message = outcome.verdict.packagerMessage](ManualEncryptionState &state) {
                state.updateItem(id, [&message](FileItem &i) {
                    i.status = FileStatus::failed;
                    i.errorMessage = message;
                });
            });
            return false;
        }
        m_state.queue([id, outcome](ManualEncryptionState &state) { state.applyOutcome(id, outcome); });
        // A cancel ended the batch when it was confirmed, or ends it now
        // (the close action): once the last running file is back, not
        // before, the listeners learn that nothing runs now.
        if (m_core.shouldCancel.load() && stillRunning == 0) {
            const quint64 generation = m_batch.generation;
            m_state.queue([generation](ManualEncryptionState &state) { state.finishIfCurrent(generation); });
        }
        return true;
    }

private:
    ManualEncryptionState &m_state;
    Core &m_core;
    const ManualBatch &m_batch;
    const QString &m_outputRoot;
    const QString &m_packagerParameter;
    ManualBatchRecorder m_recorder;
    QHash<qsizetype, Outcome> m_started;            // by file, while its packager runs
    std::map<qsizetype, TemporaryOutput> m_outputs; // the same, where each writes
    qsizetype m_next = 0;
    bool m_superseded = false;
};

void ManualEncryptionState::processFiles(const ManualBatch &batch, const QString &outputRoot,
                                         const QString &packagerParameter)
{
    std::lock_guard running(m_core->runMutex);
    PackagerPool pool(m_core->packager, batch.jobs);
    BatchRun batchRun(*this, batch, outputRoot, packagerParameter);
    batchRun.run(pool);
    // Queued after every outcome of the batch, so the summary counts them all.
    if (!batchRun.superseded()) {
        const quint64 generation = batch.generation;
        queue([generation](ManualEncryptionState &state) { state.finishIfCurrent(generation); });
    }
}

std::optional<QString> ManualEncryptionState::failureMessage(const Outcome &outcome)
{
    using Verdict = PackagerVerdict::Kind;
    switch (outcome.kind) {
    case Outcome::packagerRan:
        switch (outcome.verdict.kind) {
        case Verdict::completed:
            return std::nullopt;
        case Verdict::exitedWithError: {
            const QString output = outcome.verdict.output.value_or(QString());
            return output.isEmpty() ? QStringLiteral("Encryption failed") : output;
        }
        case Verdict::launchFailed:
            return outcome.verdict.launchError;
        case Verdict::wroteNoOutput:
        case Verdict::executableNotFound:
            return outcome.verdict.packagerMessage;
        case Verdict::claimLost: // a manual batch claims nothing; worded all the same
        case Verdict::notMoved:
            return outputNotKeptMessage(outcome.verdict, outcome.outputPath);
        }
        break;
    case Outcome::folderFailed:
        return QStringLiteral("Failed to create directory: ") + outcome.folderError;
    case Outcome::undecodableName:
        return kUndecodableNameMessage;
    }
    return QStringLiteral("Encryption failed");
}

void ManualEncryptionState::applyOutcome(const QUuid &id, const Outcome &outcome)
{
    using Verdict = PackagerVerdict::Kind;
    if (outcome.kind == Outcome::packagerRan && outcome.verdict.kind == Verdict::executableNotFound)
        return; // the worker applies it and ends the batch
    if (const std::optional<QString> failure = failureMessage(outcome)) {
        updateItem(id, [&](FileItem &i) {
            i.status = FileStatus::failed;
            i.errorMessage = *failure;
        });
    } else {
        updateItem(id, [&](FileItem &i) {
            i.outputPath = outcome.outputPath;
            i.status = FileStatus::completed;
        });
    }
    switch (outcome.kind) {
    case Outcome::packagerRan:
        switch (outcome.verdict.kind) {
        case Verdict::completed:
            writeDiagnostic(QStringLiteral("✅ Encryption completed: ") + outcome.inputPath);
            break;
        case Verdict::exitedWithError:
            writeDiagnostic(QStringLiteral("❌ Encryption failed: ") + outcome.verdict.output.value_or(QString()));
            break;
        case Verdict::launchFailed:
            writeDiagnostic(QStringLiteral("❌ Encryption failed: ") + outcome.verdict.launchError);
            break;
        case Verdict::wroteNoOutput:
            writeDiagnostic(QStringLiteral("❌ Encryption failed: ") + outcome.verdict.packagerMessage
                            + QStringLiteral(": ") + outcome.outputPath);
            break;
        case Verdict::claimLost:
        case Verdict::notMoved:
            writeDiagnostic(outputNotKeptLine(outcome.verdict, outcome.inputPath, outcome.outputPath));
            break;
        case Verdict::executableNotFound:
            break;
        }
        break;
    case Outcome::folderFailed:
        break;
    case Outcome::undecodableName:
        writeDiagnostic(QStringLiteral("❌ Encryption failed: ") + kUndecodableNameMessage + QStringLiteral(": ")
                        + outcome.inputPath);
        break;
    }
}

void ManualEncryptionState::cancelEncryption(UserPrompt &prompt)
{
    const bool zh = m_user && m_user->isChineseVersion;
    const QString title = localized(QStringLiteral("cancel_confirmation_title"), zh);
    // A batch that ends while the question is open withdraws it.
    const QPointer<ManualEncryptionState> self(this);
    m_openCancelQuestion = {&prompt, title};
    const bool confirmed =
        prompt.askToConfirm(title, localized(QStringLiteral("cancel_confirmation_message"), zh),
                            localized(QStringLiteral("confirm"), zh), localized(QStringLiteral("cancel"), zh));
    if (!self)
        return;
    m_openCancelQuestion.reset();
    // Nothing left to cancel once the batch has ended meanwhile.
    if (!confirmed || !m_processing)
        return;
    m_core->shouldCancel.store(true);
    for (int i = 0; i < m_files.size(); ++i) {
        if (m_files.at(i).status == FileStatus::processing) {
            m_files[i].status = FileStatus::pending;
            Q_EMIT rowChanged(i);
        }
    }
    prompt.inform(localized(QStringLiteral("cancel_success_title"), zh),
                  localized(QStringLiteral("cancel_success_message"), zh), localized(QStringLiteral("ok"), zh));
    finishProcessing();
}

std::shared_future<void> ManualEncryptionState::requestCancel()
{
    m_core->shouldCancel.store(true);
    if (!m_processing) {
        std::promise<void> ended;
        ended.set_value();
        return ended.get_future().share();
    }
    if (!m_processingEnded) {
        m_processingEnded.emplace();
        m_whenProcessingEnds = m_processingEnded->get_future().share();
    }
    return m_whenProcessingEnds;
}

} // namespace korvane
