#include "FileScanner.h"

#include "FileNaming.h"
#include "FolderWalk.h"
#include "NaturalOrder.h"

#include <QDir>
#include <QRandomGenerator>

#include <algorithm>

namespace korvane {

namespace {

// A random (version 4) UUID from the process's seeded generator: asking the
// system for fresh random bytes for every item costs a system call each.
QUuid newItemId()
{
    quint32 words[4];
    QRandomGenerator::global()->fillRange(words);
    QUuid id(words[0], quint16(words[1]), quint16(words[1] >> 16), uchar(words[2]), uchar(words[2] >> 8),
             uchar(words[2] >> 16), uchar(words[2] >> 24), uchar(words[3]), uchar(words[3] >> 8), uchar(words[3] >> 16),
             uchar(words[3] >> 24));
    id.data3 = quint16((id.data3 & 0x0FFF) | 0x4000); // version 4
    id.data4[0] = uchar((id.data4[0] & 0x3F) | 0x80); // RFC 4122 variant
    return id;
}

FileItem makeItem(const FolderEntry &entry, bool pathIsValidUtf8)
{
    FileItem item{
        .id = newItemId(),
        .name = entry.name,
        .inputPath = entry.path,
        .outputPath = {},
        .inputURL = QUrl::fromLocalFile(entry.path),
        .outputURL = std::nullopt,
        .size = entry.size.value_or(0),
        .status = FileStatus::pending,
        .errorMessage = {},
        .nextTryAt = std::nullopt,
    };
    if (!pathIsValidUtf8) {
        // Its decoded path names another file (or none): the packager could
        // not be given the bytes that name it, so it is never started for it.
        item.status = FileStatus::failed;
        item.errorMessage = kUndecodableNameMessage;
    }
    return item;
}

} // namespace

void scanDirectory(const QString &folder, QList<FileItem> &list)
{
    const QString root = QDir::isAbsolutePath(folder) ? folder : QDir::current().absoluteFilePath(folder);
    const qsizetype first = list.size();
    FolderWalk walk([&list](const FolderEntry &file, bool pathIsValidUtf8) {
        if (hasAcceptedExtension(file.name))
            list.append(makeItem(file, pathIsValidUtf8));
    });
    walk.walk(root);
    // The walk follows the file system's order; the table and the batch
    // follow the one a person reads (clip2 before clip10).
    std::stable_sort(list.begin() + first, list.end(),
                     [](const FileItem &a, const FileItem &b) { return naturalPathLess(a.inputPath, b.inputPath); });
}

} // namespace korvane
