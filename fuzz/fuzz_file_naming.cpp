// encryptedFileName and manualOutputPath. Input: input folder, output root and
// two source paths, separated by NUL bytes.
//  - The encrypted name is the source's last component with "_P" put before
//    its extension ("_P." + extension at the end), and nothing else changed.
//  - The output path is the target folder joined with that name, and the
//    target folder is the output root or lies below it without any "." or
//    ".." step, whatever the three paths are.
//  - A source inside the input folder (also one whose path repeats the input
//    folder's text further down) has its folders below the input folder
//    repeated below the output root, and two such sources that are different
//    files never share an output path.

#include "FileNaming.h"
#include "FuzzSupport.h"

#include <QDir>

using namespace korvane;
using korvane::fuzz::shown;

namespace {

QString lastComponentOf(const QString &path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

QString withoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

void checkEncryptedName(const QString &source)
{
    const QString name = lastComponentOf(source);
    const QString encrypted = encryptedFileName(source);
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot < 0 ? QString() : name.mid(dot + 1);
    const QString expected = (dot < 0 ? name : name.left(dot)) + QStringLiteral("_P.") + extension;
    KORVANE_FUZZ_CHECK(encrypted == expected, {"source", shown(source)}, {"encrypted", shown(encrypted)},
                       {"expected", shown(expected)});
    KORVANE_FUZZ_CHECK(encrypted.endsWith(QStringLiteral("_P.") + extension) && !encrypted.contains(u'/'),
                       {"source", shown(source)}, {"encrypted", shown(encrypted)});
}

// Whether `source` lies inside `inputFolder` in the plain sense: below it,
// the folder's text occurring nowhere else, no "." or ".." step below it.
bool plainlyInside(const QString &source, const QString &inputFolder)
{
    const QString folder = withoutTrailingSlashes(inputFolder);
    if (folder == u"/") // the whole file system as input folder
        return source.startsWith(u'/') && !fuzz::hasDotComponent(source);
    if (folder.isEmpty() || !source.startsWith(folder + u'/'))
        return false;
    return !fuzz::hasDotComponent(source.mid(folder.size()));
}

OutputLocation checkManualPath(const QString &source, const QString &inputFolder, const QString &outputRoot)
{
    const OutputLocation location = manualOutputPath(source, inputFolder, outputRoot);
#define KORVANE_LOCATION_VALUES                                                                                        \
    {"source", shown(source)}, {"input folder", shown(inputFolder)}, {"output root", shown(outputRoot)},               \
        {"target folder", shown(location.targetFolder)},                                                               \
    {                                                                                                                  \
        "output path", shown(location.outputPath)                                                                      \
    }

    const QString folder = location.targetFolder;
    const QString separator = folder.endsWith(u'/') ? QString() : QStringLiteral("/");
    KORVANE_FUZZ_CHECK(location.outputPath == folder + separator + encryptedFileName(source), KORVANE_LOCATION_VALUES);

    const QString root = withoutTrailingSlashes(outputRoot);
    QString below;
    if (root == u"/") {
        below = folder;
        KORVANE_FUZZ_CHECK(folder.startsWith(u'/'), KORVANE_LOCATION_VALUES);
    } else {
        KORVANE_FUZZ_CHECK(folder == root || folder.startsWith(root + u'/'), KORVANE_LOCATION_VALUES);
        below = folder.mid(root.size());
    }
    KORVANE_FUZZ_CHECK(!fuzz::hasDotComponent(below), KORVANE_LOCATION_VALUES);

    // Resolved the way the file system would (lexically), the output stays
    // below a plain absolute root.
    if (root.startsWith(u'/') && !fuzz::hasDotComponent(root)) {
        const QString cleanRoot = QDir::cleanPath(root);
        const QString cleanOutput = QDir::cleanPath(location.outputPath);
        KORVANE_FUZZ_CHECK(cleanOutput.startsWith(cleanRoot == u"/" ? cleanRoot : cleanRoot + u'/'),
                           KORVANE_LOCATION_VALUES);
    }

    // Compared as the file system would see them: "/o" and "/o/" are one folder.
    if (plainlyInside(source, inputFolder) && root.startsWith(u'/')) {
        const QString inputRoot = withoutTrailingSlashes(inputFolder);
        const QString relative = inputRoot == u"/" ? source : source.mid(inputRoot.size());
        const QString relativeFolder = relative.left(relative.lastIndexOf(u'/'));
        const QString expected =
            relativeFolder.isEmpty() ? root : (root == u"/" ? relativeFolder : root + relativeFolder);
        KORVANE_FUZZ_CHECK(QDir::cleanPath(folder) == QDir::cleanPath(expected), KORVANE_LOCATION_VALUES,
                           {"expected target folder", shown(expected)});
    }
#undef KORVANE_LOCATION_VALUES
    return location;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QStringList fields = fuzz::fieldsFrom(data, size, 4);
    const QString &inputFolder = fields[0];
    const QString &outputRoot = fields[1];
    const QString &first = fields[2];
    const QString &second = fields[3];

    checkEncryptedName(first);
    checkEncryptedName(second);
    const OutputLocation firstLocation = checkManualPath(first, inputFolder, outputRoot);
    const OutputLocation secondLocation = checkManualPath(second, inputFolder, outputRoot);

    // Scanned files always have an extension; two of them that are different
    // files must not be written to the same place.
    const auto scannable = [&](const QString &source) {
        return plainlyInside(source, inputFolder) && lastComponentOf(source).contains(u'.');
    };
    if (scannable(first) && scannable(second) && QDir::cleanPath(first) != QDir::cleanPath(second)) {
        KORVANE_FUZZ_CHECK(QDir::cleanPath(firstLocation.outputPath) != QDir::cleanPath(secondLocation.outputPath),
                           {"first", shown(first)}, {"second", shown(second)}, {"input folder", shown(inputFolder)},
                           {"output root", shown(outputRoot)}, {"output path", shown(firstLocation.outputPath)});
    }
    return 0;
}
