#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>

namespace korvane::testing {

// A bounded soak of automatic mode: watching a folder while a writer adds
// files over a while (some written slowly in pieces, some replaced, in
// several sub-folders), against the licence-service double on 127.0.0.1 and
// the stand-in packager, until every file is encrypted; then it stops by
// itself and checks what it left.
struct SoakSettings
{
    int files = 150;
    int folders = 5;
    std::chrono::milliseconds writeDuration{20000}; // the writer's files are spread over this
    // The window must stay shorter than the interval (as 2 s and 5 s do):
    // every look that does not admit a file starts its wait again.
    std::chrono::milliseconds watchInterval{1000};
    std::chrono::milliseconds stabilityWindow{400};
    std::chrono::milliseconds settleTimeout{300000}; // after the writer, for the last files
    quint32 seed = 20260101;
    bool progress = false; // a line per memory sample on standard error
};

struct MemorySample
{
    double seconds = 0;
    int phase = 1;    // 1: files arriving; 2: passes with nothing new to do; 3: stopped
    int recorded = 0; // files recorded at that moment
    qint64 rssKb = 0;
    qint64 hwmKb = 0;
};

struct SoakReport
{
    QStringList problems; // empty when the soak passed
    int files = 0;
    int folders = 0;
    int slowFiles = 0;
    int replacedBefore = 0; // replaced while still being judged
    int replacedAfter = 0;  // replaced after they had been encrypted
    int packagerRuns = 0;
    int records = 0;
    int mappings = 0;
    int profiles = 0;
    int passes = 0;
    int lateWrites = 0; // writer pauses that came out longer than the stability window
    int failureLines = 0;
    double seconds = 0;
    // Memory of this process (the tool's watcher and the in-process double).
    // While files arrive the file list grows with them; once nothing new
    // comes, passes must leave the memory as it is.
    qint64 rssAfterWarmUpKb = 0;     // a quarter of the files recorded
    qint64 rssAllRecordedKb = 0;     // the last file recorded
    qint64 rssPeakAfterWarmUpKb = 0;
    qint64 rssSteadyStartKb = 0;     // first and last sample of the passes with nothing new
    qint64 rssSteadyEndKb = 0;
    int steadyPasses = 0;
    qint64 rssEndKb = 0;
    qint64 hwmEndKb = 0;
    double kbPerFileAfterWarmUp() const;
    QList<MemorySample> samples;

    bool passed() const { return problems.isEmpty(); }
    // The figures, one per line.
    QStringList summary() const;
};

// Runs the soak in the calling (interface) thread's event loop; needs a
// QCoreApplication. Work files go to a temporary folder that is removed.
SoakReport runSoak(const SoakSettings &settings);

} // namespace korvane::testing
