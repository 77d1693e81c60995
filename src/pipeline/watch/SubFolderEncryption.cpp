#include "SubFolderEncryption.h"

#include "Diagnostics.h"
#include "FailureBackoff.h"
#include "FolderAccess.h"
#include "FolderCreation.h"
#include "PackagerBatchLoop.h"
#include "PackagerPool.h"
#include "PackagerRunner.h"
#include "PathText.h"
#include "ProcessLog.h"
#include "TemporaryOutput.h"
#include "WatchMemory.h"

#include <QHash>

#include <algorithm>
#include <limits>
#include <map>

namespace korvane {

namespace {

// Applies a settled verdict to the item and records a success, the row it
// wrote or tried to write in `record`. Returns whether the file is in the
// log afterwards.
bool applyVerdict(FileItem &item, const PackagerRequest &request, const PackagerVerdict &verdict,
                  ProcessLogSession &log, const QString &licenseId, FileRecord *record = nullptr)
{
    using Kind = PackagerVerdict::Kind;
    switch (verdict.kind) {
    case Kind::executableNotFound:
        item.status = FileStatus::failed;
        item.errorMessage = verdict.packagerMessage;
        return false;
    case Kind::launchFailed:
        item.status = FileStatus::failed;
        item.errorMessage = verdict.launchError;
        writeDiagnostic(QStringLiteral("Encryption failed: ") + verdict.launchError);
        return false;
    case Kind::exitedWithError:
        item.status = FileStatus::failed;
        item.errorMessage = verdict.output.value_or(QStringLiteral("Unknown error"));
        writeDiagnostic(QStringLiteral("Encryption failed: ") + item.errorMessage);
        return false;
    case Kind::wroteNoOutput:
        // Recording it would keep the file from ever being encrypted.
        item.status = FileStatus::failed;
        item.errorMessage = verdict.packagerMessage;
        writeDiagnostic(QStringLiteral("Encryption failed: ") + verdict.packagerMessage + QStringLiteral(": ")
                        + request.finalOutputPath);
        return false;
    case Kind::claimLost:
    case Kind::notMoved:
        // Not recorded either: the file is encrypted by the worker that holds
        // it now, or again by this one.
        item.status = FileStatus::failed;
        item.errorMessage = outputNotKeptMessage(verdict, request.finalOutputPath);
        writeDiagnostic(outputNotKeptLine(verdict, item.inputPath, request.finalOutputPath));
        return false;
    case Kind::completed:
        break;
    }
    item.status = FileStatus::completed;
    const FileRecord row{item.name, item.inputPath, licenseId, log.folderNameForLicense(licenseId)};
    if (record)
        *record = row;
    if (log.isFileRecorded(item.inputPath))
        return true;
    return log.recordFile(row);
}

// The request for one file, after making its output folder; nothing (and the
// item failed) when the folder cannot be made.
std::optional<PackagerRequest> prepareAutoRun(FileItem &item, const SubFolderSettings &settings,
                                              const QString &licenseId, const QString &packagerParameter,
                                              const QString &outputFolder)
{
    const OutputLocation location =
        autoOutputPath(item.inputPath, settings.watchDirectory.value_or(QString()), outputFolder, licenseId);
    QString error;
    // The licence ID is the service's reply and names one folder below the
    // output folder; a "/" in it would lead somewhere else.
    const bool usableId = canNameOneFolder(licenseId);
    if (!usableId)
        error = QStringLiteral("the licence ID “%1” cannot be part of a folder name").arg(licenseId);
    if (!usableId || !makeFolderPath(location.targetFolder, &error)) {
        writeDiagnostic(QStringLiteral("Failed to create output directory: ") + error);
        item.status = FileStatus::failed;
        item.errorMessage = QStringLiteral("Failed to create directory: ") + error;
        return std::nullopt;
    }
    item.outputPath = location.outputPath;
    const bool chinaRegion = settings.user && settings.user->isChineseVersion;
    return PackagerRequest{packagerDomain(chinaRegion), packagerParameter, item.inputPath, location.outputPath, false};
}

// One sub-folder's waiting files through the pool, in the screen's order.
class SubFolderRun : public PackagerBatchLoop
{
public:
    SubFolderRun(SubFolderHost &host, ProcessLogSession &log, const SubFolderSettings &settings,
                 const QString &licenseId, const QString &packagerParameter, const QString &outputFolder,
                 QList<FileItem> &working, WatchMemory *memory, QList<QUuid> ready)
        : m_host(host)
        , m_log(log)
        , m_settings(settings)
        , m_licenseId(licenseId)
        , m_packagerParameter(packagerParameter)
        , m_outputFolder(outputFolder)
        , m_working(working)
        , m_memory(memory)
        , m_ready(std::move(ready))
    {
        m_workingIndex.reserve(m_working.size());
        for (qsizetype i = 0; i < m_working.size(); ++i)
            m_workingIndex.insert(m_working.at(i).id, i);
    }

protected:
    NextPackagerRun next() override
    {
        if (m_next >= m_ready.size() || m_host.shouldStopEncryption())
            return NextPackagerRun::stopStarting();
        const QUuid id = m_ready.at(m_next++);
        const qsizetype index = m_workingIndex.value(id, -1);
        if (index < 0)
            return NextPackagerRun::skipFile();
        FileItem item = m_working.at(index);
        if (item.status == FileStatus::completed || (m_memory && m_memory->unrecordedFiles.contains(item.inputPath)))
            return NextPackagerRun::skipFile();
        // Recorded since the scan, or being encrypted by another worker
        // that shares the log: left alone, and looked at next pass.
        if (m_log.claimFile(item.inputPath) != FileClaim::granted)
            return NextPackagerRun::skipFile();
        item.status = FileStatus::processing;
        m_working[index] = item;
        m_host.fileStarted(id);
        std::optional<PackagerRequest> request =
            prepareAutoRun(item, m_settings, m_licenseId, m_packagerParameter, m_outputFolder);
        m_working[index] = item;
        if (!request) {
            m_log.releaseFile(item.inputPath);
            m_host.fileFinished(item);
            return NextPackagerRun::skipFile();
        }
        const TemporaryOutput output(request->outputPath);
        m_outputs.emplace(index, output);
        return NextPackagerRun::runFile(index, output.redirected(std::move(*request)));
    }

