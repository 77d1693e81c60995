#include "PathElision.h"

#include <QFontMetrics>
#include <QStringList>

namespace korvane {

QString elidePath(const QString &path, const QFontMetrics &metrics, int width)
{
    if (metrics.horizontalAdvance(path) <= width)
        return path;
    const QString ellipsis(QChar(0x2026));
    const QStringList parts = path.split(u'/');
    const qsizetype last = parts.size() - 1;
    if (last < 1) // a bare name
        return metrics.elidedText(path, Qt::ElideMiddle, width);

    // Drop leading folders while more than the file and its sub-folder are left.
    for (qsizetype from = 1; from < last; ++from) {
        const QString candidate = ellipsis + u'/' + parts.mid(from).join(u'/');
        if (metrics.horizontalAdvance(candidate) <= width)
            return candidate;
    }
    const QString &file = parts.at(last);
    const QString &folder = parts.at(last - 1);
    const QString head = last > 1 ? ellipsis + u'/' : QString();
    const QString tail = u'/' + file;
    // The sub-folder shortened, so that the whole file name stays.
    const int folderRoom = width - metrics.horizontalAdvance(head + tail);
    if (!folder.isEmpty() && folderRoom >= metrics.horizontalAdvance(ellipsis)) {
        const QString shortened = metrics.elidedText(folder, Qt::ElideMiddle, folderRoom);
        if (metrics.horizontalAdvance(head + shortened + tail) <= width)
            return head + shortened + tail;
    }
    // Not even the file name fits beside a hint of its folder.
    const QString lead = ellipsis + u'/';
    return lead + metrics.elidedText(file, Qt::ElideMiddle, qMax(0, width - metrics.horizontalAdvance(lead)));
}

} // namespace korvane
