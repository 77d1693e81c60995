#include "FileStabilityTracker.h"

#include "Clock.h"
#include "Diagnostics.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

namespace {

void ignoreSignal(int) {}

// A writer that opens the file while the lease is held breaks it, and the
// kernel then sends this process SIGIO, which by default ends it. An empty
// handler makes that harmless (programs started later get the default back
// on exec); a disposition the program chose itself is kept.
void keepLeaseBreaksHarmless()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current = {};
        if (::sigaction(SIGIO, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0
            || current.sa_handler != SIG_DFL)
            return;
        struct sigaction quiet = {};
        quiet.sa_handler = &ignoreSignal;
        sigemptyset(&quiet.sa_mask);
        quiet.sa_flags = SA_RESTART;
        ::sigaction(SIGIO, &quiet, nullptr);
    });
}

// A read lease is refused while any process on this machine, this one
// included, has the file open for writing: a copy still being written.
// Granted, it is given back at once: it would hold up the next writer.
OpenForWriting leaseProbe(int fd)
{
    keepLeaseBreaksHarmless();
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return OpenForWriting::no;
    }
    if (errno == EAGAIN || errno == EBUSY)
        return OpenForWriting::yes;
    // EACCES/EPERM: not the owner and no CAP_LEASE; EINVAL: no leases here.
    return OpenForWriting::unknown;
}

} // namespace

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
    probe.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + qint64(st.st_mtim.tv_nsec);
    probe.inode = quint64(st.st_ino);
    if (probe.size == 0)
        return probe;
    // Non-blocking, so that a link to a device or pipe cannot hold the pass.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        probe.openable = true;
        probe.openForWriting = leaseProbe(fd);
        ::close(fd);
    }
    return probe;
}

bool FileStabilityTracker::isStable(const QString &path, const StabilityProbe &probe)
{
    // A look that saw nothing usable leaves the last observation as it was.
    if (!probe.attributesRead || probe.size == 0 || !probe.openable)
        return false;
    const auto now = programClock()->steadyNow();
    const Observation seen{probe.size, probe.modifiedNs, probe.inode, now};
    // A writer still at work: whatever the size, the wait starts again.
    if (probe.openForWriting == OpenForWriting::yes) {
        m_map.insert(path, seen);
        return false;
    }
    const auto found = m_map.constFind(path);
    if (found == m_map.cend() || found->size != seen.size || found->modifiedNs != seen.modifiedNs
        || found->inode != seen.inode) {
        m_map.insert(path, seen);
        return false;
    }
    // Unchanged: the wait runs on from the first look that saw it so.
    if (now - found->unchangedSince < m_window)
        return false;
    m_map.remove(path);
    return true;
}

bool lookForStability(FileStabilityTracker &tracker, const QString &path)
{
    return lookForStability(tracker, path, probeFile(path));
}

bool lookForStability(FileStabilityTracker &tracker, const QString &path, const StabilityProbe &probe)
{
    if (!probe.attributesRead)
        writeDiagnostic(QStringLiteral("Checking file stability failed: ") + probe.error);
    return tracker.isStable(path, probe);
}

} // namespace korvane
