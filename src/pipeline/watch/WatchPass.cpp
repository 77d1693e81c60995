#include "WatchPass.h"

#include "Diagnostics.h"
#include "FileStabilityTracker.h"
#include "FolderAccess.h"
#include "FolderEvents.h"
#include "FolderProvisioner.h"
#include "ProcessLog.h"
#include "RowLimit.h"
#include "WatchMemory.h"
#include "WatchedFolderScan.h"

#include <QFile>

namespace korvane {

// Counts the outcomes on their way to the state.
class WatchPass::CountingHost : public SubFolderHost
{
public:
    CountingHost(SubFolderHost &host, PassSummary &summary)
        : m_host(host)
        , m_summary(summary)
    {
    }
    bool shouldStopEncryption() const override { return m_host.shouldStopEncryption(); }
    QList<QUuid> screenFileIds() override { return m_host.screenFileIds(); }
    void fileStarted(const QUuid &id) override { m_host.fileStarted(id); }
    void fileFinished(const FileItem &item) override
    {
        if (item.status == FileStatus::completed)
            ++m_summary.encrypted;
        else if (item.status == FileStatus::failed)
            ++m_summary.failed;
        if (item.status == FileStatus::failed && item.nextTryAt)
            m_summary.addBackingOff(*item.nextTryAt);
        m_host.fileFinished(item);
    }
    void mergeIntoScreen(const QList<FileItem> &working) override { m_host.mergeIntoScreen(working); }

private:
    SubFolderHost &m_host;
    PassSummary &m_summary;
};

WatchPass::WatchPass(WatchPassHost &host, ProcessLog &log, FileStabilityTracker &stability, WatchMemory &memory,
                     OptionalUser user, WatchPassSettings settings, PassScope scope, FolderEvents *events)
    : m_host(host)
    , m_log(log)
    , m_stability(stability)
    , m_memory(memory)
    , m_user(std::move(user))
    , m_settings(std::move(settings))
    , m_scope(std::move(scope))
    , m_events(events)
{
}

PassSummary WatchPass::run()
{
    PassSummary summary;
    m_stability.setWindow(m_settings.stabilityWindow);
    if (!m_settings.watchDirectory || !m_settings.outputDirectory)
        return summary;
    const QString &watchFolder = *m_settings.watchDirectory;
    const QString &outputFolder = *m_settings.outputDirectory;
    // Nothing named by events and nothing waiting: an idle watcher over a
    // large tree costs no listing, no query and no copy of the list.
    if (m_scope.isIdle()) {
        summary.listed = summary.logUsable = summary.idle = true;
        return summary;
    }
    // A packager that cannot be run would fail every file, and provisioning
    // would make profiles for nothing: the pass leaves it all for later,
    // the folder not even listed.
    if (!packagerCanRun())
        return summary;

    const bool access = beginFolderAccess(watchFolder);
    // Watched before it is listed: a product folder made in between gives an event.
    if (m_events && m_scope.whole)
        m_events->watchFolder(QFile::encodeName(watchFolder), QString());
    std::optional<QList<FileItem>> screen = m_host.screenFiles();
    const FolderListing listing = screen ? listFolder(watchFolder) : FolderListing{};
    if (screen && !listing.ok) {
        writeDiagnostic(QStringLiteral("Scanning directory failed: ") + listing.errorDescription);
        summary.listingProblem = listing.errorDescription;
    }
    summary.listed = screen && listing.ok;

    // Without the log nothing can be told new from done: the pass leaves
    // everything for the next one, which tries again.
    QString problem;
    const std::unique_ptr<ProcessLogSession> session = summary.listed ? m_log.openSession(&problem) : nullptr;
    if (summary.listed && !session)
        reportLogProblem(problem);
    if (session) {
        summary.logUsable = true;
        const qsizetype unrecordedFoldersBefore = m_memory.unrecordedFolders.size();
        // Before new work: the files a pass encrypted while the log could
        // not take their records.
        summary.unrecorded += recordKeptFiles(*session);
        QList<FileItem> &working = *screen;
        WatchedFolderScan scan(*session, m_stability, m_memory, working);
        scan.enterWatchedFolder(watchFolder);
        // In every look: folders new since the last one are watched as they are met.
        if (m_events)
            scan.watchFoldersWith(m_events);
        QList<FolderEntry> folders = scan.productFolders(listing);
        folders.removeIf([this](const FolderEntry &folder) { return !m_scope.includes(folder.path); });
        for (const FolderEntry &folder : folders)
            scan.scanFolder(folder);
        for (const QDateTime &nextTry : scan.heldBack())
            summary.addBackingOff(nextTry);

        m_waiting = scan.waitingFolders();
        publish(working, *session, summary);

        CountingHost counting(m_host, summary);
        const SubFolderSettings settings{watchFolder, m_user, m_settings.jobs};
        for (const FolderEntry &entry : folders) {
            const std::optional<FolderLicense> license =
                provisionFolder(*session, entry.path, entry.name, m_user, m_host.currentRight(), &m_memory);
            if (!license) {
                m_waiting.insert(entry.path);
                continue;
            }
            summary.unrecorded += encryptSubFolderFiles(counting, *session, settings, entry.path, license->licenseId,
                                                        license->packagerParameter, outputFolder, working, &m_memory);
            publish(working, *session, summary);
        }
        noteUnfinishedFolders(watchFolder, working);
        summary.unrecorded += int(m_memory.unrecordedFolders.size() - unrecordedFoldersBefore);
        // A log that failed part-way left work for later: said as loudly as
        // one that could not be opened, never passed over in silence.
        // The log counts as usable again once a whole pass went through.
        if (const QString failure = session->failure(); !failure.isEmpty()) {
            summary.logBroke = true;
            reportLogProblem(failure);
        } else if (m_memory.logProblemReported) {
            m_memory.logProblemReported = false;
            m_host.reportLogProblem(std::nullopt);
        }
    }
    if (access)
        endFolderAccess(watchFolder);
    return summary;
}

void WatchPass::noteUnfinishedFolders(const QString &watchFolder, const QList<FileItem> &working)
{
    // Failed files, and files another watcher holds claimed or a stop left,
    // are tried again by the looks to come, as always.
    const QString below = watchFolder + u'/';
    for (const FileItem &item : working) {
        if (item.status == FileStatus::completed || !item.inputPath.startsWith(below))
            continue;
        // Folders out of this look's scope keep the time they wait for.
        const QString product = below + item.inputPath.mid(below.size()).section(u'/', 0, 0);
        if (m_scope.includes(product))
            m_waiting.insert(product);
    }
}

bool WatchPass::packagerCanRun()
{
    const std::optional<PackagerProblem> problem = defaultPackager()->programProblem();
    if (!problem) {
        if (m_memory.packagerProblemReported)
            writeDiagnostic(QStringLiteral("✅ The packager can be run again"));
        m_memory.packagerProblemReported.reset();
        return true;
    }
    const QString line = packagerProblemLine(*problem);
    if (m_memory.packagerProblemReported != line)
        writeDiagnostic(QStringLiteral("❌ ") + line);
    m_memory.packagerProblemReported = line;
    return false;
}

void WatchPass::reportLogProblem(const QString &problem)
{
    if (!m_memory.logProblemReported) {
        writeDiagnostic(QStringLiteral("❌ The processing log cannot be used (") + m_log.location()
                        + QStringLiteral("): ") + problem
                        + QStringLiteral("; nothing is provisioned or encrypted until it can"));
        m_memory.logProblemReported = true;
    }
    m_host.reportLogProblem(problem);
}

void WatchPass::publish(QList<FileItem> &working, ProcessLogSession &session, PassSummary &summary)
{
    // Only a row the log holds may go: the scan tells such a file done by
    // the log alone, so that it is never encrypted twice. A file kept in
    // memory waits for its record; the log is asked last, for the few rows
    // that go.
    summary.leftOut += leaveOutOldestCompletedRows(working, m_settings.rowLimit, [&](const FileItem &row) {
        return !m_memory.unrecordedFiles.contains(row.inputPath) && session.isFileRecorded(row.inputPath);
    });
    m_host.publish(working);
}

int WatchPass::recordKeptFiles(ProcessLogSession &session)
{
    if (m_memory.unrecordedFiles.isEmpty())
        return 0;
    int recorded = 0;
    bool refused = false;
    for (auto kept = m_memory.unrecordedFiles.begin(); kept != m_memory.unrecordedFiles.end();) {
        FileRecord &record = kept.value();
        if (!refused) {
            // The name may not have been to be had when the log failed.
            if (record.licenseProfileName.isEmpty())
                record.licenseProfileName = session.folderNameForLicense(record.profileId);
            // A record that another worker wrote meanwhile counts: the file
            // is in the log once.
            if (session.isFileRecorded(record.filePath) || session.recordFile(record)
                || session.isFileRecorded(record.filePath)) {
                session.releaseFile(record.filePath);
                kept = m_memory.unrecordedFiles.erase(kept);
                ++recorded;
                continue;
            }
            // The log fails again: the rest wait for another pass too,
            // rather than each meeting the same failure.
            refused = true;
        }
        session.keepClaim(record.filePath);
        ++kept;
    }
    if (recorded > 0)
        writeDiagnostic(QStringLiteral("✅ Recorded %1 file(s) encrypted while the processing log could not take them")
                            .arg(recorded));
    if (m_memory.unrecordedFiles.size() < WatchMemory::kLargestUnrecordedFiles)
        m_memory.unrecordedFilesFullReported = false;
    return int(m_memory.unrecordedFiles.size());
}

} // namespace korvane
