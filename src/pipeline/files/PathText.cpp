/*
 * Joins, trims and compares folder paths, asking the file system only when containment is tested.
 */
#include "PathText.h"

#include <QDir>
#include <QFileInfo>

namespace korvane {

namespace {

QString canonicalOrClean(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // The canonical path is empty when nothing exists there; a relative path is then taken from
    // the current directory.
    return canonical.isEmpty() ? QDir::cleanPath(QDir::current().absoluteFilePath(path)) : canonical;
}

} // namespace

QString joinPath(const QString &folder, const QString &name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

QString withoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

bool canNameOneFolder(const QString &id)
{
    return !id.contains(u'/') && !id.contains(QChar(0));
}

bool isSameOrInside(const QString &folder, const QString &container)
{
    const QString inner = canonicalOrClean(folder);
    const QString outer = canonicalOrClean(container);
    // The added slash keeps /a/bc from counting as inside /a/b.
    return inner == outer || outer == u"/" || inner.startsWith(outer + u'/');
}

} // namespace korvane
