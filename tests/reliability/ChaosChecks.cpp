/*
 * Turns what a chaos run left behind into failure texts and counts. A parser reads the packager's
 * run record into a list of runs, matching ends to starts by process id. The checks' constructor
 * then does the rest: it groups runs and log records by path below the watched folder and puts the
 * evidence through the checks, which share those two indexes and collect their findings as texts.
 * Paths reach the checks in more than one form, so they are brought to one relative form before
 * they are compared. The summary only prints counters that the checks have already filled.
 */
#include "ChaosChecks.h"

#include "FileNaming.h"
#include "LicenceServiceDouble.h"
#include "tst_manual_support.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace korvane::testing {

namespace {

// How many offending files a failure names.
constexpr int kNamed = 5;
// A record made within this much before a fault still counts as work the
// watcher was doing then (the statement's time is taken when it starts).
constexpr double kRecordMarginSeconds = 1.0;

QString kindName(WatcherFault::Kind kind)
{
    return kind == WatcherFault::Kind::killed ? QStringLiteral("killed") : QStringLiteral("stopped");
}

// Nanoseconds as seconds with three decimals: 1234567890 becomes "1.235".
QString nsText(qint64 ns)
{
    return QString::number(double(ns) / 1e9, 'f', 3);
}

} // namespace

// Reads the record in one pass, line by line. A start appends a run, and a later end with the same
// pid fills in its time and status. A start whose end never comes stays in the list with no endNs,
// which the checks treat as still running.
QList<StandinRun> readStandinRuns(const QString &recordFile)
{
    QList<StandinRun> runs;
    QHash<qint64, qsizetype> open; // pid -> index of its run without an end
    for (const QByteArray &line : readFile(recordFile).split('\n')) {
        // Splitting keeps empty fields, so a whole line gives exactly eight. The empty piece after
        // the last newline and lines with another field count are skipped.
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 8)
            continue;
        const qint64 pid = fields.at(3).toLongLong();
        if (fields.at(0) == "start") {
            StandinRun run;
            run.startNs = fields.at(1).toLongLong();
            run.pid = pid;
            run.watcherPid = fields.at(4).toLongLong();
            // The paths are hex in the record, so a space or newline in a file name cannot upset
            // the splitting into lines and fields.
            run.input = QString::fromUtf8(QByteArray::fromHex(fields.at(6)));
            run.output = QString::fromUtf8(QByteArray::fromHex(fields.at(7)));
            // The size before the append is the new run's index. An index stays good while the
            // list grows, where a pointer might not. If a pid is used again before its end was
            // seen, the newer run takes its place here and the older one stays without an end.
            open.insert(pid, runs.size());
            runs << run;
        } else if (fields.at(0) == "end" && open.contains(pid)) {
            // Taking the index out closes the run, so a second end for the same pid is ignored
            // until that pid starts again.
            StandinRun &run = runs[open.take(pid)];
            run.endNs = fields.at(1).toLongLong();
            run.status = fields.at(5).toInt();
        }
    }
    return runs;
}

// Gives runs, records and claims one common key. With "/w" watched, "/w/12_A/a.mp4" and
// "7:/12_A/a.mp4" both become "12_A/a.mp4". The slash is part of the prefix test, so "/w2/a.mp4"
// is not taken for a file below "/w", and watched must come without a trailing slash. An absolute
// path from elsewhere is returned whole and so matches no watched file.
QString ChaosChecks::relativeOf(const QString &stored, const QString &watched)
{
    if (stored.startsWith(watched + u'/'))
        return stored.mid(watched.size() + 1);
    if (!stored.startsWith(u'/')) {
        const qsizetype colon = stored.indexOf(u':');
        if (colon >= 0) {
            QString below = stored.mid(colon + 1);
            while (below.startsWith(u'/'))
                below.remove(0, 1);
            return below;
        }
    }
    return stored;
}

