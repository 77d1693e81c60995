/*
 * Keeps two SQLite tables, one mapping watched folders to their licence and profile IDs and one
 * recording processed files. Each method takes a Connection, prepares one statement, binds its
 * values and steps it once. While a PassConnection lives and its database opened, those methods
 * share its connection; otherwise each call opens and closes its own. Nothing but
 * prepareDatabase() creates the tables, so it has to run before the others can find anything in a
 * new file.
 */
#include "ProcessLogStore.h"

#include "Diagnostics.h"
#include "SqliteConnection.h"

#include <QDir>

#include <sqlite3.h>

#include <utility>

namespace korvane {

namespace {

// No constraint makes folder_path unique here, unlike file_path in the table below, so the lookups
// settle for one row with LIMIT 1.
const char kCreateFolderLicenseMap[] = "CREATE TABLE IF NOT EXISTS Folder_License_Map ("
                                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                       "folder_name TEXT, "
                                       "folder_path TEXT, "
                                       "license_id TEXT, "
                                       "license_name TEXT, "
                                       "product_id TEXT, "
                                       "encrypted_profile_id TEXT"
                                       ");";

// The UNIQUE path allows one row per file: a second insert for the same path fails and leaves the
// first row as it was.
const char kCreateFileProcessDetails[] = "CREATE TABLE IF NOT EXISTS File_Process_Details ("
                                         "file_id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                         "file_name TEXT NOT NULL, "
                                         "file_path TEXT NOT NULL UNIQUE, "
                                         "profile_id TEXT NOT NULL, "
                                         "license_profile TEXT NOT NULL, "
                                         "process_time TEXT NOT NULL"
                                         ");";

const char kIsFolderMapped[] = "SELECT 1 FROM Folder_License_Map WHERE folder_path = ? LIMIT 1";

const char kInsertFolderMapping[] = "INSERT INTO Folder_License_Map (folder_name, folder_path, license_id, "
                                    "license_name, product_id, encrypted_profile_id) VALUES (?, ?, ?, ?, ?, ?)";

const char kFolderMapping[] = "SELECT license_id, encrypted_profile_id\n"
                              "FROM Folder_License_Map\n"
                              "WHERE folder_path = ?\n"
                              "LIMIT 1";

// COUNT(*) yields a row even when nothing matches, so the caller must read the number; for the
// folder query above, the mere presence of a row is the answer.
const char kIsFileProcessed[] = "SELECT COUNT(*) FROM File_Process_Details WHERE file_path = ?;";

const char kFolderNameForLicense[] = "SELECT folder_name FROM Folder_License_Map WHERE license_id = ? LIMIT 1";

// SQLite fills in process_time itself, as local time in the form YYYY-MM-DD HH:MM:SS.
const char kInsertFileRecord[] = "INSERT INTO File_Process_Details (file_name, file_path, profile_id, "
                                 "license_profile, process_time)\n"
                                 "VALUES (?, ?, ?, ?, datetime('now', 'localtime'));";

const QString kUnableToOpen = QStringLiteral("❌ Unable to open database");

} // namespace

// The pass connection when one is held, else a connection of its own that
// closes when this goes out of scope.
class ProcessLogStore::Connection
{
public:
    // Borrows the store's pass connection if there is one, so a Connection must not outlive the
    // PassConnection it was made under.
    explicit Connection(ProcessLogStore &store)
    {
        if (store.m_passConnection) {
            m_db = store.m_passConnection.get();
        } else {
            m_own.emplace(store.m_databasePath);
            m_db = &*m_own;
        }
    }
    bool isOpen() const { return m_db->isOpen(); }
    SqliteConnection *operator->() { return m_db; }

private:
    // Filled only when no pass connection was held. m_db then points into this very object, so a
    // Connection has to stay where it was built and not be copied or moved.
    std::optional<SqliteConnection> m_own;
    SqliteConnection *m_db = nullptr;
};

// Builds the same path as defaultProcessLogPath(); a change to one has to be made in the other for
// both to name the same file.
QString ProcessLogStore::defaultDatabasePath()
{
    return QDir::homePath() + QStringLiteral("/FileProcessLogDB.db");
}

ProcessLogStore::ProcessLogStore(QString databasePath)
    : m_databasePath(std::move(databasePath))
{
}

ProcessLogStore::~ProcessLogStore() = default;

// If the database does not open, the store is left without a pass connection and each call tries
// one of its own. Use one PassConnection at a time per store: a second would replace the first's
// connection, and whichever ended first would clear it for both.
ProcessLogStore::PassConnection::PassConnection(ProcessLogStore &store)
    : m_store(store)
{
    auto connection = std::make_unique<SqliteConnection>(store.m_databasePath);
    if (!connection->isOpen())
        return;
    // Only the pass connection turns this on; those opened for a single call keep the default.
    connection->setKeepPrepared(true);
    store.m_passConnection = std::move(connection);
}

// Reaches back into the store, which must therefore outlive this object. Later calls go back to a
// connection each.
ProcessLogStore::PassConnection::~PassConnection()
{
    m_store.m_passConnection.reset();
}

void ProcessLogStore::prepareDatabase()
{
    Connection db(*this);
    if (!db.isOpen()) {
        writeDiagnostic(kUnableToOpen);
        return;
    }
    // The two tables are created independently: a failure here is reported and the second is still
    // tried.
    writeDiagnostic(db->execute(kCreateFolderLicenseMap)
                        ? QStringLiteral("✅ Folder license mapping table is ready")
                        : QStringLiteral("❌ Failed to create folder license mapping table"));
    writeDiagnostic(db->execute(kCreateFileProcessDetails)
                        ? QStringLiteral("✅ File processing record table is ready")
                        : QStringLiteral("❌ Failed to create file processing record table"));
}

// False means either that no row exists or that the log could not answer; the caller cannot tell
// which.
bool ProcessLogStore::isFolderMapped(const QString &folderPath)
{
    // Declared before the statement, here and in the methods below, because locals are destroyed
    // in reverse order: the statement goes first, then the connection it was prepared on.
    Connection db(*this);
    if (!db.isOpen())
        return false;
    SqliteStatement statement = db->statement(kIsFolderMapped);
    if (!statement.isValid())
        return false;
    statement.bindText(1, folderPath);
    return statement.step() == SQLITE_ROW;
}

void ProcessLogStore::insertFolderMapping(const QString &folderName, const QString &folderPath,
                                          const QString &licenseId, const QString &productId,
                                          const QString &encryptedProfileId)
{
    Connection db(*this);
    if (!db.isOpen()) {
        writeDiagnostic(kUnableToOpen);
        return;
    }
    SqliteStatement statement = db->statement(kInsertFolderMapping);
    if (!statement.isValid()) {
        writeDiagnostic(QStringLiteral("❌ Preprocessing failed"));
        return;
    }
    statement.bindText(1, folderName);
    statement.bindText(2, folderPath);
    statement.bindText(3, licenseId);
    // The folder name is bound twice, as folder_name and again as license_name, so both columns
    // hold the same text.
    statement.bindText(4, folderName);
    statement.bindText(5, productId);
    statement.bindText(6, encryptedProfileId);
    // An INSERT returns no rows, so success is SQLITE_DONE and not SQLITE_ROW.
    writeDiagnostic(statement.step() == SQLITE_DONE ? QStringLiteral("✅ Insert record successfully")
                                                    : QStringLiteral("❌ Failed to insert record"));
}

std::optional<FolderLicense> ProcessLogStore::folderMapping(const QString &folderPath)
{
    Connection db(*this);
    if (!db.isOpen())
        return std::nullopt;
    SqliteStatement statement = db->statement(kFolderMapping);
    if (!statement.isValid())
        return std::nullopt;
    statement.bindText(1, folderPath);
    if (statement.step() != SQLITE_ROW)
        return std::nullopt;
    // Result columns count from 0, while bound parameters count from 1. The order follows the
    // SELECT: licence ID, then profile ID.
    FolderLicense mapping{statement.columnText(0), statement.columnText(1)};
    // A row without a licence ID counts as no mapping, so isFolderMapped() can be true for a
    // folder while this returns nothing.
    if (mapping.licenseId.isEmpty())
        return std::nullopt;
    return mapping;
}

bool ProcessLogStore::isFileProcessed(const QString &filePath)
{
    Connection db(*this);
    if (!db.isOpen())
        return false;
    SqliteStatement statement = db->statement(kIsFileProcessed);
    if (!statement.isValid())
        return false;
    statement.bindText(1, filePath);
    return statement.step() == SQLITE_ROW && statement.columnInt64(0) > 0;
}

// An empty result covers an unknown licence, a stored empty name and a log that could not answer.
QString ProcessLogStore::folderNameForLicense(const QString &licenseId)
{
    Connection db(*this);
    if (!db.isOpen())
        return QString();
    SqliteStatement statement = db->statement(kFolderNameForLicense);
    if (!statement.isValid())
        return QString();
    statement.bindText(1, licenseId);
    if (statement.step() != SQLITE_ROW)
        return QString();
    return statement.columnText(0);
}

void ProcessLogStore::insertFileRecord(const QString &fileName, const QString &filePath, const QString &profileId,
                                       const QString &licenseProfileName)
{
    Connection db(*this);
    if (!db.isOpen())
        return;
    SqliteStatement statement = db->statement(kInsertFileRecord);
    if (!statement.isValid())
        return;
    statement.bindText(1, fileName);
    statement.bindText(2, filePath);
    statement.bindText(3, profileId);
    statement.bindText(4, licenseProfileName);
    // Recording the same path twice ends in the failure branch, through the UNIQUE constraint.
    if (statement.step() == SQLITE_DONE) {
        writeDiagnostic(QStringLiteral("✅ File processing record added successfully: ") + fileName);
        return;
    }
    // The error text is asked of the connection that ran the insert, while it is still open.
    writeDiagnostic(QStringLiteral("❌ Failed to add file processing record: ") + fileName
                    + QStringLiteral(", Error: ") + db->errorMessage());
}

} // namespace korvane
