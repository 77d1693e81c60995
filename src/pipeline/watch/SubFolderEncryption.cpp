#include "SubFolderEncryption.h"

#include "Diagnostics.h"
#include "FolderAccess.h"
#include "FolderCreation.h"
#include "PackagerPool.h"
#include "PackagerRunner.h"
#include "PathText.h"
#include "ProcessLog.h"
#include "WatchMemory.h"

#include <QHash>

#include <algorithm>
#include <limits>

namespace korvane {

namespace {

// Returns whether the file is in the log afterwards.
bool applyOutcome(FileItem &item, const PackagerRequest &request, const PackagerOutcome &outcome,
                  ProcessLogSession &log, const QString &licenseId)
{
    using Kind = PackagerVerdict::Kind;
    const PackagerVerdict verdict = judgePackagerRun(request, outcome);
    switch (verdict.kind) {
    case Kind::executableNotFound:
        item.status = FileStatus::failed;
        item.errorMessage = QStringLiteral("Unable to find mp4encrypt executable");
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
        item.errorMessage = kMissingOutputMessage;
        writeDiagnostic(QStringLiteral("Encryption failed: ") + kMissingOutputMessage + QStringLiteral(": ")
                        + request.outputPath);
        return false;
    case Kind::completed:
        break;
    }
    item.status = FileStatus::completed;
    const QString licenseProfileName = log.folderNameForLicense(licenseId);
    if (log.isFileRecorded(item.inputPath))
        return true;
    return log.recordFile({item.name, item.inputPath, licenseId, licenseProfileName});
}

// The request for one file, after making its output folder; nothing (and the
// item failed) when the folder cannot be made.
std::optional<PackagerRequest> prepareAutoRun(FileItem &item, const SubFolderSettings &settings, const QString &licenseId,
                                              const QString &packagerParameter, const QString &outputFolder)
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
    return PackagerRequest{packagerDomain(settings.user), packagerParameter, item.inputPath, location.outputPath,
                           false};
}

// The next run to end; meanwhile the claims on the running files are
// renewed, so that no other worker takes a file whose packager still runs.
PackagerPool::Finished waitRenewingClaims(PackagerPool &pool, ProcessLogSession &log)
{
    const std::optional<std::chrono::milliseconds> renewal = log.claimRenewalInterval();
    if (!renewal)
        return pool.waitNext();
    PackagerPool::Finished finished;
    for (;;) {
        if (pool.waitNextFor(*renewal, finished))
            return finished;
        if (!log.renewClaims())
            writeDiagnostic(QStringLiteral("❌ Renewing the claims on the files being encrypted failed"));
    }
}

} // namespace

bool encryptWatchedFile(FileItem &item, ProcessLogSession &log, const SubFolderSettings &settings, const QString &licenseId,
                     const QString &packagerParameter, const QString &outputFolder)
{
    const bool access = beginFolderAccess(outputFolder);
    bool recorded = false;
    if (const std::optional<PackagerRequest> request =
            prepareAutoRun(item, settings, licenseId, packagerParameter, outputFolder))
        recorded = applyOutcome(item, *request, PackagerRunner::runPackager(*request), log, licenseId);
    if (access)
        endFolderAccess(outputFolder);
    return recorded;
}

void encryptSubFolderFiles(SubFolderHost &host, ProcessLogSession &log, const SubFolderSettings &settings,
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
        return;

    const QList<QUuid> screenOrder = host.screenFileIds();
    QHash<QUuid, qsizetype> position;
    position.reserve(screenOrder.size());
    for (qsizetype i = 0; i < screenOrder.size(); ++i)
        position.insert(screenOrder.at(i), i);
    const auto rank = [&](const QUuid &id) { return position.value(id, std::numeric_limits<qsizetype>::max()); };
    std::stable_sort(ready.begin(), ready.end(), [&](const QUuid &a, const QUuid &b) { return rank(a) < rank(b); });

    QHash<QUuid, qsizetype> workingIndex;
    workingIndex.reserve(working.size());
    for (qsizetype i = 0; i < working.size(); ++i)
        workingIndex.insert(working.at(i).id, i);

    const bool access = beginFolderAccess(outputFolder);
    PackagerPool pool(settings.jobs);
    QHash<quint64, qsizetype> started; // working index by ticket
    bool startMore = true;
    qsizetype next = 0;
    for (;;) {
        while (startMore && pool.hasRoom() && next < ready.size()) {
            if (host.shouldStopEncryption()) {
                startMore = false;
                break;
            }
            const QUuid id = ready.at(next++);
            const qsizetype index = workingIndex.value(id, -1);
            if (index < 0)
                continue;
            FileItem item = working.at(index);
            if (item.status == FileStatus::completed || (memory && memory->unrecordedFiles.contains(item.inputPath)))
                continue;
            // Recorded since the scan, or being encrypted by another worker
            // that shares the log: left alone, and looked at next pass.
            if (log.claimFile(item.inputPath) != FileClaim::granted)
                continue;
            item.status = FileStatus::processing;
            working[index] = item;
            host.fileStarted(id);
            const std::optional<PackagerRequest> request =
                prepareAutoRun(item, settings, licenseId, packagerParameter, outputFolder);
            working[index] = item;
            if (!request) {
                log.releaseFile(item.inputPath);
                host.fileFinished(item);
                continue;
            }
            started.insert(*pool.submit(*request), index);
        }
        if (pool.outstanding() == 0)
            break;
        const PackagerPool::Finished finished = waitRenewingClaims(pool, log);
        const qsizetype index = started.take(finished.ticket);
        FileItem item = working.at(index);
        const bool recorded = applyOutcome(item, finished.request, finished.outcome, log, licenseId);
        if (!recorded)
            log.releaseFile(item.inputPath);
        if (item.status == FileStatus::completed && !recorded && memory) {
            memory->unrecordedFiles.insert(item.inputPath);
            writeDiagnostic(QStringLiteral("❌ Encrypted but not recorded; not encrypted again while watching: ")
                            + item.inputPath);
        }
        working[index] = item;
        host.fileFinished(item);
    }
    if (access)
        endFolderAccess(outputFolder);
    host.mergeIntoScreen(working);
}

} // namespace korvane
