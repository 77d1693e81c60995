#pragma once

// What a run left behind, as the output tests look at it: the entries of a
// folder (hidden ones too) and the output paths the stand-in packager was
// handed.

#include "tst_manual_support.h"

#include <QDir>
#include <QDirIterator>
#include <QStringList>

namespace korvane::testing {

// Every entry below `folder`, hidden ones too, relative and sorted.
inline QStringList treeOf(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(folder).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

// The output paths the stand-in was handed, one a run.
inline QStringList packagerOutputPaths(const QString &recordFile)
{
    QStringList paths;
    for (const QByteArray &line : readFile(recordFile).split('\n')) {
        const QList<QByteArray> arguments = line.split(' ');
        if (arguments.size() == 8)
            paths << QString::fromUtf8(QByteArray::fromBase64(QByteArray::fromHex(arguments.at(7))));
    }
    return paths;
}

} // namespace korvane::testing
