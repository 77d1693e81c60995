#pragma once

#include "FolderLicense.h"

#include <QString>

#include <memory>
#include <optional>

namespace korvane {

class SqliteConnection;

// The processing log database: which licence profile was made for each
// watched sub-folder, and which files were encrypted. The file is the only
// state; other copies of the tool may share it, so its format never changes.
//
// Every operation opens the file, runs its statement and closes it again,
// except inside a pass scope (PassConnection), where one connection serves
// all operations of one watch pass. The answers are the same either way.
// One store object is used by one thread at a time.
class ProcessLogStore
{
public:
    static QString defaultDatabasePath(); // <home>/FileProcessLogDB.db

    explicit ProcessLogStore(QString databasePath);
    ~ProcessLogStore();
    ProcessLogStore(const ProcessLogStore &) = delete;
    ProcessLogStore &operator=(const ProcessLogStore &) = delete;

    const QString &databasePath() const { return m_databasePath; }

    void prepareDatabase();
    bool isFolderMapped(const QString &folderPath);
    void insertFolderMapping(const QString &folderName, const QString &folderPath, const QString &licenseId,
                             const QString &productId, const QString &encryptedProfileId);
    std::optional<FolderLicense> folderMapping(const QString &folderPath);
    bool isFileProcessed(const QString &filePath);
    QString folderNameForLicense(const QString &licenseId);
    void insertFileRecord(const QString &fileName, const QString &filePath, const QString &profileId,
                          const QString &licenseProfileName);

    // Holds one connection for the store's operations while it lives. When
    // the file cannot be opened at the start, each operation tries on its
    // own as usual.
    class PassConnection
    {
    public:
        explicit PassConnection(ProcessLogStore &store);
        ~PassConnection();
        PassConnection(const PassConnection &) = delete;
        PassConnection &operator=(const PassConnection &) = delete;

    private:
        ProcessLogStore &m_store;
    };

private:
    class Connection;

    const QString m_databasePath;
    std::unique_ptr<SqliteConnection> m_passConnection;
};

} // namespace korvane