// The evidence is kept by reference and the run index points into its list of runs, so it must
// outlive this object and stay unchanged. Both indexes have to be complete before the first check,
// as the re-run check needs runs and record times together.
ChaosChecks::ChaosChecks(const ChaosEvidence &evidence)
    : m_evidence(evidence)
{
    for (const StandinRun &run : evidence.runs)
        m_runsOf[relativeOf(run.input, evidence.watched)] << &run;
    for (const auto &[stored, time] : evidence.records)
        m_recordTimes[relativeOf(stored, evidence.watched)] << time;
    // Counts rows, not paths: a file recorded twice adds two.
    m_recordRows = int(evidence.records.size());

    if (!evidence.allRecordedInTime)
        fail(QStringLiteral("not every file was recorded within the bound"), {}, {});
    for (const QString &problem : evidence.watcherProblems)
        fail(QStringLiteral("a watcher misbehaved"), {problem}, {});
    checkProfiles();
    checkRecords();
    checkOverlaps();
    checkReruns();
    checkOutputs();
}

// Builds one line per failed check. With seven offending entries it names the first five and ends
// in "; ... 2 more". Most callers sort first, because hash order can differ between runs and would
// change which five are named.
void ChaosChecks::fail(const QString &check, const QStringList &offending, const QString &counts)
{
    QString text = check;
    if (!counts.isEmpty())
        text += QStringLiteral(" (%1)").arg(counts);
    if (!offending.isEmpty()) {
        text += QStringLiteral(": ") + offending.mid(0, kNamed).join(QStringLiteral("; "));
        if (offending.size() > kNamed)
            text += QStringLiteral("; ... %1 more").arg(offending.size() - kNamed);
    }
    m_failures << text;
}

// One AddLicenseProfile per sub-folder, and none for anything else.
void ChaosChecks::checkProfiles()
{
    // Goes through the requests for unknown names and wrong counts, then through the folders for
    // those with no request, which the first loop cannot see. The total includes requests for
    // unknown names.
    QStringList offending;
    for (auto it = m_evidence.profileRequests.cbegin(); it != m_evidence.profileRequests.cend(); ++it) {
        m_profilesMade += it.value();
        if (!m_evidence.folderNames.contains(it.key()))
            offending << QStringLiteral("'%1' asked for %2 times, no such sub-folder").arg(it.key()).arg(it.value());
        else if (it.value() != 1)
            offending << QStringLiteral("'%1' asked for %2 times").arg(it.key()).arg(it.value());
    }
    for (const QString &folder : m_evidence.folderNames) {
        if (!m_evidence.profileRequests.contains(folder))
            offending << QStringLiteral("'%1' never asked for").arg(folder);
    }
    offending.sort();
    if (!offending.isEmpty())
        fail(QStringLiteral("licence profiles made other than once per sub-folder"), offending,
             QStringLiteral("%1 AddLicenseProfile requests for %2 sub-folders")
                 .arg(m_profilesMade)
                 .arg(m_evidence.folderNames.size()));
}

// One record per file, and none for anything else.
void ChaosChecks::checkRecords()
{
    QSet<QString> expected;
    QStringList offending;
    for (const ChaosFile &file : m_evidence.files) {
        expected << file.relative;
        // A path with no record gives an empty list, so a missing file is reported as recorded 0
        // times.
        const qsizetype count = m_recordTimes.value(file.relative).size();
        if (count != 1)
            offending << QStringLiteral("%1 recorded %2 times").arg(file.relative).arg(count);
    }
    for (auto it = m_recordTimes.cbegin(); it != m_recordTimes.cend(); ++it) {
        if (!expected.contains(it.key()))
            offending << QStringLiteral("%1 recorded, not a watched file").arg(it.key());
    }
    offending.sort();
    // The row total is compared as well, since it can differ with no path at fault: a file listed
    // twice in the evidence but recorded once gives one row for two files.
    if (!offending.isEmpty() || m_recordRows != m_evidence.files.size())
        fail(QStringLiteral("files recorded other than once"), offending,
             QStringLiteral("%1 rows for %2 files").arg(m_recordRows).arg(m_evidence.files.size()));
}

