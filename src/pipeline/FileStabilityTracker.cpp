/*
 * Decides whether a file has stopped changing size by comparing looks at it over time.
 * lookForStability() probes the path on disk and hands the probe to the tracker, which keeps one
 * observation of size and time per path until the file is judged stable.
 */
#include "FileStabilityTracker.h"

#include "Diagnostics.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

StabilityProbe probeFile(const QString &path)
{
    StabilityProbe probe;
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::stat(native.constData(), &st) != 0) {
        probe.error = QStringLiteral("The attributes of “%1” could not be read: %2").arg(path, qt_error_string(errno));
        return probe;
    }
    probe.attributesRead = true;
    probe.size = qint64(st.st_size);
    if (probe.size == 0)
        return probe;
    // Non-blocking, so that a link to a device or pipe cannot hold the pass.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        probe.openable = true;
        ::close(fd);
    }
    return probe;
}

// The clock is steady, so setting the system time neither shortens nor stretches the window.
FileStabilityTracker::FileStabilityTracker()
    : m_clock([] { return std::chrono::steady_clock::now(); })
{
}

bool FileStabilityTracker::isStable(const QString &path, const StabilityProbe &probe)
{
    // A look that saw nothing usable leaves the last observation as it was.
    if (!probe.attributesRead || probe.size == 0 || !probe.openable)
        return false;
    const auto now = m_clock();
    const auto found = m_map.constFind(path);
    // Size 500 at time t and again at t + m_window is stable; 600 at the second look starts the
    // wait over. A usable look that fails this test stores a fresh time, so the gap counts from
    // the last usable look.
    if (found != m_map.cend() && found->size == probe.size && now - found->timestamp >= m_window) {
        m_map.remove(path);
        return true;
    }
    m_map.insert(path, Observation{probe.size, now});
    return false;
}

bool lookForStability(FileStabilityTracker &tracker, const QString &path)
{
    const StabilityProbe probe = probeFile(path);
    if (!probe.attributesRead)
        writeDiagnostic(QStringLiteral("Checking file stability failed: ") + probe.error);
    return tracker.isStable(path, probe);
}

} // namespace korvane
