/*
 * Lists one folder level and identifies folders by device and inode. Each entry carries its path
 * twice: as decoded text for display and comparison, and as the raw bytes that still name the file
 * when decoding loses something. A listing is either complete with ok set, or has no entries and
 * an error text.
 */
#include "FolderListing.h"

#include "PathText.h"

#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace korvane {

namespace {

// Whole milliseconds: 5 s and 250000000 ns give 5250.
QDateTime modificationTime(const struct stat &st)
{
    // In UTC: a local-time conversion per entry would cost more than the stat.
    return QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, Qt::UTC);
}

QByteArray joinNative(const QByteArray &folder, const char *name)
{
    QByteArray path = folder;
    // Keeps the root folder from yielding a double slash: "/" and "etc" give "/etc".
    if (!path.endsWith('/'))
        path += '/';
    path += name;
    return path;
}

QString listingError(const QString &folder, int error)
{
    return QStringLiteral("The folder “%1” could not be listed: %2").arg(folder, qt_error_string(error));
}

} // namespace

QString decodeFileName(const QByteArray &bytes, bool *valid)
{
    // Pure ASCII is valid UTF-8 and equal to Latin-1, so such names skip the decoder.
    bool ascii = true;
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        *valid = true;
        return QString::fromLatin1(bytes);
    }
    // Stateless makes a sequence cut off at the end of the name count as an error instead of being
    // kept for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    *valid = !decoder.hasError();
    return text;
}

FolderListing listFolder(const QString &folder)
{
    return listNativeFolder(QFile::encodeName(folder), folder);
}

FolderListing listNativeFolder(const QByteArray &nativeFolder, const QString &folderText)
{
    FolderListing listing;
    bool folderValid = true;
    // A caller's text is taken as it is; the bytes are decoded only when it is empty.
    const QString folderPath = folderText.isEmpty() ? decodeFileName(nativeFolder, &folderValid) : folderText;

    DIR *dir = ::opendir(nativeFolder.constData());
    if (!dir) {
        listing.errorDescription = listingError(folderPath, errno);
        return listing;
    }
    const int dirFd = ::dirfd(dir);
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end,
        // so only a cleared errno tells the two apart.
        errno = 0;
        const struct dirent *entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) {
                listing.errorDescription = listingError(folderPath, errno);
                // Entries read before the failure are dropped, so a partial listing cannot pass
                // for a full one.
                listing.entries.clear();
                ::closedir(dir);
                return listing;
            }
            break;
        }
        // Hidden entries, "." and ".." all begin with a dot.
        if (entry->d_name[0] == '.')
            continue;

        FolderEntry item;
        const QByteArray nameBytes(entry->d_name);
        item.name = decodeFileName(nameBytes, &item.nameIsValidUtf8);
        item.path = joinPath(folderPath, item.name);
        item.nativePath = joinNative(nativeFolder, entry->d_name);

        struct stat st;
        if (entry->d_type == DT_LNK) {
            item.isLink = true;
        } else if (entry->d_type == DT_UNKNOWN) {
            // Some file systems leave the type to a stat of its own.
            item.isLink = ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        }
        // A link to a folder therefore has both isLink and isFolder set, and carries the device
        // and inode of its target.
        if (::fstatat(dirFd, entry->d_name, &st, 0) == 0) { // follows links
            item.isFolder = S_ISDIR(st.st_mode);
            item.isRegularFile = S_ISREG(st.st_mode);
            item.size = qint64(st.st_size);
            item.modification = modificationTime(st);
            item.device = quint64(st.st_dev);
            item.inode = quint64(st.st_ino);
        } else if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // A dangling link: the entry exists but leads nowhere; it is not a
            // folder and has no readable size.
            item.modification = modificationTime(st);
            item.device = quint64(st.st_dev);
            item.inode = quint64(st.st_ino);
        }
        // An entry for which both stat calls fail is still listed, without size or type.
        listing.entries.append(std::move(item));
    }
    ::closedir(dir);
    listing.ok = true;
    return listing;
}

std::optional<FolderIdentity> nativeFolderIdentity(const QByteArray &nativeFolder)
{
    struct stat st;
    // Links are followed, so a link and the folder it leads to have the same identity.
    if (::stat(nativeFolder.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return FolderIdentity{quint64(st.st_dev), quint64(st.st_ino)};
}

std::optional<FolderIdentity> folderIdentity(const QString &folder)
{
    return nativeFolderIdentity(QFile::encodeName(folder));
}

} // namespace korvane
