#include "ManualEncryptionState.h"

#include "Diagnostics.h"
#include "FileNaming.h"
#include "FileScanner.h"
#include "FlagWait.h"
#include "FolderAccess.h"
#include "FolderCreation.h"
#include "Localization.h"
#include "NotificationCenter.h"
#include "PackagerPool.h"
#include "PackagerRunner.h"
#include "PathText.h"
#include "ServiceOperations.h"
#include "UserPrompt.h"
#include "WorkerThreads.h"

#include <QDir>
#include <QMutex>
#include <QRecursiveMutex>
#include <QSet>

#include <algorithm>

namespace korvane {

// What the state shares with the threads of its batches. The threads hold it
// by shared pointer, so it outlives the state; `owner` is cleared when the
// state goes away, and nothing reaches the state after that.
struct ManualEncryptionState::Shared
{
    QRecursiveMutex mutex; // guards owner and liveIds
    ManualEncryptionState *owner = nullptr;
    QSet<QUuid> liveIds; // ids of the items now in `files`

    // Held by a worker for its whole loop: a new batch's worker waits until
    // a cancelled batch's packagers have ended, so no more files run at once
    // than a batch allows.
    QMutex runMutex;

    std::atomic<bool> shouldCancel{false};
    std::atomic<bool> isProcessing{false};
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
    : QObject(parent)
    , m_user(std::move(user))
    , m_workers(new WorkerThreads(this))
    , m_progress(new BatchProgress(this))
    , m_shared(std::make_shared<Shared>())
{
    m_shared->owner = this;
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
    {
        QMutexLocker lock(&m_shared->mutex);
        m_shared->owner = nullptr;
    }
    // No batch resumes; the running packagers, if any, run to their end.
    m_shared->shouldCancel.store(true);
    ++m_shared->generation;
    m_workers->close();
    m_shared->isProcessing.store(false); // releases any requestCancel wait
}

bool ManualEncryptionState::isProcessing() const
{
    return m_shared->isProcessing.load();
}

bool ManualEncryptionState::shouldCancel() const
{
    return m_shared->shouldCancel.load();
}

bool ManualEncryptionState::hasRunningWorker() const
{
    return m_workers->hasRunning();
}

bool ManualEncryptionState::isCurrent(quint64 generation) const
{
    return m_shared->generation.load() == generation;
}

void ManualEncryptionState::queue(std::function<void(ManualEncryptionState &)> step)
{
    QMutexLocker lock(&m_shared->mutex);
    if (!m_shared->owner)
        return;
    QMetaObject::invokeMethod(
        this, [this, step = std::move(step)] { step(*this); }, Qt::QueuedConnection);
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
        QMutexLocker lock(&m_shared->mutex);
        m_shared->liveIds = std::move(live);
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

void ManualEncryptionState::setProcessing(bool on)
{
    m_shared->isProcessing.store(on);
    Q_EMIT processingChanged(on);
    postProcessingStatus();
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
    startEncryption();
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
    m_shared->shouldCancel.store(false);
    m_canRetry = false;
    setProcessing(true);

    batch.generation = ++m_shared->generation;
    batch.domain = packagerDomain(m_user);
    batch.jobs = m_jobs;
    m_batchIds.clear();
    for (const FileItem &item : std::as_const(batch.items))
        m_batchIds.append(item.id);
    m_progress->start(m_batchIds, m_files.items());
    m_lastBatch.inputFolder = batch.inputFolder;
    m_lastBatch.outputFolder = batch.outputFolder;
    m_lastBatch.licenseProfileId = batch.licenseProfileId;
    m_lastBatch.createFolders = batch.createFolders.value_or(createFolders());

    if (batch.licenseProfileId.isEmpty()) {
        writeDiagnostic(QStringLiteral("❌ License Profile ID is empty"));
        finishProcessing();
        return;
    }

    getPackagerEncryptedParams(m_user, batch.licenseProfileId, [shared = m_shared, batch](OptionalText parameter) {
        // Held while the reply is handled, so the state
        // cannot go away in the middle of it.
        QMutexLocker lock(&shared->mutex);
        if (shared->owner)
            shared->owner->onReply(batch, parameter);
    });
}

void ManualEncryptionState::onReply(const ManualBatch &batch, const std::optional<QString> &parameter)
{
    if (!isCurrent(batch.generation))
        return; // a newer batch owns the state now
    if (!parameter || parameter->isEmpty()) {
        const quint64 generation = batch.generation;
        queue([generation](ManualEncryptionState &state) { state.finishIfCurrent(generation); });
        writeDiagnostic(QStringLiteral("❌ GetPackagerEncryptedParams failed"));
        return;
    }
    queue([value = *parameter](ManualEncryptionState &state) {
        state.m_packagerParameter = value;
        Q_EMIT state.packagerParameterChanged();
    });
    prepareOutputRoot(batch, *parameter);
}

void ManualEncryptionState::prepareOutputRoot(const ManualBatch &batch, const QString &packagerParameter)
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
            return;
        }
    }
    startWorker(batch, outputRoot, packagerParameter);
    if (granted)
        endFolderAccess(batch.outputFolder);
}

