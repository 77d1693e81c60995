#pragma once

#include "FolderLicense.h"
#include "ProcessLog.h"

#include <QHash>
#include <QSet>
#include <QString>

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
    // Folders whose profile is being made, by path: what was done so far,
    // so that a later pass goes on with the same profile (the only record
    // of it with a log that is not shared).
    QHash<QString, FolderProvisioning> provisioning;
    // Files encrypted whose record the log did not take: never again while
    // watching goes on.
    QSet<QString> unrecordedFiles;
    // The log could not be used, and that was said; cleared once it works.
    bool logProblemReported = false;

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
