#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The SQL of the PostgreSQL log, in one place: every value is a bound
// parameter, never spliced into the text.
namespace korvane::pgsql {

// Makes the schema once per database: several workers starting together
// take turns on this lock, so that no two create the same table.
inline constexpr char kLockSchema[] = "SELECT pg_advisory_xact_lock(1263619937, 0)";
inline constexpr char kCreateSchemaTable[] = "CREATE TABLE IF NOT EXISTS korvane_schema (version integer NOT NULL)";
inline constexpr char kReadSchemaVersion[] = "SELECT max(version) FROM korvane_schema";
inline constexpr char kCreateFolderLicenseMap[] = "CREATE TABLE IF NOT EXISTS folder_license_map ("
                                                  "id bigserial PRIMARY KEY, "
                                                  "folder_name text, "
                                                  "folder_path text UNIQUE, "
                                                  "license_id text, "
                                                  "license_name text, "
                                                  "product_id text, "
                                                  "encrypted_profile_id text)";
// Paths compare byte by byte ("C"), so that the range of the paths below a
// folder is the same in every database, whatever its locale.
inline constexpr char kCreateFileProcessDetails[] = "CREATE TABLE IF NOT EXISTS file_process_details ("
                                                    "file_id bigserial PRIMARY KEY, "
                                                    "file_name text NOT NULL, "
                                                    "file_path text COLLATE \"C\" NOT NULL UNIQUE, "
                                                    "profile_id text NOT NULL, "
                                                    "license_profile text NOT NULL, "
                                                    "process_time timestamptz NOT NULL DEFAULT now())";
inline constexpr char kCreateFileClaims[] = "CREATE TABLE IF NOT EXISTS korvane_file_claims ("
                                            "file_path text COLLATE \"C\" PRIMARY KEY, "
                                            "worker text NOT NULL, "
                                            "lease_until timestamptz NOT NULL)";
// Version 2, provisioning: a sub-folder whose licence profile is being made,
// from just before the profile is asked for until its mapping is written,
// so that a worker that goes on with it (or takes over from one that died)
// makes no second profile.
inline constexpr char kCreateFolderProvisioning[] = "CREATE TABLE IF NOT EXISTS korvane_folder_provisioning ("
                                                    "folder_path text COLLATE \"C\" PRIMARY KEY, "
                                                    "folder_name text NOT NULL, "
                                                    "product_id text NOT NULL, "
                                                    "worker text NOT NULL, "
                                                    "started timestamptz NOT NULL DEFAULT now(), "
                                                    "license_id text, "
                                                    "packager_parameter text, "
                                                    "attempts integer NOT NULL DEFAULT 0, "
                                                    "next_attempt timestamptz)";
// Version 3, failing files: how often a file failed since it last changed
// (size, modification time in nanoseconds, inode), and when any watcher may
// try it again, so that a damaged file is not run at every other look.
inline constexpr char kCreateFailedFiles[] = "CREATE TABLE IF NOT EXISTS korvane_failed_files ("
                                             "file_path text COLLATE \"C\" PRIMARY KEY, "
                                             "file_size bigint NOT NULL, "
                                             "modified_ns bigint NOT NULL, "
                                             "inode bigint NOT NULL, "
                                             "failures integer NOT NULL, "
                                             "next_try timestamptz, "
                                             "failed timestamptz NOT NULL DEFAULT now())";
// Version 3, manual batches: each file a manual batch ran, with where its
// copy went and how it ended, in a table of its own beside the watched
// files' records.
inline constexpr char kCreateManualBatchFiles[] = "CREATE TABLE IF NOT EXISTS korvane_manual_batch_files ("
                                                  "id bigserial PRIMARY KEY, "
                                                  "file_path text NOT NULL, "
                                                  "output_path text NOT NULL, "
                                                  "profile_id text NOT NULL, "
                                                  "license_profile text NOT NULL, "
                                                  "outcome text NOT NULL, "
                                                  "reason text NOT NULL, "
                                                  "host text NOT NULL, "
                                                  "process_time timestamptz NOT NULL DEFAULT now())";
inline constexpr char kInsertManualBatchFile[] =
    "INSERT INTO korvane_manual_batch_files (file_path, output_path, profile_id, license_profile, outcome, reason, "
    "host) VALUES ($1, $2, $3, $4, $5, $6, $7)";
inline constexpr char kManualHistory[] = "SELECT file_path, output_path, profile_id, license_profile, outcome, reason, "
                                         "floor(extract(epoch FROM process_time))::bigint "
                                         "FROM korvane_manual_batch_files "
                                         "ORDER BY process_time DESC, id DESC";
inline constexpr char kRecordSchemaVersion[] = "INSERT INTO korvane_schema (version) VALUES ($1)";

inline constexpr char kLookUpFolder[] = "SELECT license_id, encrypted_profile_id FROM folder_license_map "
                                        "WHERE folder_path = $1 LIMIT 1";
// The mapping appears exactly when the folder's provisioning goes: one
// statement, so one step.
inline constexpr char kRecordFolderEndingProvisioning[] =
    "WITH ended AS (DELETE FROM korvane_folder_provisioning WHERE folder_path = $2) "
    "INSERT INTO folder_license_map (folder_name, folder_path, license_id, "
    "license_name, product_id, encrypted_profile_id) "
    "VALUES ($1, $2, $3, $1, $4, $5)";
// Times as milliseconds since the epoch; an empty licence ID or parameter
// reads as none.
inline constexpr char kLookUpProvisioning[] =
    "SELECT folder_name, product_id, coalesce(license_id, ''), coalesce(packager_parameter, ''), attempts, "
    "floor(extract(epoch FROM next_attempt) * 1000)::bigint "
    "FROM korvane_folder_provisioning WHERE folder_path = $1";
inline constexpr char kStoreProvisioning[] =
    "INSERT INTO korvane_folder_provisioning (folder_path, folder_name, product_id, worker, license_id, "
    "packager_parameter, attempts, next_attempt) "
    "VALUES ($1, $2, $3, $4, nullif($5, ''), nullif($6, ''), $7::integer, "
    "to_timestamp($8::bigint / 1000.0)) "
    "ON CONFLICT (folder_path) DO UPDATE SET folder_name = EXCLUDED.folder_name, "
    "product_id = EXCLUDED.product_id, worker = EXCLUDED.worker, license_id = EXCLUDED.license_id, "
    "packager_parameter = EXCLUDED.packager_parameter, attempts = EXCLUDED.attempts, "
    "next_attempt = EXCLUDED.next_attempt";
// ["<folder>/", "<folder>0") in byte order, which the UNIQUE index serves.
inline constexpr char kRecordedFilesBelow[] =
    "SELECT file_path FROM file_process_details WHERE file_path >= $1 AND file_path < $2";
inline constexpr char kIsFileRecorded[] = "SELECT 1 FROM file_process_details WHERE file_path = $1";
inline constexpr char kFolderNameForLicense[] =
    "SELECT folder_name FROM folder_license_map WHERE license_id = $1 LIMIT 1";
// The record and the end of the claim in one statement, so one step.
inline constexpr char kRecordFile[] =
    "WITH dropped AS (DELETE FROM korvane_file_claims WHERE file_path = $2 AND worker = $5) "
    "INSERT INTO file_process_details (file_name, file_path, profile_id, license_profile) "
    "VALUES ($1, $2, $3, $4)";

// Held by a transaction of its own on a connection of its own, so that a
// transaction pooler keeps it on one server connection; ended by the end of
// that transaction, or with the connection when its worker dies.
inline constexpr char kHoldFolder[] = "SELECT pg_advisory_xact_lock(1263619938, hashtext($1))";
// New, or taken over once its lease has run out (or already this worker's).
inline constexpr char kClaimFile[] = "INSERT INTO korvane_file_claims (file_path, worker, lease_until) "
                                     "VALUES ($1, $2, now() + $3::bigint * interval '1 millisecond') "
                                     "ON CONFLICT (file_path) DO UPDATE "
                                     "SET worker = EXCLUDED.worker, lease_until = EXCLUDED.lease_until, "
                                     "taken = CASE WHEN korvane_file_claims.worker = EXCLUDED.worker "
                                     "THEN korvane_file_claims.taken ELSE now() END "
                                     "WHERE korvane_file_claims.lease_until < now() "
                                     "OR korvane_file_claims.worker = EXCLUDED.worker "
                                     "RETURNING 1";
inline constexpr char kReleaseFile[] = "DELETE FROM korvane_file_claims WHERE file_path = $1 AND worker = $2";
inline constexpr char kRenewClaims[] =
    "UPDATE korvane_file_claims "
    "SET lease_until = now() + $2::bigint * interval '1 millisecond' WHERE worker = $1 "
    "RETURNING file_path";
inline constexpr char kHoldsClaim[] = "SELECT 1 FROM korvane_file_claims WHERE file_path = $1 AND worker = $2";
inline constexpr char kReleaseAllClaims[] = "DELETE FROM korvane_file_claims WHERE worker = $1";
// The same, sparing the claims on the paths of $2 (a text array).
inline constexpr char kReleaseClaimsExcept[] =
    "DELETE FROM korvane_file_claims WHERE worker = $1 AND NOT (file_path = ANY ($2::text[]))";

// Newest first; a NULL parameter turns its filter off.
inline constexpr char kHistory[] = "SELECT file_path, file_name, license_profile, profile_id, "
                                   "floor(extract(epoch FROM process_time))::bigint "
                                   "FROM file_process_details "
                                   "WHERE ($1::text IS NULL OR license_profile = $1) "
                                   "AND ($2::timestamptz IS NULL OR process_time >= $2::timestamptz) "
                                   "ORDER BY process_time DESC, file_id DESC";
inline constexpr char kForgetFile[] = "DELETE FROM file_process_details WHERE file_path = $1";

// Failing files; times as milliseconds since the epoch, none for "at the
// next look".
inline constexpr char kLookUpFailure[] = "SELECT file_size, modified_ns, inode, failures, "
                                         "floor(extract(epoch FROM next_try) * 1000)::bigint "
                                         "FROM korvane_failed_files WHERE file_path = $1";
inline constexpr char kStoreFailure[] =
    "INSERT INTO korvane_failed_files (file_path, file_size, modified_ns, inode, failures, next_try) "
    "VALUES ($1, $2::bigint, $3::bigint, $4::bigint, $5::integer, to_timestamp($6::bigint / 1000.0)) "
    "ON CONFLICT (file_path) DO UPDATE SET file_size = EXCLUDED.file_size, modified_ns = EXCLUDED.modified_ns, "
    "inode = EXCLUDED.inode, failures = EXCLUDED.failures, next_try = EXCLUDED.next_try, failed = now()";
inline constexpr char kClearFailure[] = "DELETE FROM korvane_failed_files WHERE file_path = $1";
inline constexpr char kFailedFiles[] = "SELECT file_path, file_size, modified_ns, inode, failures, "
                                       "floor(extract(epoch FROM next_try) * 1000)::bigint "
                                       "FROM korvane_failed_files ORDER BY next_try NULLS FIRST, file_path";

// The registry of watchers and the library keys. A watcher is live while
// its `live_until`, moved on at every look, lies ahead.
inline constexpr char kCreateWatchers[] = "CREATE TABLE IF NOT EXISTS korvane_watchers ("
                                          "worker text PRIMARY KEY, "
                                          "host text NOT NULL, "
                                          "process_id bigint NOT NULL, "
                                          "watched_folder text NOT NULL, "
                                          "output_folder text NOT NULL, "
                                          "library_id text NOT NULL, "
                                          "library_path text NOT NULL, "
                                          "started timestamptz NOT NULL DEFAULT now(), "
                                          "last_look timestamptz NOT NULL DEFAULT now(), "
                                          "live_until timestamptz NOT NULL)";
// Watchers starting together take turns, so that of two overlapping ones
// the second sees the first.
inline constexpr char kLockWatchers[] = "SELECT pg_advisory_xact_lock(1263619937, 1)";
inline constexpr char kLiveWatchers[] = "SELECT worker, host, process_id, watched_folder, output_folder, library_id, "
                                        "library_path, floor(extract(epoch FROM started))::bigint, "
                                        "floor(extract(epoch FROM last_look))::bigint "
                                        "FROM korvane_watchers WHERE live_until > now() ORDER BY started, worker";
// A stopped watcher's row stays for the fleet view; its root is no longer
// watched here.
inline constexpr char kWatchersOfHost[] = "SELECT watched_folder, library_id, library_path FROM korvane_watchers "
                                          "WHERE host = $1 AND state <> 'stopped'";
inline constexpr char kRegisterWatcher[] =
    "INSERT INTO korvane_watchers (worker, host, process_id, watched_folder, output_folder, library_id, "
    "library_path, live_until, state, look_interval_ms, encrypted_total, failed_total, encrypted_hour, "
    "failed_hour, in_flight, last_failure_file, last_failure_reason) "
    "VALUES ($1, $2, $3::bigint, $4, $5, $6, $7, now() + $8::bigint * interval '1 millisecond', $9, "
    "$10::bigint, $11::bigint, $12::bigint, $13::bigint, $14::bigint, $15, $16, $17) "
    "ON CONFLICT (worker) DO UPDATE SET host = EXCLUDED.host, process_id = EXCLUDED.process_id, "
    "watched_folder = EXCLUDED.watched_folder, output_folder = EXCLUDED.output_folder, "
    "library_id = EXCLUDED.library_id, library_path = EXCLUDED.library_path, "
    "last_look = now(), live_until = EXCLUDED.live_until, state = EXCLUDED.state, "
    "look_interval_ms = EXCLUDED.look_interval_ms, encrypted_total = EXCLUDED.encrypted_total, "
    "failed_total = EXCLUDED.failed_total, encrypted_hour = EXCLUDED.encrypted_hour, "
    "failed_hour = EXCLUDED.failed_hour, in_flight = EXCLUDED.in_flight, "
    "last_failure_file = EXCLUDED.last_failure_file, last_failure_reason = EXCLUDED.last_failure_reason";
// A watcher that ends keeps its row, marked stopped and no longer live.
// The other rows of a folder on a host, for a watcher taking it up there
// (which replaces those of earlier watchers that are no more).
inline constexpr char kWatchersOfFolderHere[] =
    "SELECT worker, process_id, (state = 'stopped' OR last_look < now() - 3 * look_interval_ms * interval "
    "'1 millisecond') FROM korvane_watchers WHERE host = $1 AND watched_folder = $2 AND worker <> $3";
inline constexpr char kRemoveWatcher[] = "DELETE FROM korvane_watchers WHERE worker = $1";
inline constexpr char kUnregisterWatcher[] = "UPDATE korvane_watchers SET state = 'stopped', in_flight = '[]', "
                                             "last_look = now(), live_until = now() WHERE worker = $1";
// A version-1 database holds absolute paths: the rows at and below a
// watched folder ($1) take its key ($2) instead, but for those whose key
// another machine has recorded already.
inline constexpr char kKeyFolderPaths[] =
    "UPDATE folder_license_map AS f SET folder_path = $2::text || substr(f.folder_path, length($1::text) + 1) "
    "WHERE (f.folder_path = $1::text OR left(f.folder_path, length($1::text) + 1) = $1::text || '/') "
    "AND NOT EXISTS (SELECT 1 FROM folder_license_map k "
    "WHERE k.folder_path = $2::text || substr(f.folder_path, length($1::text) + 1))";
inline constexpr char kKeyFilePaths[] =
    "UPDATE file_process_details AS f SET file_path = $2::text || substr(f.file_path, length($1::text) + 1) "
    "WHERE (f.file_path = $1::text OR left(f.file_path, length($1::text) + 1) = $1::text || '/') "
    "AND NOT EXISTS (SELECT 1 FROM file_process_details k "
    "WHERE k.file_path = $2::text || substr(f.file_path, length($1::text) + 1))";

// Version 3, the fleet view: each watcher's row tells what it does at
// every look (its state, counts, files in flight and last failure), and a
// claim when it was taken.
inline constexpr char kAddWatcherReport[] = "ALTER TABLE korvane_watchers "
                                            "ADD COLUMN IF NOT EXISTS state text NOT NULL DEFAULT 'watching', "
                                            "ADD COLUMN IF NOT EXISTS look_interval_ms bigint NOT NULL DEFAULT 5000, "
                                            "ADD COLUMN IF NOT EXISTS encrypted_total bigint NOT NULL DEFAULT 0, "
                                            "ADD COLUMN IF NOT EXISTS failed_total bigint NOT NULL DEFAULT 0, "
                                            "ADD COLUMN IF NOT EXISTS encrypted_hour bigint NOT NULL DEFAULT 0, "
                                            "ADD COLUMN IF NOT EXISTS failed_hour bigint NOT NULL DEFAULT 0, "
                                            "ADD COLUMN IF NOT EXISTS in_flight text NOT NULL DEFAULT '[]', "
                                            "ADD COLUMN IF NOT EXISTS last_failure_file text NOT NULL DEFAULT '', "
                                            "ADD COLUMN IF NOT EXISTS last_failure_reason text NOT NULL DEFAULT ''";
inline constexpr char kAddClaimTaken[] =
    "ALTER TABLE korvane_file_claims ADD COLUMN IF NOT EXISTS taken timestamptz NOT NULL DEFAULT now()";
// Every registered watcher; a row not stopped whose last look is older
// than three looks reads as gone (the server's clock decides).
inline constexpr char kRegisteredWatchers[] =
    "SELECT host, process_id, watched_folder, output_folder, floor(extract(epoch FROM started))::bigint, "
    "floor(extract(epoch FROM last_look))::bigint, look_interval_ms, state, encrypted_total, failed_total, "
    "encrypted_hour, failed_hour, in_flight, last_failure_file, last_failure_reason, "
    "(state <> 'stopped' AND last_look < now() - 3 * look_interval_ms * interval '1 millisecond') "
    "FROM korvane_watchers ORDER BY host, started, worker";
inline constexpr char kLogTotals[] =
    "SELECT (SELECT count(*) FROM folder_license_map), (SELECT count(*) FROM file_process_details), "
    "(SELECT count(*) FROM korvane_file_claims WHERE lease_until > now()), "
    "(SELECT coalesce(floor(extract(epoch FROM now() - min(taken)))::bigint, -1) FROM korvane_file_claims "
    "WHERE lease_until > now()), "
    "(SELECT count(*) FROM korvane_folder_provisioning), floor(extract(epoch FROM now()))::bigint";

// A bound text parameter; never SQL NULL, even for the empty text.
inline QByteArray text(const QString &value)
{
    const QByteArray bytes = value.toUtf8();
    return bytes.isNull() ? QByteArray("") : bytes;
}

inline QByteArray number(qint64 value)
{
    return QByteArray::number(value);
}

// A bound text array: every element quoted, with its quotes and backslashes
// escaped, so that no character of a value reads as array syntax.
inline QByteArray textArray(const QStringList &values)
{
    QByteArray array("{");
    for (const QString &value : values) {
        if (array.size() > 1)
            array += ',';
        array += '"';
        for (const char c : text(value)) {
            if (c == '"' || c == '\\')
                array += '\\';
            array += c;
        }
        array += '"';
    }
    array += '}';
    return array;
}

} // namespace korvane::pgsql
