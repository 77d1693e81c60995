/*
 * Finds and creates the marker files that give a folder tree its library id. libraryOf looks at
 * the folder and upwards through librariesAround, and only when that finds nothing may it create a
 * marker at the folder. Whoever wrote the marker, the id is then read back from the file, so
 * watchers that start together end up with the same one. librariesBelow searches the other way,
 * down through the subfolders.
 */
#include "LibraryMarker.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace korvane {

namespace {

constexpr char kIdKey[] = "library-id=";
// A marker is a few lines; anything much larger is not one.
constexpr qint64 kLongestMarker = 4096;

QString markerIn(const QString &folder)
{
    return folder == u"/" ? QStringLiteral("/") + QLatin1String(kLibraryMarkerName)
                          : folder + u'/' + QLatin1String(kLibraryMarkerName);
}

QString markerText(const QString &id)
{
    return QStringLiteral("# Korvane library: watchers sharing one processing log know this folder,\n"
                          "# wherever it is mounted, by this id. Keep this file; move it with the folder.\n")
           + QLatin1String(kIdKey) + id + u'\n';
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Writes a whole new file, never over one that is there.
bool writeNewFile(const QString &path, const QByteArray &content, int *error)
{
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL makes the call fail with EEXIST when the name is taken, even by another process at
    // the same moment; createMarker relies on that error.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    qsizetype written = 0;
    // write may take only part of the content, so the loop goes on from what was written. A
    // signal's interruption is retried; any other failure removes the partial file.
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = errno;
            ::close(fd);
            ::unlink(name.constData());
            return false;
        }
        written += n;
    }
    // Flushed before createMarker links the file to the marker's name, so that the name is not
    // given to content still waiting to reach the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        *error = errno;
        return false;
    }
    return true;
}

// A new marker for `folder`: written whole under a name of its own first
// and then linked to the marker's name, so that a watcher starting at the
// same moment reads either no marker or a complete one, and only one of
// them wins. Where the file system has no hard links, the marker is
// created in place instead.
bool createMarker(const QString &folder, int *error)
{
    const QString marker = markerIn(folder);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The first 8 digits of the random id tell the staging files of concurrent watchers apart, as
    // in ".korvane-library.1a2b3c4d".
    const QString staging = marker + u'.' + id.left(8);
    if (!writeNewFile(staging, markerText(id).toUtf8(), error))
        return false;
    const int linked = ::link(QFile::encodeName(staging).constData(), QFile::encodeName(marker).constData());
    // Saved at once, since the unlink that follows may overwrite errno.
    const int linkError = errno;
    ::unlink(QFile::encodeName(staging).constData());
    // EEXIST counts as success: another watcher has put its marker there first. The id made here
    // is then dropped, which is why libraryOf reads the marker instead of being handed an id.
    if (linked == 0 || linkError == EEXIST)
        return true;
    // These four errors are taken to mean that hard links are not available here, and lead on to
    // creating the marker in place. Any other error is final.
    if (linkError != EPERM && linkError != ENOTSUP && linkError != EOPNOTSUPP && linkError != ENOSYS) {
        *error = linkError;
        return false;
    }
    if (writeNewFile(marker, markerText(id).toUtf8(), error))
        return true;
    return *error == EEXIST;
}

QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

} // namespace

std::optional<QString> readLibraryMarker(const QString &markerPath, QString *problem)
{
    QFile file(markerPath);
    if (!file.open(QIODevice::ReadOnly)) {
        if (problem)
            *problem = file.errorString();
        return std::nullopt;
    }
    // At most 4096 bytes are read, so an id line further on is not found.
    const QByteArray content = file.read(kLongestMarker);
    for (const QByteArray &line : content.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.startsWith(kIdKey))
            continue;
        // A line whose id does not parse is passed over and the search goes on, so the first valid
        // id wins. It is returned without braces, the 36-character form that LibraryKeys::isKey
        // expects.
        const QUuid id = QUuid::fromString(QLatin1String(trimmed.mid(qsizetype(std::strlen(kIdKey)))));
        if (!id.isNull())
            return id.toString(QUuid::WithoutBraces);
    }
    if (problem)
        *problem = QStringLiteral("it holds no library id");
    return std::nullopt;
}

QList<LibraryPlace> librariesAround(const QString &folder)
{
    QList<LibraryPlace> places;
    const QString start = withoutTrailingSlash(QDir::cleanPath(folder));
    QString root = start;
    while (true) {
        // A marker that cannot be read adds no place and does not stop the walk to the folders
        // above.
        if (QFileInfo::exists(markerIn(root))) {
            if (const std::optional<QString> id = readLibraryMarker(markerIn(root))) {
                // With the start "/mnt/a/b" and the root "/mnt/a" this gives "/b", and at the
                // start itself the empty text. Under the root "/" the whole path is kept, since
                // its leading slash belongs to the result.
                const QString below = root == u"/" ? start : start.mid(root.size());
                places.append({*id, root, below == u"/" ? QString() : below});
            }
        }
        if (root == u"/" || root.isEmpty())
            break;
        const qsizetype slash = root.lastIndexOf(u'/');
        // A slash at index 0 means the parent is "/": "/mnt/a" leads to "/mnt" and then to "/",
        // where the loop ends.
        root = slash <= 0 ? QStringLiteral("/") : root.left(slash);
    }
    return places;
}

std::optional<LibraryPlace> libraryOf(const QString &folder, bool create, QString *problem)
{
    const QString start = withoutTrailingSlash(QDir::cleanPath(folder));
    const QList<LibraryPlace> around = librariesAround(start);
    if (!around.isEmpty())
        return around.first();
    const QString marker = markerIn(start);
    // A marker there that cannot be read gives the folder no identity:
    // making another would split the library.
    if (QFileInfo::exists(marker)) {
        QString why;
        // Called only for its reason; the search above has already failed to get an id from this
        // marker.
        readLibraryMarker(marker, &why);
        if (problem)
            *problem = why;
        return std::nullopt;
    }
    if (!create) {
        if (problem)
            *problem = QStringLiteral("no library mark");
        return std::nullopt;
    }
    int error = 0;
    if (!createMarker(start, &error)) {
        if (problem)
            *problem = systemError(error);
        return std::nullopt;
    }
    QString why;
    const std::optional<QString> id = readLibraryMarker(marker, &why);
    if (!id) {
        if (problem)
            *problem = why;
        return std::nullopt;
    }
    return LibraryPlace{*id, start, QString()};
}

QList<LibraryPlace> librariesBelow(const QString &folder)
{
    QList<LibraryPlace> places;
    const QString start = withoutTrailingSlash(QDir::cleanPath(folder));
    // Hidden folders are searched too, so a library inside one is found. The iterator yields what
    // lies below the start, never the start itself.
    QDirIterator folders(start, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                         QDirIterator::Subdirectories);
    while (folders.hasNext()) {
        const QString path = folders.next();
        if (!QFileInfo::exists(markerIn(path)))
            continue;
        // The start's length is cut off, so "/mnt/a/b" below "/mnt" gives "/a/b". For "/" nothing
        // is cut, which keeps the leading slash. The root field holds the marker's full path on
        // this machine.
        if (const std::optional<QString> id = readLibraryMarker(markerIn(path)))
            places.append({*id, path, path.mid(start == u"/" ? 0 : start.size())});
    }
    return places;
}

} // namespace korvane
