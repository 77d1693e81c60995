/*
 * Joins and trims slash-separated paths as plain text, and checks IDs for characters a folder name
 * cannot hold.
 */
#include "PathText.h"

namespace korvane {

QString joinPath(const QString &folder, const QString &name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

QString withoutTrailingSlashes(QString path)
{
    // "/a//" becomes "/a", while "/" stays whole.
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

bool canNameOneFolder(const QString &id)
{
    return !id.contains(u'/') && !id.contains(QChar(0));
}

} // namespace korvane