    bool runEnded(qsizetype index, const PackagerRequest &request, const PackagerVerdict &verdict, int) override
    {
        FileItem item = m_working.at(index);
        const PackagerVerdict settled = settleRunOutput(m_outputs.extract(index).mapped(), verdict,
                                                        [&] { return m_log.holdsClaim(item.inputPath); });
        FileRecord record;
        const bool recorded = applyVerdict(item, request, settled, m_log, m_licenseId, &record);
        noteOutcome(item, settled);
        if (item.status == FileStatus::completed && !recorded) {
            ++m_unrecorded;
            keepUnrecorded(record);
        } else if (!recorded) {
            m_log.releaseFile(item.inputPath);
        }
        m_working[index] = item;
        m_host.fileFinished(item);
        return true;
    }

    // The claims on the running files are renewed while they run, so that
    // no other worker takes a file whose packager still runs.
    std::optional<std::chrono::milliseconds> waitingInterval() const override { return m_log.claimRenewalInterval(); }
    void whileWaiting() override
    {
        if (!m_log.renewClaims()) {
            writeDiagnostic(QStringLiteral("❌ Renewing the claims on the files being encrypted failed"));
            m_host.claimRenewalFailed();
        }
    }

public:
    // Completed files whose record the log did not take.
    int unrecorded() const { return m_unrecorded; }

private:
    // The failures of the file's own making (the packager refused it, or
    // left nothing) count towards holding it back; a success ends them.
    void noteOutcome(FileItem &item, const PackagerVerdict &verdict)
    {
        item.nextTryAt.reset();
        if (!m_memory)
            return;
        FailingFiles failing(m_log, *m_memory);
        using Kind = PackagerVerdict::Kind;
        if (item.status == FileStatus::completed)
            failing.noteSuccess(item.inputPath);
        else if (verdict.kind == Kind::exitedWithError || verdict.kind == Kind::wroteNoOutput)
            item.nextTryAt = failing.noteFailure(item.inputPath);
    }

