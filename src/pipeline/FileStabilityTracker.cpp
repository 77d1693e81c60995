#include "FileStabilityTracker.h"

#include "Diagnostics.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

FileStabilityTracker::FileStabilityTracker()
    : m_clock([] { return std::chrono::steady_clock::now(); })
{
}

bool FileStabilityTracker::isFileStable(const QString &path)
{
    const auto now = m_clock();
    const QByteArray native = QFile::encodeName(path);

    struct stat st;
    if (::stat(native.constData(), &st) != 0) {
        writeDiagnostic(QStringLiteral("Checking file stability failed: ")
                        + QStringLiteral("The attributes of “%1” could not be read: %2")
                              .arg(path, qt_error_string(errno)));
        return false;
    }
    const qint64 size = qint64(st.st_size);
    if (size == 0)
        return false;

    // Non-blocking, so that a link to a device or pipe cannot hold the pass.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;

    bool stable = false;
    const auto found = m_map.constFind(path);
    if (found != m_map.cend() && found->size == size && now - found->timestamp >= m_window) {
        m_map.remove(path);
        stable = true;
    } else {
        m_map.insert(path, Observation{size, now});
    }
    ::close(fd);
    return stable;
}

} // namespace korvane
