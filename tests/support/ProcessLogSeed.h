#pragma once

#include "ProcessLog.h"

#include <QList>
#include <QString>

namespace korvane::testing {

// One encrypted file's row as another copy of the tool wrote it.
struct SeededFile
{
    QString fileName;
    QString filePath;
    QString profileId;
    QString licenseProfile;
    // Local time, "YYYY-MM-DD HH:MM:SS" as the SQLite log stores it; empty:
    // the moment of seeding.
    QString processTime;
};

// A processing log as other runs of the tool left it: the tables made by the
// engine's own prepare(), then the watched sub-folders' rows (license_name
// is the folder name, as provisioning writes it) and the files' rows. Rows
// go in all at once (one transaction in SQLite, one COPY per table in
// PostgreSQL), so that a log of a few hundred thousand rows takes seconds.
class ProcessLogSeed
{
public:
    ProcessLogSeed &folder(const FolderRecord &record);
    ProcessLogSeed &file(const SeededFile &record);
    ProcessLogSeed &folders(QList<FolderRecord> records);
    ProcessLogSeed &files(QList<SeededFile> records);

    // Writes the seed into the log at `address` (a SQLite path or a
    // PostgreSQL URI, as openProcessLog() takes it; never empty). prepare()
    // writes its table lines as ever. False, with the reason in `problem`,
    // when the log could not be made or a row not written.
    bool writeTo(const QString &address, QString *problem = nullptr) const;

private:
    bool writeToSqlite(const QString &path, QString *problem) const;
    bool writeToPostgres(const QString &uri, QString *problem) const;

    QList<FolderRecord> m_folders;
    QList<SeededFile> m_files;
};

// The file's row with the values another copy of the tool would leave
// (file name "x", no licence profile name, recorded 2000-01-01 00:00:00).
bool recordFile(const QString &address, const QString &filePath, const QString &profileId = QStringLiteral("1"));

} // namespace korvane::testing
