#pragma once

#include <QHash>
#include <QString>

#include <chrono>

namespace korvane {

// Whether a process on this machine holds a file open for writing, as a
// read lease found it: `unknown` where no lease could be tried (not the
// file's owner, a file system without leases), and the size rule decides.
enum class OpenForWriting { unknown, no, yes };

// One look at a file on disk, as the stability rule needs it.
struct StabilityProbe
{
    bool attributesRead = false;
    QString error; // why the attributes could not be read
    qint64 size = 0;
    bool openable = false;                                   // for reading; only tried for a non-empty file
    OpenForWriting openForWriting = OpenForWriting::unknown; // only tried on a file that opened
    // Which file it is and when it was last written: a copy that is
    // replaced or touched at the same size is a new copy.
    qint64 modifiedNs = 0; // nanoseconds since the epoch, as fine as the file system keeps them
    quint64 inode = 0;
};

// Looks at `path` without following it into a blocking open. `path` may end
// in a link (the watch follows links inside the folder), so it is followed.
StabilityProbe probeFile(const QString &path);

// The stability bookkeeping of automatic mode: for each file seen but not
// yet judged stable, since when it has looked the same. A file is stable
// once `window` has passed since the first look that saw it at its current
// non-zero size, modification time and inode, it could be opened for
// reading and no look saw it open for writing since: any change, or a
// writer holding it, starts the wait again. Decisions only: the
// looks are given, the time is the program clock's steady time (a change of
// the wall clock neither admits a file early nor holds it back). Used by one
// pass at a time.
class FileStabilityTracker
{
public:
    static constexpr std::chrono::milliseconds kDefaultWindow{2000};

    void setWindow(std::chrono::milliseconds window) { m_window = window; }

    bool isStable(const QString &path, const StabilityProbe &probe);

    bool hasObservation(const QString &path) const { return m_map.contains(path); }
    qsizetype observationCount() const { return m_map.size(); }

private:
    struct Observation
    {
        qint64 size = 0;
        qint64 modifiedNs = 0;
        quint64 inode = 0;
        // The first look that saw the file as it is now.
        std::chrono::steady_clock::time_point unchangedSince;
    };

    std::chrono::milliseconds m_window = kDefaultWindow;
    QHash<QString, Observation> m_map;
};

// Probes `path` and asks `tracker`; a file whose attributes cannot be read is
// written to the diagnostics and is not stable.
bool lookForStability(FileStabilityTracker &tracker, const QString &path);
// The same with a probe already taken.
bool lookForStability(FileStabilityTracker &tracker, const QString &path, const StabilityProbe &probe);

} // namespace korvane
