#include "FileNaming.h"

#include "PathText.h"

#include <QFile>

#include <sys/stat.h>

namespace korvane {

namespace {

QString lastComponent(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// A relative path that stays below the folder it is joined to: it begins
// with a slash and has no "." or ".." component.
bool staysBelow(const QString &relative)
{
    if (!relative.startsWith(u'/'))
        return false;
    for (const QStringView part : QStringView(relative).split(u'/')) {
        if (part == u"." || part == u"..")
            return false;
    }
    return true;
}

// The part of `inputPath` below the watched folder, beginning with "/".
QString relativeToWatchFolder(const QString &inputPath, const QString &watchFolder)
{
    const QString root = withoutTrailingSlashes(watchFolder);
    // Only the leading watched-folder text is cut. Removing every occurrence
    // would fold a nested folder that repeats it (/w/12_A/w/x.mp4 under /w)
    // onto another file's output (/w/12_A/x.mp4) and overwrite it.
    if (!root.isEmpty() && root != u"/" && inputPath.startsWith(root + u'/'))
        return inputPath.mid(root.size());
    if (root == u"/" && inputPath.startsWith(u'/'))
        return inputPath;
    QString relative = inputPath;
    if (!watchFolder.isEmpty())
        relative.replace(watchFolder, QString());
    return relative;
}

} // namespace

const QStringList &acceptedExtensions()
{
    static const QStringList extensions = {
        QStringLiteral("mp3"),  QStringLiteral("mp4"), QStringLiteral("webm"),
        QStringLiteral("html"), QStringLiteral("js"),  QStringLiteral("css"),
        QStringLiteral("png"),  QStringLiteral("jpg"), QStringLiteral("pdf"),
    };
    return extensions;
}

QString fileExtension(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return dot < 0 ? QString() : fileName.mid(dot + 1);
}

bool hasAcceptedExtension(const QString &fileName)
{
    const QString extension = fileExtension(fileName);
    if (extension.isEmpty() || extension.size() > 4)
        return false;
    return acceptedExtensions().contains(extension.toLower());
}

QString encryptedFileName(const QString &sourcePath)
{
    const QString name = lastComponent(sourcePath);
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString base = dot < 0 ? name : name.left(dot);
    const QString extension = dot < 0 ? QString() : name.mid(dot + 1);
    return base + QStringLiteral("_P.") + extension;
}

OutputLocation manualOutputPath(const QString &sourcePath, const QString &inputFolder, const QString &outputRoot)
{
    // Only the leading input-folder text is cut. Removing every occurrence
    // would fold /in/x/in/y.mp4 onto /in/x/y.mp4, and the second copy would
    // overwrite the first with both shown as completed.
    const QString inputRoot = withoutTrailingSlashes(inputFolder);
    QString relative;
    if (inputRoot == u"/" && sourcePath.startsWith(u'/'))
        relative = sourcePath; // every absolute path lies below the root
    else if (!inputRoot.isEmpty() && sourcePath.startsWith(inputRoot + u'/'))
        relative = sourcePath.mid(inputRoot.size());
    if (relative.isEmpty() || !staysBelow(relative))
        relative = u'/' + lastComponent(sourcePath);

    const qsizetype slash = relative.lastIndexOf(u'/');
    const QString relativeFolder = relative.left(slash); // "" for a file directly in the input folder
    const QString root = withoutTrailingSlashes(outputRoot);

    OutputLocation location;
    if (relativeFolder.isEmpty())
        location.targetFolder = root;
    else
        location.targetFolder = root == u"/" ? relativeFolder : root + relativeFolder;
    const QString separator = location.targetFolder.endsWith(u'/') ? QString() : QStringLiteral("/");
    location.outputPath = location.targetFolder + separator + encryptedFileName(sourcePath);
    return location;
}

bool pathLostBytesInDecoding(const QString &path)
{
    if (!path.contains(QChar::ReplacementCharacter))
        return false;
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) != 0;
}

OutputLocation autoOutputPath(const QString &inputPath, const QString &watchFolder, const QString &outputFolder,
                              const QString &licenseId)
{
    const QString relative = relativeToWatchFolder(inputPath, watchFolder);
    const qsizetype slash = relative.lastIndexOf(u'/');
    const QString relativeFolder = slash < 0 ? QString() : relative.left(slash);
    QStringList pieces = relativeFolder.split(u'/', Qt::SkipEmptyParts);

    OutputLocation location;
    if (pieces.isEmpty()) {
        location.targetFolder = joinPath(outputFolder, licenseId + QStringLiteral("_files"));
    } else {
        pieces.first() = licenseId + u'_' + pieces.first();
        location.targetFolder = outputFolder;
        for (const QString &piece : std::as_const(pieces))
            location.targetFolder = joinPath(location.targetFolder, piece);
    }
    location.outputPath = joinPath(location.targetFolder, encryptedFileName(inputPath));
    return location;
}

} // namespace korvane