    // A completed file the log did not record: kept, with its claim, for
    // the next pass to record, so that neither this worker nor another
    // encrypts it again meanwhile. Without room in the memory the claim goes,
    // as for a failed file.
    void keepUnrecorded(const FileRecord &record)
    {
        if (m_memory && m_memory->unrecordedFiles.size() >= WatchMemory::kLargestUnrecordedFiles
            && !m_memory->unrecordedFilesFullReported) {
            m_memory->unrecordedFilesFullReported = true;
            writeDiagnostic(QStringLiteral("❌ %1 encrypted files already wait for the processing log to record "
                                           "them; files encrypted now that it does not record are not kept and "
                                           "may be encrypted again")
                                .arg(WatchMemory::kLargestUnrecordedFiles));
        }
        if (!m_memory || m_memory->unrecordedFiles.size() >= WatchMemory::kLargestUnrecordedFiles) {
            m_log.releaseFile(record.filePath);
            return;
        }
        m_memory->unrecordedFiles.insert(record.filePath, record);
        m_log.keepClaim(record.filePath);
        writeDiagnostic(QStringLiteral("❌ Encrypted but not recorded; not encrypted again while watching: ")
                        + record.filePath);
    }

    SubFolderHost &m_host;
    ProcessLogSession &m_log;
    const SubFolderSettings &m_settings;
    const QString &m_licenseId;
    const QString &m_packagerParameter;
    const QString &m_outputFolder;
    QList<FileItem> &m_working;
    WatchMemory *m_memory;
    const QList<QUuid> m_ready;
    QHash<QUuid, qsizetype> m_workingIndex;
    std::map<qsizetype, TemporaryOutput> m_outputs; // by working index, while its packager runs
    qsizetype m_next = 0;
    int m_unrecorded = 0;
};

} // namespace

bool encryptWatchedFile(FileItem &item, ProcessLogSession &log, const SubFolderSettings &settings,
                        const QString &licenseId, const QString &packagerParameter, const QString &outputFolder)
{
    const bool access = beginFolderAccess(outputFolder);
    bool recorded = false;
    if (const std::optional<PackagerRequest> request =
            prepareAutoRun(item, settings, licenseId, packagerParameter, outputFolder)) {
        const TemporaryOutput output(request->outputPath);
        const PackagerRequest run = output.redirected(*request);
        const PackagerVerdict verdict = judgePackagerRun(*settings.packager, run, settings.packager->run(run));
        recorded =
            applyVerdict(item, run, settleRunOutput(output, verdict, [&] { return log.holdsClaim(item.inputPath); }),
                         log, licenseId);
    }
    if (access)
        endFolderAccess(outputFolder);
    return recorded;
}

int encryptSubFolderFiles(SubFolderHost &host, ProcessLogSession &log, const SubFolderSettings &settings,
                          const QString &folderPath, const QString &licenseId, const QString &packagerParameter,
                          const QString &outputFolder, QList<FileItem> &working, WatchMemory *memory)
{
    const QString prefix = folderPath + u'/';
    QList<QUuid> ready;
    for (const FileItem &item : std::as_const(working)) {
        if (item.status == FileStatus::pending && item.inputPath.startsWith(prefix))
            ready.append(item.id);
    }
    // Without a waiting file there is nothing to order or merge back; the
    // pass publishes the unchanged working list right after anyway.
    if (ready.isEmpty())
        return 0;

    const QList<QUuid> screenOrder = host.screenFileIds();
    QHash<QUuid, qsizetype> position;
    position.reserve(screenOrder.size());
    for (qsizetype i = 0; i < screenOrder.size(); ++i)
        position.insert(screenOrder.at(i), i);
    const auto rank = [&](const QUuid &id) { return position.value(id, std::numeric_limits<qsizetype>::max()); };
    std::stable_sort(ready.begin(), ready.end(), [&](const QUuid &a, const QUuid &b) { return rank(a) < rank(b); });

    const bool access = beginFolderAccess(outputFolder);
    PackagerPool pool(settings.packager, settings.jobs);
    SubFolderRun run(host, log, settings, licenseId, packagerParameter, outputFolder, working, memory,
                     std::move(ready));
    run.run(pool);
    if (access)
        endFolderAccess(outputFolder);
    host.mergeIntoScreen(working);
    return run.unrecorded();
}

} // namespace korvane