void ManualEncryptionState::startWorker(const ManualBatch &batch, const QString &outputRoot, const QString &parameter)
{
    QMutexLocker lock(&m_shared->mutex);
    if (!m_shared->owner)
        return;
    m_workers->start([this, batch, outputRoot, parameter] { processFiles(batch, outputRoot, parameter); },
                     QStringLiteral("manual batch %1").arg(batch.generation));
}

void ManualEncryptionState::processFiles(const ManualBatch &batch, const QString &outputRoot,
                                         const QString &packagerParameter)
{
    QMutexLocker running(&m_shared->runMutex);
    const quint64 generation = batch.generation;
    PackagerPool pool(batch.jobs);
    QHash<quint64, std::pair<QUuid, Outcome>> started; // by ticket
    bool startMore = true;
    bool superseded = false;
    qsizetype next = 0;

    for (;;) {
        while (startMore && pool.hasRoom() && next < batch.items.size()) {
            const FileItem &item = batch.items.at(next++);
            const QUuid id = item.id;
            if (!isCurrent(generation)) { // cancelled and superseded: never resume
                startMore = false;
                superseded = true;
                break;
            }
            if (m_shared->shouldCancel.load()) {
                queue([id](ManualEncryptionState &state) {
                    state.updateItem(id, [](FileItem &i) { i.status = FileStatus::pending; });
                });
                startMore = false;
                break;
            }
            bool live;
            {
                QMutexLocker lock(&m_shared->mutex);
                live = m_shared->liveIds.contains(id);
            }
            if (!live) // a reload removed it
                continue;

            queue([id](ManualEncryptionState &state) {
                state.updateItem(id, [](FileItem &i) { i.status = FileStatus::processing; });
            });
            const OutputLocation location = manualOutputPath(item.inputPath, batch.inputFolder, outputRoot);
            Outcome outcome;
            outcome.inputPath = item.inputPath;
            outcome.outputPath = location.outputPath;
            if (pathLostBytesInDecoding(item.inputPath)) {
                outcome.kind = Outcome::undecodableName;
            } else if (!makeFolderPath(location.targetFolder, &outcome.folderError)) {
                outcome.kind = Outcome::folderFailed;
            } else {
                const std::optional<quint64> ticket =
                    pool.submit({batch.domain, packagerParameter, item.inputPath, location.outputPath, true});
                started.insert(*ticket, {id, outcome});
                continue;
            }
            queue([id, outcome](ManualEncryptionState &state) { state.applyOutcome(id, outcome); });
        }

        if (pool.outstanding() == 0)
            break;
        const PackagerPool::Finished finished = pool.waitNext();
        // Plain names, not a structured binding: the lambdas below capture them.
        const auto taken = started.take(finished.ticket);
        const QUuid id = taken.first;
        Outcome outcome = taken.second;
        outcome.verdict = judgePackagerRun(finished.request, finished.outcome);
        if (outcome.verdict.kind == PackagerVerdict::Kind::executableNotFound) {
            // No other file can be encrypted either: none is started, and
            // the batch ends once the runs already going are back.
            queue([id](ManualEncryptionState &state) {
                state.updateItem(id, [](FileItem &i) {
                    i.status = FileStatus::failed;
                    i.errorMessage = QStringLiteral("Unable to find mp4encrypt executable");
                });
            });
            startMore = false;
            continue;
        }
        queue([id, outcome](ManualEncryptionState &state) { state.applyOutcome(id, outcome); });
        // A cancel ended the batch when it was confirmed, or ends it now
        // (the close action): once the last running file is back, not
        // before, the listeners learn that nothing runs now.
        if (m_shared->shouldCancel.load() && pool.outstanding() == 0)
            queue([generation](ManualEncryptionState &state) { state.finishIfCurrent(generation); });
    }
    // Queued after every outcome of the batch, so the summary counts them all.
    if (!superseded)
        queue([generation](ManualEncryptionState &state) { state.finishIfCurrent(generation); });
}

