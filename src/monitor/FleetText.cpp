/*
 * Renders one snapshot of the registered watchers and the log's totals, either as a text table for
 * people or as a JSON object for programs. Both forms walk the same watchers and measure ages
 * against the snapshot's readAt rather than the current clock, so all ages within one output
 * agree. The table passes outside text through cell and shows local time, while the JSON keeps the
 * strings raw and writes UTC. The health verdict is computed separately and is included only in
 * the JSON.
 */
#include "FleetText.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>

namespace korvane {

namespace {

QString timeText(const QDateTime &time)
{
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QStringLiteral("-");
}

// An invalid time becomes an empty string here, not the "-" of the table, so a reader of the JSON
// needs no special marker.
QString isoText(const QDateTime &time)
{
    return time.isValid() ? time.toUTC().toString(Qt::ISODate) : QString();
}

qint64 secondsBetween(const QDateTime &from, const QDateTime &to)
{
    // A start stamped later than readAt, as clocks that disagree can produce, counts as 0 instead
    // of a negative age. secsTo also gives 0 when either time is invalid.
    return std::max<qint64>(0, from.secsTo(to));
}

// One line of text, nothing that moves a terminal's cursor.
QString cell(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    // Tab and line feed are in this category too: a file name with a line feed shows \x0a and
    // cannot split its row.
    for (const QChar c : text)
        shown += c.category() == QChar::Other_Control
                     ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'))
                     : c;
    // An empty value still gets a visible mark, so that its column does not look like a gap.
    return shown.isEmpty() ? QStringLiteral("-") : shown;
}

// Takes two passes, because a column's width is known only after every row has been seen. Cells of
// 4 and 9 characters give a width of 9, so the shorter one is padded by 5 before the two-space
// gap.
QString aligned(const QList<QStringList> &rows)
{
    QList<qsizetype> widths;
    for (const QStringList &row : rows) {
        for (qsizetype column = 0; column < row.size(); ++column) {
            // The list grows by one as a new column is met, so rows may differ in length.
            if (widths.size() <= column)
                widths.append(0);
            widths[column] = std::max(widths[column], row.at(column).size());
        }
    }
    QString text;
    for (const QStringList &row : rows) {
        QString line;
        for (qsizetype column = 0; column < row.size(); ++column) {
            if (column > 0)
                line += QStringLiteral("  ");
            // The last cell of a row is left unpadded, which avoids trailing spaces after a short
            // last column.
            line += column + 1 < row.size() ? row.at(column).leftJustified(widths.at(column)) : row.at(column);
        }
        text += line + u'\n';
    }
    return text;
}

} // namespace

QString elapsedText(qint64 seconds)
{
    // Negative input is treated as 0 and gives "0s".
    seconds = std::max<qint64>(0, seconds);
    if (seconds < 60)
        return QStringLiteral("%1s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1m %2s").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    // Seconds are dropped from an hour on: 7385 gives 7385 / 3600 = 2 and 7385 / 60 % 60 = 3, so
    // "2h 03m".
    return QStringLiteral("%1h %2m").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'));
}

QString fleetTable(const FleetView &fleet)
{
    QList<QStringList> rows{{QStringLiteral("HOST"), QStringLiteral("PID"), QStringLiteral("STATE"),
                             QStringLiteral("WATCHED"), QStringLiteral("OUTPUT"), QStringLiteral("STARTED"),
                             QStringLiteral("LAST LOOK"), QStringLiteral("IN FLIGHT"), QStringLiteral("DONE 1H"),
                             QStringLiteral("FAILED 1H"), QStringLiteral("DONE"), QStringLiteral("FAILED"),
                             QStringLiteral("LAST FAILURE")}};
    // Collected in the same loop as the rows but appended after the whole table, since these
    // free-form lines would upset the column widths.
    QString flights;
    for (const RegisteredWatcher &watcher : fleet.watchers) {
        const WatcherReport &report = watcher.report;
        QString lastFailure = QStringLiteral("-");
        // The file name alone decides whether a failure is shown; a reason without a file leaves
        // "-".
        if (!report.lastFailureFile.isEmpty())
            lastFailure = cell(report.lastFailureFile) + QStringLiteral(": ") + cell(report.lastFailureReason);
        // The cells must keep the order of the headings above, as only their position ties them
        // together.
        rows.append({cell(watcher.host), QString::number(watcher.processId), watcherStateWords(report.state),
                     cell(watcher.watchedFolder), cell(watcher.outputFolder), timeText(watcher.started),
                     timeText(watcher.lastLook) + QStringLiteral(" (")
                         + elapsedText(secondsBetween(watcher.lastLook, fleet.readAt)) + QStringLiteral(" ago)"),
                     QString::number(report.inFlight.size()), QString::number(report.encryptedLastHour),
                     QString::number(report.failedLastHour), QString::number(report.encryptedSinceStart),
                     QString::number(report.failedSinceStart), lastFailure});
        // All four texts go into a single arg call, which substitutes them in one pass, so a "%1"
        // inside a file name is not taken for a placeholder.
        for (const FileInFlight &file : report.inFlight)
            flights += QStringLiteral("  %1 %2: %3 for %4\n")
                           .arg(cell(watcher.host), QString::number(watcher.processId), cell(file.filePath),
                                elapsedText(secondsBetween(file.started, fleet.readAt)));
    }
    // Emptiness is asked of the watchers because rows always holds the headings.
    QString text = fleet.watchers.isEmpty() ? QStringLiteral("No watcher is registered.\n") : aligned(rows);
    if (!flights.isEmpty())
        text += QStringLiteral("\nFiles in flight:\n") + flights;
    const LogTotals &totals = fleet.totals;
    // The fourth placeholder is empty when there is no oldest claim; with 3 claims and an age of
    // 125 seconds the line reads "Claims held: 3 (oldest 2m 05s)".
    text +=
        QStringLiteral("\nFolders mapped: %1\nFiles recorded: %2\nClaims held: %3%4\nFolders partly provisioned: %5\n")
            .arg(totals.foldersMapped)
            .arg(totals.filesRecorded)
            .arg(totals.claimsHeld)
            .arg(totals.oldestClaimAge ? QStringLiteral(" (oldest %1)").arg(elapsedText(totals.oldestClaimAge->count()))
                                       : QString())
            .arg(totals.foldersProvisioning);
    return text;
}

QJsonObject fleetJson(const FleetView &fleet, const QString &logLocation)
{
    QJsonArray watchers;
    for (const RegisteredWatcher &watcher : fleet.watchers) {
        const WatcherReport &report = watcher.report;
        // Strings go in without cell, because JSON does its own escaping and readers get the real
        // file name back.
        QJsonArray inFlight;
        for (const FileInFlight &file : report.inFlight)
            inFlight.append(QJsonObject{{QStringLiteral("file"), file.filePath},
                                        {QStringLiteral("started"), isoText(file.started)},
                                        {QStringLiteral("seconds"), secondsBetween(file.started, fleet.readAt)}});
        QJsonObject lastFailure;
        if (!report.lastFailureFile.isEmpty())
            lastFailure = {{QStringLiteral("file"), report.lastFailureFile},
                           {QStringLiteral("reason"), report.lastFailureReason}};
        // Every key is present for every watcher: without a failure, last_failure is null rather
        // than missing. The look interval is divided as a double to keep fractions, so a count of
        // 1500 is written as 1.5.
        watchers.append(QJsonObject{
            {QStringLiteral("host"), watcher.host},
            {QStringLiteral("pid"), watcher.processId},
            {QStringLiteral("watched_folder"), watcher.watchedFolder},
            {QStringLiteral("output_folder"), watcher.outputFolder},
            {QStringLiteral("started"), isoText(watcher.started)},
            {QStringLiteral("last_look"), isoText(watcher.lastLook)},
            {QStringLiteral("look_interval_seconds"), double(watcher.lookInterval.count()) / 1000},
            {QStringLiteral("state"), watcherStateKey(report.state)},
            {QStringLiteral("in_flight"), inFlight},
            {QStringLiteral("encrypted_last_hour"), report.encryptedLastHour},
            {QStringLiteral("failed_last_hour"), report.failedLastHour},
            {QStringLiteral("encrypted_since_start"), report.encryptedSinceStart},
            {QStringLiteral("failed_since_start"), report.failedSinceStart},
            {QStringLiteral("last_failure"), lastFailure.isEmpty() ? QJsonValue() : QJsonValue(lastFailure)},
        });
    }
    const LogTotals &totals = fleet.totals;
    // An absent oldest claim is written as null, which keeps it distinct from a claim of 0
    // seconds.
    return {
        {QStringLiteral("log"), logLocation},
        {QStringLiteral("read_at"), isoText(fleet.readAt)},
        {QStringLiteral("healthy"), fleetIsHealthy(fleet)},
        {QStringLiteral("watchers"), watchers},
        {QStringLiteral("totals"),
         QJsonObject{{QStringLiteral("folders_mapped"), totals.foldersMapped},
                     {QStringLiteral("files_recorded"), totals.filesRecorded},
                     {QStringLiteral("claims_held"), totals.claimsHeld},
                     {QStringLiteral("oldest_claim_seconds"),
                      totals.oldestClaimAge ? QJsonValue(qint64(totals.oldestClaimAge->count())) : QJsonValue()},
                     {QStringLiteral("folders_partly_provisioned"), totals.foldersProvisioning}}},
    };
}

bool fleetIsHealthy(const FleetView &fleet)
{
    // With no watcher registered this is true, since all_of holds for an empty list.
    return std::all_of(fleet.watchers.cbegin(), fleet.watchers.cend(), [](const RegisteredWatcher &watcher) {
        return watcher.report.state == WatcherState::watching || watcher.report.state == WatcherState::stopped;
    });
}

} // namespace korvane
