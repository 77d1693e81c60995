#include "CliText.h"

#include "DecimalInteger.h"
#include "TerminalText.h"

#include <QDir>
#include <QFileInfo>

namespace korvane::cli {

QString absolutePath(const QString &path)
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

QString logUnusableLine(const QString &location, const QString &problem)
{
    return QStringLiteral("korvane-batch: the processing log %1 cannot be used: %2")
        .arg(withControlCharactersShown(location), oneLine(problem));
}

std::optional<qint64> wholeNumberIn(const QString &text, qint64 least, qint64 most)
{
    if (text.isEmpty() || !text.front().isDigit())
        return std::nullopt;
    const std::optional<qint64> value = readDecimalInteger(text);
    if (!value || *value < least || *value > most)
        return std::nullopt;
    return value;
}

} // namespace korvane::cli