// No two packager runs of one input at the same time.
void ChaosChecks::checkOverlaps()
{
    QStringList offending;
    int pairs = 0;
    for (auto it = m_runsOf.cbegin(); it != m_runsOf.cend(); ++it) {
        const QList<const StandinRun *> &runs = it.value();
        for (qsizetype i = 0; i < runs.size(); ++i) {
            // Starting at i + 1 takes each pair once, so three runs that all overlap count as
            // three pairs.
            for (qsizetype j = i + 1; j < runs.size(); ++j) {
                // A run without an end counts as lasting forever and so overlaps any later run of
                // the same input. Two runs where one starts at the very nanosecond the other ends
                // do not overlap.
                if (!runs.at(i)->overlaps(*runs.at(j)))
                    continue;
                ++pairs;
                offending << QStringLiteral("%1: run %2 (watcher %3, %4-%5 s) and run %6 (watcher %7, from %8 s)")
                                 .arg(it.key())
                                 .arg(runs.at(i)->pid)
                                 .arg(runs.at(i)->watcherPid)
                                 .arg(nsText(runs.at(i)->startNs),
                                      runs.at(i)->endNs ? nsText(*runs.at(i)->endNs) : QStringLiteral("?"))
                                 .arg(runs.at(j)->pid)
                                 .arg(runs.at(j)->watcherPid)
                                 .arg(nsText(runs.at(j)->startNs));
            }
        }
    }
    offending.sort();
    if (!offending.isEmpty())
        fail(QStringLiteral("packager runs of one input overlapped"), offending,
             QStringLiteral("%1 overlapping pairs").arg(pairs));
    // Looked for separately, because an input with a single run has no pair above to show that the
    // run never ended.
    QStringList unended;
    for (const StandinRun &run : m_evidence.runs) {
        if (!run.endNs)
            unended << QStringLiteral("%1 (run %2)").arg(relativeOf(run.input, m_evidence.watched)).arg(run.pid);
    }
    if (!unended.isEmpty())
        fail(QStringLiteral("packager runs that never ended"), unended, QStringLiteral("%1 runs").arg(unended.size()));
}

// A file runs again only when the watcher working on it (a run of it in
// flight, ended but not recorded yet, or merely claimed) was killed or
// stopped: once more for each such fault.
void ChaosChecks::checkReruns()
{
    // For each input with several runs, counts the faults that hit a watcher while it was working
    // on that input, and sets them against the extra runs. Each fault excuses at most one, however
    // many runs or claims tie it to the file.
    QStringList offending;
    for (auto it = m_runsOf.cbegin(); it != m_runsOf.cend(); ++it) {
        const QString &relative = it.key();
        const QList<const StandinRun *> &runs = it.value();
        if (runs.size() < 2)
            continue;
        const QList<double> recorded = m_recordTimes.value(relative);
        // With no record the time is set beyond any real one, so the file counts as not yet
        // recorded at every fault.
        const double recordedAt = recorded.isEmpty() ? 1e300 : *std::min_element(recorded.begin(), recorded.end());
        QStringList reasons;
        for (const WatcherFault &fault : m_evidence.faults) {
            bool working = false;
            // A claim is enough by itself, even if the watcher had not started a run of the file.
            // Claims are in the log's stored form and need converting first.
            for (const QString &claimed : fault.claimed)
                working = working || relativeOf(claimed, m_evidence.watched) == relative;
            for (const StandinRun *run : runs) {
                // Only runs this watcher started before the fault can tie it to the file. Run
                // times are compared with the fault's monotonic time, record times with its real
                // time; the two clocks must not be mixed.
                if (run->watcherPid != fault.watcherPid || run->startNs >= fault.atNs)
                    continue;
                // For a fault at 100.0 s real time, a first record at 99.4 s still counts as work
                // in hand, while one at 98.5 s was finished before it.
                working = working || run->inFlightAt(fault.atNs)
                          || recordedAt > double(fault.atRealNs) / 1e9 - kRecordMarginSeconds;
            }
            if (working)
                reasons << kindName(fault.kind);
        }
        const int reruns = int(runs.size()) - 1;
        m_reruns += reruns;
        // Four runs are three re-runs; with two matching faults, two are excused and the file is
        // reported. With five faults only three are used, so the excused count never exceeds the
        // re-runs and the reasons match it.
        const int excused = std::min<int>(reruns, int(reasons.size()));
        m_excusedReruns += excused;
        for (int i = 0; i < excused; ++i)
            ++m_rerunReasons[QStringLiteral("its watcher was ") + reasons.at(i)];
        if (reruns > excused) {
            QStringList watchers;
            for (const StandinRun *run : runs)
                watchers << QStringLiteral("%1@%2s").arg(run->watcherPid).arg(nsText(run->startNs));
            offending << QStringLiteral("%1 ran %2 times (by watcher@start %3), %4 excused")
                             .arg(relative)
                             .arg(runs.size())
                             .arg(watchers.join(u' '))
                             .arg(excused);
        }
    }
    offending.sort();
    if (!offending.isEmpty())
        fail(QStringLiteral("files run again without a kill or stop of the watcher working on them"), offending,
             QStringLiteral("%1 files").arg(offending.size()));
}

