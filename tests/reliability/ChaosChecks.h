#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace korvane::testing {

// One run of the stand-in packager, from its run record
// (KORVANE_STANDIN_RUN_RECORD): monotonic nanoseconds, the process and the
// watcher that started it.
struct StandinRun
{
    QString input;
    QString output;
    qint64 pid = 0;
    qint64 watcherPid = 0;
    qint64 startNs = 0;
    std::optional<qint64> endNs; // none: the run has not ended (or died unrecorded)
    int status = -1;

    bool inFlightAt(qint64 ns) const { return startNs < ns && (!endNs || *endNs > ns); }
    bool overlaps(const StandinRun &other) const
    {
        return startNs < other.endNs.value_or(INT64_MAX) && other.startNs < endNs.value_or(INT64_MAX);
    }
};

// Every run in the record, in the order started; an end is matched to its
// process's start.
QList<StandinRun> readStandinRuns(const QString &recordFile);

// A watcher killed or stopped by the chaos run, and what it was working on
// then: the files it had claimed, as the log stores them.
struct WatcherFault
{
    enum class Kind { killed, stopped };
    Kind kind = Kind::killed;
    qint64 watcherPid = 0;
    qint64 atNs = 0;     // CLOCK_MONOTONIC of the signal
    qint64 atRealNs = 0; // CLOCK_REALTIME of the signal
    qint64 untilNs = 0;  // continued (stopped), else atNs
    QSet<QString> claimed;
};

struct ChaosFile
{
    int folder = 0;
    QString relative; // below the watched folder
    QByteArray content;
};

// What the chaos run leaves to be checked.
struct ChaosEvidence
{
    QString watched;
    QString output;
    QList<ChaosFile> files;
    QStringList folderNames;
    QList<StandinRun> runs;
    // AddLicenseProfile requests by profile name.
    QHash<QString, int> profileRequests;
    // file_process_details: the stored path and the record's time (epoch s).
    QList<QPair<QString, double>> records;
    // folder_license_map: licence ids by folder name.
    QHash<QString, QStringList> licensesOfFolder;
    QList<WatcherFault> faults;
    int backendsTerminated = 0;
    int terminations = 0;
    int restarts = 0;
    qint64 longestRestartMs = 0;
    QStringList watcherProblems; // ended by themselves, or not when asked
    QStringList timeline;        // the faults made, when (monotonic s)
    bool allRecordedInTime = false;
};

// The exactly-once checks over the evidence: each failure names the check,
// its counts and the first offending files.
class ChaosChecks
{
public:
    explicit ChaosChecks(const ChaosEvidence &evidence);

    const QStringList &failures() const { return m_failures; }
    // The counts, one line each.
    QStringList summary() const;

    // A stored path below the watched folder, also when it is stored as
    // "<library id>:<path below the root>".
    static QString relativeOf(const QString &stored, const QString &watched);

private:
    void checkProfiles();
    void checkRecords();
    void checkOverlaps();
    void checkReruns();
    void checkOutputs();
    void fail(const QString &check, const QStringList &offending, const QString &counts);
    bool excusedLeftover(const QString &path) const;

    const ChaosEvidence &m_evidence;
    QHash<QString, QList<const StandinRun *>> m_runsOf; // by relative input path
    QHash<QString, QList<double>> m_recordTimes;        // by relative path
    QStringList m_failures;
    int m_reruns = 0;
    int m_excusedReruns = 0;
    QHash<QString, int> m_rerunReasons;
    int m_profilesMade = 0;
    int m_recordRows = 0;
    int m_decrypted = 0;
    int m_leftoversExcused = 0;
};

} // namespace korvane::testing
