/*
 * Creates folder chains one level at a time and checks whether paths are taken, working on the
 * encoded bytes of each path.
 */
#include "FolderCreation.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>

namespace korvane {

namespace {

bool isFolder(const QByteArray &path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

QString creationError(const QByteArray &folder, int error)
{
    return QStringLiteral("The folder “%1” could not be created: %2")
        .arg(QString::fromUtf8(folder), qt_error_string(error));
}

} // namespace

bool makeFolderPath(const QString &path, QString *errorDescription)
{
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty()) {
        *errorDescription = QStringLiteral("The folder path is empty");
        return false;
    }
    if (isFolder(native))
        return true;
    // Each slash or the end closes a prefix. "/a//b" makes "/a", skips "/a/" and then makes
    // "/a//b".
    for (qsizetype end = 1; end <= native.size(); ++end) {
        if (end < native.size() && native.at(end) != '/')
            continue;
        const QByteArray prefix = native.left(end);
        if (prefix.endsWith('/'))
            continue;
        if (::mkdir(prefix.constData(), 0777) == 0)
            continue;
        // Saved at once, since the stat in isFolder() may overwrite errno.
        const int error = errno;
        // An existing parent is fine, also one made meanwhile by another process; a plain file
        // there is reported as ENOTDIR.
        if (error == EEXIST && isFolder(prefix))
            continue;
        *errorDescription = creationError(prefix, error == EEXIST ? ENOTDIR : error);
        return false;
    }
    return true;
}

bool somethingExistsAt(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace korvane