// What an orphaned run of a killed watcher left behind: nobody was left to
// move its output into place or remove it.
bool ChaosChecks::excusedLeftover(const QString &path) const
{
    // A run that ended before the kill is excused too, since its output may not have been moved
    // yet. Stopped watchers excuse nothing here.
    for (const WatcherFault &fault : m_evidence.faults) {
        if (fault.kind != WatcherFault::Kind::killed)
            continue;
        for (const StandinRun &run : m_evidence.runs) {
            if (run.watcherPid == fault.watcherPid && run.startNs < fault.atNs
                && (path == run.output || path.startsWith(run.output + QStringLiteral(".partial-"))))
                return true;
        }
    }
    return false;
}

// Every copy where the layout puts it, turned back into its input; nothing
// half-written or stray left in the output tree.
void ChaosChecks::checkOutputs()
{
    // Matches hidden names with eight lower-case hex digits before the extension, such as
    // ".a.0f3c9b12.mp4"; without the leading dot the name does not match.
    static const QRegularExpression temporary(QStringLiteral("^\\..+\\.[0-9a-f]{8}\\.[^.]+$"));
    QHash<QString, const ChaosFile *> expected;
    QStringList unmapped, wrong;
    for (const ChaosFile &file : m_evidence.files) {
        // A file whose folder has no licence gets no expected path, so a copy of it found in the
        // output is also reported as stray.
        const QStringList licenses = m_evidence.licensesOfFolder.value(m_evidence.folderNames.at(file.folder));
        if (licenses.isEmpty()) {
            unmapped << file.relative;
            continue;
        }
        const QString path = autoOutputPath(m_evidence.watched + u'/' + file.relative, m_evidence.watched,
                                            m_evidence.output, licenses.first())
                                 .outputPath;
        expected.insert(path, &file);
    }
    QStringList leftovers, stray;
    // Hidden has to be asked for, as the temporary names looked for begin with a dot and would
    // otherwise not be listed.
    QDirIterator it(m_evidence.output, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = it.fileName();
        const QString shown = path.mid(m_evidence.output.size() + 1);
        if (name == QStringLiteral(".korvane-library"))
            continue;
        // Tested before the expected paths, and the only place leftovers can be excused: a file
        // with an ordinary name in the wrong place is stray even if a watcher was killed.
        if (temporary.match(name).hasMatch() || name.contains(QStringLiteral(".partial-"))) {
            if (excusedLeftover(path))
                ++m_leftoversExcused;
            else
                leftovers << shown;
        } else if (!expected.contains(path)) {
            stray << shown;
        }
    }
    for (auto e = expected.cbegin(); e != expected.cend(); ++e) {
        // Only files with at least one licence were put in expected, so first() has an entry to
        // return, the same one the path was worked out with.
        const QString licenseId =
            m_evidence.licensesOfFolder.value(m_evidence.folderNames.at(e.value()->folder)).first();
        if (!QFileInfo(e.key()).isFile()) {
            wrong << QStringLiteral("%1: no copy at %2").arg(e.value()->relative, e.key());
            continue;
        }
        // The whole content is compared, so a copy cut short or made from another file counts as
        // wrong, not only one that fails to decrypt.
        if (decryptWithStandin(LicenceServiceDouble::encryptedParamFor(licenseId), e.key())
            != std::optional<QByteArray>(e.value()->content))
            wrong << QStringLiteral("%1: the copy does not turn back into it").arg(e.value()->relative);
        else
            ++m_decrypted;
    }
    unmapped.sort();
    leftovers.sort();
    stray.sort();
    wrong.sort();
    if (!unmapped.isEmpty())
        fail(QStringLiteral("files of sub-folders without a licence mapping"), unmapped,
             QStringLiteral("%1 files").arg(unmapped.size()));
    if (!wrong.isEmpty())
        fail(QStringLiteral("copies missing or not decrypting to their input"), wrong,
             QStringLiteral("%1 of %2").arg(wrong.size()).arg(expected.size()));
    if (!leftovers.isEmpty())
        fail(QStringLiteral("temporary files left in the output tree"), leftovers,
             QStringLiteral("%1 files, %2 more left by runs of a killed watcher")
                 .arg(leftovers.size())
                 .arg(m_leftoversExcused));
    if (!stray.isEmpty())
        fail(QStringLiteral("files in the output tree that are no file's copy"), stray,
             QStringLiteral("%1 files").arg(stray.size()));
}

