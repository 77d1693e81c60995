// The commands over the processing log alone: no sign-in, no service.

#include "CliText.h"
#include "CommandLine.h"
#include "Commands.h"

#include "Diagnostics.h"
#include "HistoryCsv.h"
#include "ProcessLog.h"
#include "TerminalText.h"

#include <QDate>
#include <QRegularExpression>
#include <QTextStream>

#include <algorithm>
#include <array>
#include <unistd.h>

namespace korvane::cli {

namespace {

// A day written YYYY-MM-DD, and nothing else.
std::optional<QDate> dayFrom(const QString &text)
{
    // The pattern settles the shape and QDate then settles the calendar. 2026-3-1 fails the first
    // test; 2026-02-30 passes it but is no valid day, so both give nullopt.
    static const QRegularExpression pattern(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    const QDate day = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    return day.isValid() ? std::optional<QDate>(day) : std::nullopt;
}

// A field of the text columns: on one line, no control character reaching
// the terminal, nothing trimmed.
QString cell(const QString &text)
{
    // A newline or tab left after the first step would break the row or shift its columns. A tab
    // between a and b comes out as a\x09b, six characters, and writeColumns measures that shown
    // text rather than the original.
    QString shown = withControlCharactersShown(text);
    shown.replace(u'\n', QStringLiteral("\\x0A"));
    shown.replace(u'\t', QStringLiteral("\\x09"));
    return shown;
}

// Goes over the rows twice: first for the widest cell of each column, then to write them padded to
// that width plus two spaces. If the longest cell of a column has 8 characters, the next column
// starts after 10. The last column is not padded, so lines get no trailing spaces from it. A
// heading is simply the first row and takes part in the widths.
template<size_t N>
void writeColumns(QTextStream &out, const QList<std::array<QString, N>> &rows)
{
    std::array<qsizetype, N> widths{};
    for (const auto &row : rows) {
        for (size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    }
    for (const auto &row : rows) {
        QString text;
        for (size_t c = 0; c < row.size(); ++c)
            text += c + 1 < row.size() ? row[c].leftJustified(widths[c] + 2) : row[c];
        out << text << '\n';
    }
}

// "failed, next try at 2026-03-01 14:05:40 (3 failures)"; a log that cannot
// list them (an older file opened read-only) has none to show.
void writeFailingFiles(QTextStream &out, const FailedFiles &failed)
{
    if (!failed.readable || failed.files.isEmpty())
        return;
    QList<std::array<QString, 2>> rows{{QStringLiteral("FAILING FILE"), QStringLiteral("STATUS")}};
    for (const FileFailure &failure : failed.files) {
        // Without a time for the next try, the text becomes "failed, next try at the next look (1
        // failure)".
        const QString when = failure.nextTry
                                 ? failure.nextTry->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                 : QStringLiteral("the next look");
        rows.append({cell(failure.filePath),
                     QStringLiteral("failed, next try at %1 (%2 %3)")
                         .arg(when)
                         .arg(failure.failures)
                         .arg(failure.failures == 1 ? QStringLiteral("failure") : QStringLiteral("failures"))});
    }
    // A blank line sets this table apart from the history above it, whose column widths are worked
    // out separately.
    out << '\n';
    writeColumns(out, rows);
}

} // namespace

// Handles the paths one by one and does not undo earlier removals when a later path fails. Removed
// paths are named on standard output and the others on standard error, so a script reading the
// output sees only what really went.
int runForgetCommand(const QStringList &args)
{
    CommandLine line(QStringLiteral("forget"), QStringLiteral("[--process-log URL] PATH..."),
                     QStringLiteral("Removes each file's record from the processing log, so that watching encrypts "
                                    "the file again."));
    line.addPositional(QStringLiteral("PATH"),
                       QStringLiteral("An encrypted file, as recorded or relative to the current folder."));
    line.addProcessLogOption();
    line.setUsageLineOnError(true);
    if (const auto exit = line.parse(args))
        return *exit;
    // Standard output carries what was forgotten, for scripts.
    setDiagnosticsToStandardError(true);
    const QStringList paths = line.positionalArguments();
    if (paths.isEmpty())
        return line.usageError(QStringLiteral("forget needs at least one PATH"));

    const std::shared_ptr<ProcessLog> log = chosenProcessLog(line);
    if (!log)
        return line.usageError(kEmptyProcessLogMessage);
    if (const std::optional<int> missing = refuseMissingProcessLogFile(line, *log))
        return *missing;
    QTextStream err(stderr);
    QTextStream out(stdout);
    int status = kExitSuccess;
    for (const QString &path : paths) {
        QString problem;
        ForgetResult result = log->forget(path, &problem);
        // As a watch pass records it: absolute and clean.
        const QString absolute = absolutePath(path);
        // The path is tried as typed first, and the absolute form only when that found no record
        // and differs from it. In /data, out/a.pdf is looked for under that text and then as
        // /data/out/a.pdf. An unusable log is not asked again.
        if (result == ForgetResult::noRecord && absolute != path)
            result = log->forget(absolute, &problem);
        switch (result) {
        case ForgetResult::removed:
            out << "forgotten " << cell(path) << '\n';
            break;
        case ForgetResult::noRecord:
            err << "korvane-batch: no record of " << cell(path) << '\n';
            // The failure sticks while the loop goes on: with three paths of which the second has
            // no record, the other two are still forgotten and the command exits with 1.
            status = kExitFailure;
            break;
        case ForgetResult::logUnusable:
            err << logUnusableLine(log->location(), problem) << '\n';
            // Trouble with the log itself ends the command at once, and the remaining paths are
            // not tried.
            return kExitFailure;
        }
    }
    return status;
}

int runHistoryCommand(const QStringList &args)
{
    CommandLine line(QStringLiteral("history"),
                     QStringLiteral("[--folder NAME] [--since YYYY-MM-DD] [--csv] [--process-log URL]"),
                     QStringLiteral("Lists the encrypted files of the processing log, newest first."));
    line.addValue(QStringLiteral("folder"), QStringLiteral("NAME"),
                  QStringLiteral("Only the files of the folder (profile) NAME."));
    line.addValue(QStringLiteral("since"), QStringLiteral("YYYY-MM-DD"),
                  QStringLiteral("Only files encrypted that local day or later."));
    line.addFlag(QStringLiteral("csv"), QStringLiteral("Write CSV with a header row instead of columns."));
    line.addProcessLogOption();
    line.setUsageLineOnError(true);
    if (const auto exit = line.parse(args))
        return *exit;
    // Standard output carries the history, for scripts.
    setDiagnosticsToStandardError(true);
    // Both filters are optional and stay unset when their option is absent. A --since value that
    // is not a day is refused rather than dropped, because dropping it would list the whole
    // history as if it had been asked for.
    HistoryQuery query;
    query.folder = line.value(QStringLiteral("folder"));
    if (const auto since = line.value(QStringLiteral("since"))) {
        query.since = dayFrom(*since);
        if (!query.since)
            return line.usageError(QStringLiteral("--since needs a day as YYYY-MM-DD: ")
                                   + withControlCharactersShown(*since));
    }

    const std::shared_ptr<ProcessLog> log = chosenProcessLog(line);
    if (!log)
        return line.usageError(kEmptyProcessLogMessage);
    if (const std::optional<int> missing = refuseMissingProcessLogFile(line, *log))
        return *missing;
    const History history = log->history(query);
    // An unreadable log is told apart from an empty one: it is a failure with a message, while an
    // empty history still succeeds.
    if (!history.readable) {
        QTextStream(stderr) << logUnusableLine(log->location(), history.problem) << '\n';
        return kExitFailure;
    }
    QTextStream out(stdout);
    if (line.isSet(QStringLiteral("csv"))) {
        // Into a file the fields go as they are (quoting keeps them whole); a
        // terminal gets no control character from outside.
        QList<HistoryRecord> records = history.records;
        // The loop changes the copied records through pointers to their four text fields. Output
        // sent to a pipe or a file skips it and keeps the original texts.
        if (::isatty(STDOUT_FILENO)) {
            for (HistoryRecord &record : records) {
                for (QString *field : {&record.filePath, &record.folderName, &record.licenseProfileId, &record.time})
                    *field = withControlCharactersShown(*field);
            }
        }
        // The CSV ends here, without the table of failing files, so its rows share one set of
        // columns.
        out << historyCsv(records);
        return kExitSuccess;
    }
    QList<std::array<QString, 4>> rows{
        {QStringLiteral("FILE"), QStringLiteral("FOLDER"), QStringLiteral("LICENCE PROFILE"), QStringLiteral("TIME")}};
    for (const HistoryRecord &record : history.records)
        rows.append({cell(record.filePath), cell(record.folderName), cell(record.licenseProfileId), cell(record.time)});
    writeColumns(out, rows);
    // The files watching keeps failing on, after the encrypted ones; they
    // belong to no folder name yet, so a --folder list leaves them out.
    if (!query.folder)
        writeFailingFiles(out, log->failedFiles());
    // Success means that the log could be read. A list with no records, or one followed by failing
    // files, also exits with 0.
    return kExitSuccess;
}

} // namespace korvane::cli
