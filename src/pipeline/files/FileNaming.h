#pragma once

#include <QString>
#include <QStringList>

namespace korvane {

// The file types a scan keeps, compared with the lower-cased extension.
const QStringList &acceptedExtensions();
bool hasAcceptedExtension(const QString &fileName);
// The text after the last dot of a name, as written; empty without a dot.
QString fileExtension(const QString &fileName);

// "Lesson 1.MP4" -> "Lesson 1_P.MP4"; "a.b.mp4" -> "a.b_P.mp4".
QString encryptedFileName(const QString &sourcePath);

struct OutputLocation
{
    QString targetFolder; // must exist before the packager runs
    QString outputPath;
};

// Where a manual batch writes the encrypted copy of `sourcePath`.
// The target folder is never above `outputRoot`.
OutputLocation manualOutputPath(const QString &sourcePath, const QString &inputFolder, const QString &outputRoot);

// Where a watcher writes the encrypted copy of `inputPath`: below
// `outputFolder`, in a folder named after the licence ID and the watched
// sub-folder, repeating the folders below that sub-folder.
OutputLocation autoOutputPath(const QString &inputPath, const QString &watchFolder, const QString &outputFolder,
                              const QString &licenseId);

// The message of an item whose path holds bytes that are not valid UTF-8.
inline const QString kUndecodableNameMessage =
    QStringLiteral("The file name is not valid UTF-8 and cannot be passed to the packager; rename the file");

// True when `path` came from a name that is not valid UTF-8: its text holds a
// replacement character and its UTF-8 bytes name nothing on disk. Such a path
// must not be handed to the packager or used to make output folders.
bool pathLostBytesInDecoding(const QString &path);

} // namespace korvane
