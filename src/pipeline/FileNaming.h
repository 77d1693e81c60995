#pragma once

#include <QString>
#include <QStringList>

namespace korvane {

// The file types a scan keeps, compared with the lower-cased extension.
const QStringList &acceptedExtensions();
bool hasAcceptedExtension(const QString &fileName);

// "Lesson 1.MP4" -> "Lesson 1_P.MP4"; "a.b.mp4" -> "a.b_P.mp4".
QString encryptedFileName(const QString &sourcePath);

struct OutputLocation
{
    QString targetFolder; // must exist before the packager runs
    QString outputPath;
};

// Where a manual batch writes the encrypted copy of `sourcePath`.
OutputLocation manualOutputPath(const QString &sourcePath, const QString &inputFolder, const QString &outputRoot);

} // namespace korvane
