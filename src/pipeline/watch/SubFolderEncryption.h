#pragma once

#include "FileItem.h"
#include "FileNaming.h"
#include "Packager.h"
#include "User.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

namespace korvane {

class ProcessLogSession;
struct WatchMemory;

// What a run needs from the automatic-mode state it works for. Called on the
// pass's thread; the state hands every change of its list to the interface
// thread.
class SubFolderHost
{
public:
    virtual ~SubFolderHost() = default;
    virtual bool shouldStopEncryption() const = 0;
    // The ids of the screen's list in list order (waits for the interface thread).
    virtual QList<QUuid> screenFileIds() = 0;
    // Queued without waiting: the file's encryption begins / has ended.
    virtual void fileStarted(const QUuid &id) = 0;
    virtual void fileFinished(const FileItem &item) = 0;
    // Waits until the interface thread has merged the working list's outcomes
    // into the screen's list.
    virtual void mergeIntoScreen(const QList<FileItem> &working) = 0;
    // The claims on the running files could not be renewed (for the metrics).
    virtual void claimRenewalFailed() {}
};

// Values of the automatic-mode state a run reads.
struct SubFolderSettings
{
    std::optional<QString> watchDirectory;
    OptionalUser user;
    int jobs = 1; // files encrypted at once
    std::shared_ptr<const Packager> packager = defaultPackager();
};

// Encrypts one item into the automatic layout and records a success. The
// copy takes its name only while the session holds the file's claim.
// Returns whether the file is in the log afterwards.
bool encryptWatchedFile(FileItem &item, ProcessLogSession &log, const SubFolderSettings &settings,
                        const QString &licenseId, const QString &packagerParameter, const QString &outputFolder);

// Encrypts the pending items of the working list that lie inside
// `folderPath`, starting them in the screen's order, up to `settings.jobs`
// at once, until done or a stop is requested (looked at before each file;
// the files running then finish). A file that another copy of the
// tool recorded since the scan is left alone. With `memory`, a completed file
// whose record the log did not take is kept there, with its claim, for the
// next pass to record. Returns how many completed files the log did not
// record.
int encryptSubFolderFiles(SubFolderHost &host, ProcessLogSession &log, const SubFolderSettings &settings,
                          const QString &folderPath, const QString &licenseId, const QString &packagerParameter,
                          const QString &outputFolder, QList<FileItem> &working, WatchMemory *memory = nullptr);

} // namespace korvane
