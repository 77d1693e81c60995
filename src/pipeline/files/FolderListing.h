#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace korvane {

// One visible entry of a folder listing, with the attributes asked for in the
// listing. Hidden entries (names beginning with a dot) are never listed.
struct FolderEntry
{
    QString name;          // last path component, decoded
    QString path;          // folder path + "/" + name
    QByteArray nativePath; // the exact bytes that name the entry on disk
    bool nameIsValidUtf8 = true;
    bool isFolder = false;                 // links are followed: a link to a folder is a folder
    bool isRegularFile = false;            // after following links; not a FIFO, socket or device
    bool isLink = false;                   // the entry itself is a symbolic link (dangling or not)
    std::optional<qint64> size;            // absent when it cannot be read
    std::optional<QDateTime> modification; // absent when it cannot be read
    quint64 device = 0;                    // of the entry after following links
    quint64 inode = 0;
};

struct FolderListing
{
    bool ok = false;
    QString errorDescription;   // when !ok
    QList<FolderEntry> entries; // in the order the file system returns them
};

// Lists the immediate visible entries of `folder`, unsorted.
FolderListing listFolder(const QString &folder);
// The same for a folder named by its exact bytes, so that a folder whose name
// is not valid UTF-8 can still be listed. `folderText` prefixes the entries'
// `path` (the decoded form of `nativeFolder` when empty).
FolderListing listNativeFolder(const QByteArray &nativeFolder, const QString &folderText = {});

// Identity of a folder (after following links) for cycle detection.
struct FolderIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    friend bool operator==(const FolderIdentity &, const FolderIdentity &) = default;
};
std::optional<FolderIdentity> folderIdentity(const QString &folder);
std::optional<FolderIdentity> nativeFolderIdentity(const QByteArray &nativeFolder);

// Decodes a file name's bytes as UTF-8; `valid` tells whether they were valid
// (invalid sequences become replacement characters in the result).
QString decodeFileName(const QByteArray &bytes, bool *valid);

} // namespace korvane
