/*
 * Text and checking helpers for the command line: they clean paths and messages for one-line
 * output, read bounded numbers, and check a command's folder pair. Text from outside goes through
 * withControlCharactersShown before it is printed.
 */
#include "CliText.h"

#include "Commands.h"
#include "DecimalInteger.h"
#include "PathText.h"
#include "TerminalText.h"

#include <QDir>
#include <QFileInfo>
#include <QTextStream>

namespace korvane::cli {

QString absolutePath(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString oneLine(QString text)
{
    // Trimming comes first so that a final line feed vanishes instead of turning into a space.
    // Inner breaks become spaces before control characters are made visible; "a\r\nb" ends up with
    // two spaces.
    text = text.trimmed();
    text.replace(u'\n', u' ');
    text.replace(u'\r', u' ');
    return withControlCharactersShown(text);
}

QString logUnusableLine(const QString &location, const QString &problem)
{
    // The two-argument arg() fills both markers in one pass, so a "%2" inside the location is not
    // replaced.
    return QStringLiteral("korvane-batch: the processing log %1 cannot be used: %2")
        .arg(withControlCharactersShown(location), oneLine(problem));
}

std::optional<qint64> wholeNumberIn(const QString &text, qint64 least, qint64 most)
{
    // Turns away a leading sign or space, as in "+4", whatever readDecimalInteger accepts.
    if (text.isEmpty() || !text.front().isDigit())
        return std::nullopt;
    const std::optional<qint64> value = readDecimalInteger(text);
    if (!value || *value < least || *value > most)
        return std::nullopt;
    return value;
}

std::optional<int> checkFolderPair(const QString &source, const char *sourceRole, const QString &output,
                                   const char *whyOutside)
{
    QTextStream err(stderr);
    if (!QFileInfo(source).isDir()) {
        err << "korvane-batch: the " << sourceRole << " folder does not exist: " << withControlCharactersShown(source)
            << '\n';
        return kExitFailure;
    }
    if (!QFileInfo(output).isDir()) {
        err << "korvane-batch: the output folder does not exist: " << withControlCharactersShown(output) << '\n';
        return kExitFailure;
    }
    if (isSameOrInside(output, source)) {
        err << "korvane-batch: the output folder must lie outside the " << sourceRole << " folder ("
            << withControlCharactersShown(output) << " is the " << sourceRole << " folder or inside it): " << whyOutside
            << '\n';
        // The arguments contradict each other here, hence the usage status; a missing folder gives
        // the failure status.
        return kExitUsage;
    }
    return std::nullopt;
}

const char *interruptedAgainLine(int jobs)
{
    return jobs > 1 ? "korvane-batch: interrupted again; leaving now, the running packagers finish their files by "
                      "themselves\n"
                    : "korvane-batch: interrupted again; leaving now, the running packager finishes its file by "
                      "itself\n";
}

} // namespace korvane::cli