QStringList ChaosChecks::summary() const
{
    int kills = 0, stops = 0;
    // The conditional picks one of the two variables itself, and the increment goes to that one.
    for (const WatcherFault &fault : m_evidence.faults)
        ++(fault.kind == WatcherFault::Kind::killed ? kills : stops);
    QStringList reasons;
    for (auto it = m_rerunReasons.cbegin(); it != m_rerunReasons.cend(); ++it)
        reasons << QStringLiteral("%1 because %2").arg(it.value()).arg(it.key());
    reasons.sort();
    // The colon and the reasons drop out together when there are none. Three re-runs, two of them
    // excused by kills, read "3 (2 excused: 2 because its watcher was killed)".
    return {
        QStringLiteral("files:               %1 in %2 sub-folders, %3 records")
            .arg(m_evidence.files.size())
            .arg(m_evidence.folderNames.size())
            .arg(m_recordRows),
        QStringLiteral("packager runs:       %1").arg(m_evidence.runs.size()),
        QStringLiteral("re-runs:             %1 (%2 excused%3%4)")
            .arg(m_reruns)
            .arg(m_excusedReruns)
            .arg(reasons.isEmpty() ? QString() : QStringLiteral(": "), reasons.join(QStringLiteral(", "))),
        QStringLiteral("backends terminated: %1 in %2 rounds")
            .arg(m_evidence.backendsTerminated)
            .arg(m_evidence.terminations),
        QStringLiteral("server restarts:     %1 (longest %2 ms)")
            .arg(m_evidence.restarts)
            .arg(m_evidence.longestRestartMs),
        QStringLiteral("watchers killed:     %1").arg(kills),
        QStringLiteral("watchers stopped:    %1").arg(stops),
        QStringLiteral("profiles made:       %1").arg(m_profilesMade),
        QStringLiteral("copies decrypted:    %1").arg(m_decrypted),
        QStringLiteral("leftovers excused:   %1 (runs orphaned by a kill)").arg(m_leftoversExcused),
        QStringLiteral("faults:              ") + m_evidence.timeline.join(QStringLiteral("; ")),
    };
}

} // namespace korvane::testing
