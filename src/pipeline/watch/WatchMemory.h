#pragma once

#include "FolderLicense.h"
#include "ProcessLog.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <optional>

namespace korvane {

// What automatic mode remembers from one pass to the next while watching
// goes on, beyond the processing log: what the log could not take, and what
// was said once. Only the running pass touches it; it starts over when
// watching starts again.
struct WatchMemory
{
    // Links seen leading outside the watched folder, reported once each.
    QSet<QString> reportedOutsideLinks;
    // Folders provisioned on the service whose mapping the log did not take:
    // their IDs. The mapping is written again before anything else of the
    // folder is done.
    QHash<QString, FolderLicense> unrecordedFolders;
    // Files encrypted whose record the log did not take, by path: recorded
    // at the start of the next pass that can, and never encrypted again
    // meanwhile; their claims stay with this worker while they wait.
    QHash<QString, FileRecord> unrecordedFiles;
    // The most unrecordedFiles holds; the ones beyond it are not kept, and
    // may be encrypted again.
    static constexpr qsizetype kLargestUnrecordedFiles = 10000;
    // That the memory was full, said once until there is room again.
    bool unrecordedFilesFullReported = false;
    // Failures of files whose record the log did not take, by path: they
    // count over what the log says, so that a log that fails cannot make a
    // damaged file run at every other look. Never more than the most below.
    QHash<QString, FileFailure> failedFiles;
    static constexpr qsizetype kLargestFailedFiles = 10000;
    // Folders whose profile is being made, by path: what was done so far,
    // so that a later pass goes on with the same profile (the only record
    // of it with a log that is not shared).
    QHash<QString, FolderProvisioning> provisioning;
    // The log could not be used, and that was said; cleared once it works.
    bool logProblemReported = false;
    // For the metrics: folders whose mapping was written, licence profiles made.
    quint64 foldersProvisioned = 0;
    quint64 profilesCreated = 0;

    // Why the packager could not be run, as last said: said again only when
    // it changes; cleared (and said so) once the packager can run again.
    std::optional<QString> packagerProblemReported;

    // Forgets everything when `watchRound` is not the round it remembers.
    void startRound(quint64 watchRound)
    {
        if (watchRound == m_round)
            return;
        *this = WatchMemory();
        m_round = watchRound;
    }

private:
    quint64 m_round = 0;
};

} // namespace korvane
