#include "CliText.h"

#include "TerminalText.h"

#include <QDir>
#include <QFileInfo>

namespace korvane::cli {

QString absoluteFolder(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString oneLine(QString text)
{
    text = text.trimmed();
    text.replace(u'\n', u' ');
    text.replace(u'\r', u' ');
    return withControlCharactersShown(text);
}

} // namespace korvane::cli
