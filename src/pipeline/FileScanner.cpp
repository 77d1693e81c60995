#include "FileScanner.h"

#include "Diagnostics.h"
#include "FileNaming.h"
#include "FolderListing.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <vector>

namespace korvane {

namespace {

struct Scan
{
    QList<FileItem> &list;
    std::vector<FolderIdentity> chain; // folders on the current descent
};

// A random (version 4) UUID from the process's seeded generator: asking the
// system for fresh random bytes for every item costs a system call each.
QUuid newItemId()
{
    quint32 words[4];
    QRandomGenerator::global()->fillRange(words);
    QUuid id(words[0], quint16(words[1]), quint16(words[1] >> 16), uchar(words[2]), uchar(words[2] >> 8),
             uchar(words[2] >> 16), uchar(words[2] >> 24), uchar(words[3]), uchar(words[3] >> 8),
             uchar(words[3] >> 16), uchar(words[3] >> 24));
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
    };
    if (!pathIsValidUtf8) {
        // Its decoded path names another file (or none): the packager could
        // not be given the bytes that name it, so it is never started for it.
        item.status = FileStatus::failed;
        item.errorMessage = kUndecodableNameMessage;
    }
    return item;
}

void scanFolder(Scan &scan, const QByteArray &nativeFolder, const QString &folderText, bool pathIsValidUtf8)
{
    const FolderListing listing = listNativeFolder(nativeFolder, folderText);
    if (!listing.ok) {
        writeDiagnostic(QStringLiteral("Scanning directory failed: ") + listing.errorDescription);
        return;
    }
    for (const FolderEntry &entry : listing.entries) {
        const bool entryIsValid = pathIsValidUtf8 && entry.nameIsValidUtf8;
        if (entry.isFolder) {
            const FolderIdentity identity{entry.device, entry.inode};
            if (std::find(scan.chain.begin(), scan.chain.end(), identity) != scan.chain.end()) {
                writeDiagnostic(QStringLiteral("Not scanning folder again (it leads back to a folder being scanned): ")
                                + entry.path);
                continue;
            }
            scan.chain.push_back(identity);
            scanFolder(scan, entry.nativePath, entry.path, entryIsValid);
            scan.chain.pop_back();
            continue;
        }
        if (!hasAcceptedExtension(entry.name))
            continue;
        scan.list.append(makeItem(entry, entryIsValid));
    }
}

} // namespace

void scanDirectory(const QString &folder, QList<FileItem> &list)
{
    const QString root = QDir::isAbsolutePath(folder) ? folder : QDir::current().absoluteFilePath(folder);
    const QByteArray nativeRoot = QFile::encodeName(root);
    Scan scan{list, {}};
    if (const auto identity = nativeFolderIdentity(nativeRoot))
        scan.chain.push_back(*identity);
    scanFolder(scan, nativeRoot, root, true);
}

} // namespace korvane