void ManualEncryptionState::applyOutcome(const QUuid &id, const Outcome &outcome)
{
    using Verdict = PackagerVerdict::Kind;
    const auto fail = [&](const QString &message) {
        updateItem(id, [&](FileItem &i) {
            i.status = FileStatus::failed;
            i.errorMessage = message;
        });
    };
    switch (outcome.kind) {
    case Outcome::packagerRan:
        switch (outcome.verdict.kind) {
        case Verdict::completed:
            updateItem(id, [&](FileItem &i) {
                i.outputPath = outcome.outputPath;
                i.status = FileStatus::completed;
            });
            writeDiagnostic(QStringLiteral("✅ Encryption completed: ") + outcome.inputPath);
            break;
        case Verdict::exitedWithError: {
            const QString output = outcome.verdict.output.value_or(QString());
            fail(output.isEmpty() ? QStringLiteral("Encryption failed") : output);
            writeDiagnostic(QStringLiteral("❌ Encryption failed: ") + output);
            break;
        }
        case Verdict::launchFailed:
            fail(outcome.verdict.launchError);
            writeDiagnostic(QStringLiteral("❌ Encryption failed: ") + outcome.verdict.launchError);
            break;
        case Verdict::wroteNoOutput:
            fail(kMissingOutputMessage);
            writeDiagnostic(QStringLiteral("❌ Encryption failed: ") + kMissingOutputMessage + QStringLiteral(": ")
                            + outcome.outputPath);
            break;
        case Verdict::executableNotFound: // the worker applies it and ends the batch
            break;
        }
        break;
    case Outcome::folderFailed:
        fail(QStringLiteral("Failed to create directory: ") + outcome.folderError);
        break;
    case Outcome::undecodableName:
        fail(kUndecodableNameMessage);
        writeDiagnostic(QStringLiteral("❌ Encryption failed: ") + kUndecodableNameMessage + QStringLiteral(": ")
                        + outcome.inputPath);
        break;
    }
}

void ManualEncryptionState::cancelEncryption(UserPrompt &prompt)
{
    const bool zh = m_user && m_user->isChineseVersion;
    if (!prompt.askToConfirm(localized(QStringLiteral("cancel_confirmation_title"), zh),
                             localized(QStringLiteral("cancel_confirmation_message"), zh),
                             localized(QStringLiteral("confirm"), zh), localized(QStringLiteral("cancel"), zh)))
        return;
    m_shared->shouldCancel.store(true);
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
    m_shared->shouldCancel.store(true);
    return whenCleared(std::shared_ptr<const std::atomic<bool>>(m_shared, &m_shared->isProcessing),
                       m_cancelPollInterval);
}

} // namespace korvane
