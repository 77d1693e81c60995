#pragma once

#include "FolderLicense.h"

#include <QDate>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

namespace korvane {

class ProcessLogSession;

// A watched sub-folder's row, as provisioning writes it.
struct FolderRecord
{
    QString folderName;
    QString folderPath;
    QString licenseId;
    QString productId;
    QString encryptedProfileId;
};

// An encrypted file's row.
struct FileRecord
{
    QString fileName;
    QString filePath;
    QString profileId;
    QString licenseProfileName;
};

// One encrypted file's row as the history shows it.
struct HistoryRecord
{
    QString filePath;
    QString fileName;
    QString folderName; // the licence profile's (watched sub-folder's) name
    QString licenseProfileId;
    QString time; // local time, "YYYY-MM-DD HH:MM:SS" as the log stores it
};

// Which rows the history holds: all, or those of one folder name (exact),
// or those recorded on or after a day; both together narrow further.
struct HistoryQuery
{
    std::optional<QString> folder;
    std::optional<QDate> since;
};

// The history, newest first; when the log could not answer, no records and
// the reason in `problem`.
struct History
{
    bool readable = false;
    QString problem;
    QList<HistoryRecord> records;
};

// What forgetting one file's record came to.
enum class ForgetResult { removed, noRecord, logUnusable };

// What the log says about one watched sub-folder.
struct FolderLookup
{
    bool readable = false; // false: the log could not answer
    bool mapped = false;   // a row exists for the folder
    // The row's IDs; absent when the row cannot be read or has no licence ID.
    std::optional<FolderLicense> license;
};

// The processing log: which licence profile was made for each watched
// sub-folder and which files were encrypted. Other copies of the tool may
// share it. Used from the interface thread; sessions belong to one pass.
class ProcessLog
{
public:
    virtual ~ProcessLog() = default;

    // Where the log is, as the user is shown it (never with a password).
    virtual QString location() const = 0;
    // Creates what is missing, with a diagnostic line for each table.
    virtual void prepare() = 0;
    // A session for one pass, on the pass's thread; null, with the reason in
    // `problem`, when the log cannot be opened or its tables cannot be read.
    virtual std::unique_ptr<ProcessLogSession> openSession(QString *problem = nullptr) = 0;
    // The encrypted files' rows (interface thread or the command line).
    virtual History history(const HistoryQuery &query) = 0;
    // Removes the record of exactly this path, so that watching encrypts the
    // file again; `problem` says why when the log is unusable.
    virtual ForgetResult forget(const QString &filePath, QString *problem = nullptr) = 0;
};

// The log as one watch pass uses it, from the pass's thread only.
class ProcessLogSession
{
public:
    virtual ~ProcessLogSession() = default;

    virtual FolderLookup lookUpFolder(const QString &folderPath) = 0;
    virtual bool recordFolder(const FolderRecord &record) = 0;
    // The recorded file paths below `folderPath`; absent when the log could
    // not answer.
    virtual std::optional<QSet<QString>> recordedFilesBelow(const QString &folderPath) = 0;
    // Whether the file is in the log now (false when the log cannot answer):
    // asked just before a file is encrypted, since another copy of the tool
    // may have recorded it after the scan.
    virtual bool isFileRecorded(const QString &filePath) = 0;
    // The folder name stored with a licence ID (empty when there is none).
    virtual QString folderNameForLicense(const QString &licenseId) = 0;
    // False when the row could not be written (one for the path is there).
    virtual bool recordFile(const FileRecord &record) = 0;
};

// The one place that decides which log the tool uses: the SQLite file
// <home>/FileProcessLogDB.db, or the SQLite file at `path`.
std::shared_ptr<ProcessLog> defaultProcessLog();
std::shared_ptr<ProcessLog> sqliteProcessLogAt(const QString &path);
QString defaultProcessLogPath();

} // namespace korvane
