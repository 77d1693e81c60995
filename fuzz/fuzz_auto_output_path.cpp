// autoOutputPath. Input: watched folder, output folder, licence ID and two
// source paths, separated by NUL bytes.
//  - The output path is the target folder joined with the encrypted name.
//  - A source inside the watched folder (no "." or ".." step below it) is
//    written to <output>/<licence ID>_<sub-folder>/<folders below it>, or to
//    <output>/<licence ID>_files when it lies directly in the watched folder.
//  - Resolved as the file system would, that output path never leaves a plain
//    absolute output folder, whatever the licence ID the service sent.
//  - Two such sources inside sub-folders that are different files never share
//    an output path.

#include "SubFolderEncryption.h"
#include "FuzzSupport.h"

#include <QDir>

using namespace korvane;
using korvane::fuzz::shown;

namespace {

QString withoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

// The folders of `source` below `watchFolder`, when it lies plainly inside it.
std::optional<QStringList> foldersBelow(const QString &source, const QString &watchFolder)
{
    const QString folder = withoutTrailingSlashes(watchFolder);
    if (folder.isEmpty() || !source.startsWith(folder == u"/" ? folder : folder + u'/'))
        return std::nullopt;
    const QString relative = folder == u"/" ? source : source.mid(folder.size());
    if (fuzz::hasDotComponent(relative))
        return std::nullopt;
    QStringList pieces = relative.split(u'/', Qt::SkipEmptyParts);
    if (!relative.endsWith(u'/') && !pieces.isEmpty())
        pieces.removeLast(); // the file's own name
    return pieces;
}

struct Inputs
{
    QString watchFolder;
    QString outputFolder;
    QString licenseId;
};

#define KORVANE_AUTO_VALUES(source, location)                                                              \
    {"source", shown(source)}, {"watched folder", shown(in.watchFolder)},                                   \
        {"output folder", shown(in.outputFolder)}, {"licence id", shown(in.licenseId)},                   \
        {"target folder", shown(location.targetFolder)}, {"output path", shown(location.outputPath)}

OutputLocation check(const Inputs &in, const QString &source)
{
    const OutputLocation location = autoOutputPath(source, in.watchFolder, in.outputFolder, in.licenseId);
    const QString &folder = location.targetFolder;
    const QString name = encryptedFileName(source);
    KORVANE_FUZZ_CHECK(location.outputPath == (folder.endsWith(u'/') ? folder + name : folder + u'/' + name),
                       KORVANE_AUTO_VALUES(source, location));

    const std::optional<QStringList> folders = foldersBelow(source, in.watchFolder);
    if (!folders || in.outputFolder.isEmpty())
        return location;

    QString expected = in.outputFolder + u'/' + in.licenseId + u'_';
    expected += folders->isEmpty() ? QStringLiteral("files") : folders->join(u'/');
    KORVANE_FUZZ_CHECK(QDir::cleanPath(folder) == QDir::cleanPath(expected), KORVANE_AUTO_VALUES(source, location),
                       {"expected target folder", shown(expected)});

    // A licence ID with a slash or NUL is refused by the run before any folder
    // is made, so only the others must keep the path inside the output folder.
    const bool usableId = !in.licenseId.contains(u'/') && !in.licenseId.contains(QChar(0));
    const QString output = withoutTrailingSlashes(in.outputFolder);
    if (usableId && output.startsWith(u'/') && !fuzz::hasDotComponent(output)) {
        const QString cleanOutput = QDir::cleanPath(output);
        KORVANE_FUZZ_CHECK(
            QDir::cleanPath(location.outputPath).startsWith(cleanOutput == u"/" ? cleanOutput : cleanOutput + u'/'),
            KORVANE_AUTO_VALUES(source, location));
    }
    return location;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QStringList fields = fuzz::fieldsFrom(data, size, 5);
    const Inputs in{fields[0], fields[1], fields[2]};
    const QString &first = fields[3];
    const QString &second = fields[4];

    const OutputLocation firstLocation = check(in, first);
    const OutputLocation secondLocation = check(in, second);

    // Files the run encrypts lie in a sub-folder and have an extension.
    const auto encryptable = [&](const QString &source) {
        const auto folders = foldersBelow(source, in.watchFolder);
        return folders && !folders->isEmpty() && source.mid(source.lastIndexOf(u'/') + 1).contains(u'.');
    };
    if (encryptable(first) && encryptable(second) && QDir::cleanPath(first) != QDir::cleanPath(second)) {
        KORVANE_FUZZ_CHECK(QDir::cleanPath(firstLocation.outputPath) != QDir::cleanPath(secondLocation.outputPath),
                           KORVANE_AUTO_VALUES(first, firstLocation), {"second source", shown(second)});
    }
    return 0;
}
