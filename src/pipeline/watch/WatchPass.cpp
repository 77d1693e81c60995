#include "WatchPass.h"

#include "Diagnostics.h"
#include "FileStabilityTracker.h"
#include "FolderAccess.h"
#include "FolderProvisioner.h"
#include "ProcessLog.h"
#include "WatchMemory.h"
#include "WatchedFolderScan.h"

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
        m_host.fileFinished(item);
    }
    void mergeIntoScreen(const QList<FileItem> &working) override { m_host.mergeIntoScreen(working); }

private:
    SubFolderHost &m_host;
    PassSummary &m_summary;
};

WatchPass::WatchPass(WatchPassHost &host, ProcessLog &log, FileStabilityTracker &stability, WatchMemory &memory,
                     OptionalUser user, WatchPassSettings settings)
    : m_host(host)
    , m_log(log)
    , m_stability(stability)
    , m_memory(memory)
    , m_user(std::move(user))
    , m_settings(std::move(settings))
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

    const bool access = beginFolderAccess(watchFolder);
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
        const QList<FolderEntry> folders = scan.productFolders(listing);
        for (const FolderEntry &folder : folders)
            scan.scanFolder(folder);
        m_host.publish(working);

        CountingHost counting(m_host, summary);
        const SubFolderSettings settings{watchFolder, m_user, m_settings.jobs};
        for (const FolderEntry &entry : folders) {
            const std::optional<FolderLicense> license =
                provisionFolder(*session, entry.path, entry.name, m_user, m_host.currentRight(), &m_memory);
            if (!license)
                continue;
            summary.unrecorded += encryptSubFolderFiles(counting, *session, settings, entry.path, license->licenseId,
                                                        license->packagerParameter, outputFolder, working, &m_memory);
            m_host.publish(working);
        }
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
