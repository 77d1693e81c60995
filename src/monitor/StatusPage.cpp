/*
 * Builds the status page as one HTML string from a snapshot. statusPage works from top to bottom:
 * this watcher's table, the files in flight, the last outcomes, the registered watchers if there
 * is a reading of them, and a closing line. The helpers above it turn times and states into words
 * and style classes and escape text for HTML. No state is kept, and all times and counts come from
 * the snapshot passed in.
 */
#include "StatusPage.h"

#include "FleetText.h"
#include "MonitorSnapshot.h"

namespace korvane {

namespace {

// Replaces the characters that HTML gives a meaning to, so a file called a<b>.mp4 is shown by its
// name and not read as a tag.
QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

// The time zone is that of the machine running the watcher, not of the browser. A time not yet set
// shows as a dash.
QString timeText(const QDateTime &time)
{
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QStringLiteral("–");
}

// The word serves as both the text and the style class of an outcome. Every status but failed
// reads as encrypted, so this is only fit for finished files; WatchMonitor records just completed
// and failed ones.
QString statusWord(FileStatus status)
{
    return status == FileStatus::failed ? QStringLiteral("failed") : QStringLiteral("encrypted");
}

// The class names here must match those given by stateClass and statusWord and those written into
// the page below. A renamed class would lose its colour without an error.
const char kStyle[] = "body{font-family:system-ui,sans-serif;margin:1em;color:#222;background:#fafafa}"
                      "h1{font-size:1.3em}h2{font-size:1.1em;margin-top:1.5em}"
                      "table{border-collapse:collapse;width:100%;font-size:.9em}"
                      "th,td{text-align:left;padding:.3em .5em;border-bottom:1px solid #ddd;vertical-align:top;"
                      "overflow-wrap:break-word}th,.time{white-space:nowrap}.failure{overflow-wrap:anywhere}"
                      ".state{font-weight:bold}.watching{color:#17692e}.stalled,.gone,.failed{color:#b3261e}"
                      ".stopped{color:#666}.scroll{overflow-x:auto}";

// The state's class on the page: the ones to look at stand out.
QString stateClass(WatcherState state)
{
    // There is no default branch, so a compiler that checks enum switches can point out a state
    // added later. Until it is given a case, such a state would show as stalled.
    switch (state) {
    case WatcherState::watching:
        return QStringLiteral("watching");
    case WatcherState::stopped:
        return QStringLiteral("stopped");
    case WatcherState::gone:
        return QStringLiteral("gone");
    case WatcherState::waitingForLog:
    case WatcherState::shareGone:
        break;
    }
    return QStringLiteral("stalled");
}

} // namespace

QByteArray statusPage(const MonitorSnapshot &snapshot)
{
    // Both come from the same snapshot, so the state shown and the counts below it belong to one
    // moment.
    const WatchStatus &status = snapshot.status;
    const WatcherState state = status.state();
    QString page;
    page += QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                           "<meta http-equiv=\"refresh\" content=\"5\">"
                           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                           "<title>Korvane watcher: %1</title><style>%2</style></head><body>\n")
                .arg(escaped(snapshot.root), QLatin1String(kStyle));
    page += QStringLiteral("<h1>Watching %1</h1>\n").arg(escaped(snapshot.root));
    page += QStringLiteral("<table id=\"this-watcher\">"
                           "<tr><th>State</th><td class=\"state %1\">%2</td></tr>")
                .arg(stateClass(state), escaped(watcherStateWords(state)));
    // The two problem rows appear only while there is a problem; otherwise the table goes straight
    // on to the log's location.
    if (status.watchedFolderProblem)
        page +=
            QStringLiteral("<tr><th>Watched folder</th><td>%1</td></tr>").arg(escaped(*status.watchedFolderProblem));
    if (status.logProblem)
        page += QStringLiteral("<tr><th>Processing log</th><td>%1</td></tr>").arg(escaped(*status.logProblem));
    page += QStringLiteral("<tr><th>Log</th><td>%1</td></tr>").arg(escaped(snapshot.logLocation));
    page += QStringLiteral("<tr><th>Since</th><td>%1</td></tr><tr><th>Last look</th><td>%2</td></tr>")
                .arg(timeText(status.since), timeText(status.lastLookEnded));
    // Each arg() call fills the lowest marker still left, so the order of the calls must follow
    // the order of the markers. Chaining works here because the values are numbers, which cannot
    // bring in a marker of their own.
    page += QStringLiteral("<tr><th>Encrypted</th><td id=\"encrypted\">%1 (%2 in the last hour)</td></tr>"
                           "<tr><th>Failed</th><td id=\"failed\">%3 (%4 in the last hour)</td></tr></table>\n")
                .arg(status.encryptedSinceStart())
                .arg(status.encryptedLastHour)
                .arg(status.failedSinceStart())
                .arg(status.failedLastHour);

    page += QStringLiteral("<h2>Files in flight</h2>\n");
    if (status.inFlightFiles.isEmpty()) {
        page += QStringLiteral("<p>None.</p>\n");
    } else {
        page += QStringLiteral("<table id=\"in-flight\"><tr><th>File</th><th>Running for</th></tr>");
        // The running time is measured up to the moment of the snapshot, not up to now, so it
        // agrees with the time given at the foot of the page.
        for (const FileInFlight &file : status.inFlightFiles)
            page += QStringLiteral("<tr><td>%1</td><td>%2</td></tr>")
                        .arg(escaped(file.filePath), elapsedText(file.started.secsTo(snapshot.takenAt)));
        page += QStringLiteral("</table>\n");
    }

    page += QStringLiteral("<h2>Last outcomes</h2>\n");
    if (snapshot.recentOutcomes.isEmpty()) {
        page += QStringLiteral("<p>None yet.</p>\n");
    } else {
        page += QStringLiteral("<table id=\"outcomes\"><tr><th>When</th><th>File</th><th>Outcome</th></tr>");
        for (const Outcome &outcome : snapshot.recentOutcomes) {
            // The bare word stays the style class, while the cell may also show a reason, such as
            // "failed: disk full". The joined text is escaped as a whole when it is inserted.
            QString what = statusWord(outcome.status);
            if (!outcome.reason.isEmpty())
                what += QStringLiteral(": ") + outcome.reason;
            page +=
                QStringLiteral(
                    "<tr class=\"outcome\"><td class=\"time\">%1</td><td>%2</td><td class=\"%3\">%4</td></tr>")
                    .arg(timeText(outcome.at), escaped(outcome.filePath), statusWord(outcome.status), escaped(what));
        }
        page += QStringLiteral("</table>\n");
    }

    // Without a reading the whole section is left out. A reading that failed still gets its
    // heading, with the reason in place of the table.
    if (snapshot.fleet) {
        const FleetView &fleet = *snapshot.fleet;
        page += QStringLiteral("<h2>Registered watchers</h2>\n");
        if (!fleet.readable) {
            page += QStringLiteral("<p class=\"stalled\">The registry could not be read: %1</p>\n")
                        .arg(escaped(fleet.problem));
        } else {
            page += QStringLiteral("<div class=\"scroll\"><table id=\"watchers\"><tr><th>Host</th><th>PID</th>"
                                   "<th>State</th><th>Watched</th><th>Last look</th><th>In flight</th>"
                                   "<th>Encrypted (1 h)</th><th>Failed (1 h)</th><th>Last failure</th></tr>");
            for (const RegisteredWatcher &watcher : fleet.watchers) {
                const WatcherReport &report = watcher.report;
                // Escaped part by part here and inserted as it is below; escaping it again there
                // would show the entities as text. It stays empty for a watcher with no failed
                // file.
                QString lastFailure;
                if (!report.lastFailureFile.isEmpty())
                    lastFailure =
                        escaped(report.lastFailureFile) + QStringLiteral(": ") + escaped(report.lastFailureReason);
                // One substitution: a name holding "%2" stays as it is.
                page += QStringLiteral("<tr class=\"watcher\"><td>%1</td><td>%2</td><td class=\"state %3\">%4</td>"
                                       "<td>%5</td><td class=\"time\">%6</td><td>%7</td><td>%8 (%9)</td>"
                                       "<td>%10 (%11)</td><td class=\"failure\">%12</td></tr>")
                            .arg(escaped(watcher.host), QString::number(watcher.processId), stateClass(report.state),
                                 escaped(watcherStateWords(report.state)), escaped(watcher.watchedFolder),
                                 timeText(watcher.lastLook), QString::number(report.inFlight.size()),
                                 QString::number(report.encryptedLastHour), QString::number(report.encryptedSinceStart),
                                 QString::number(report.failedLastHour), QString::number(report.failedSinceStart),
                                 lastFailure);
            }
            page += QStringLiteral("</table></div>\n");
            // These totals come from the registry reading, which may be older than the rest of the
            // page.
            page += QStringLiteral("<p>Folders mapped: %1 · files recorded: %2 · claims held: %3 · "
                                   "folders partly provisioned: %4</p>\n")
                        .arg(fleet.totals.foldersMapped)
                        .arg(fleet.totals.filesRecorded)
                        .arg(fleet.totals.claimsHeld)
                        .arg(fleet.totals.foldersProvisioning);
        }
    }
    page += QStringLiteral("<p><small>Taken %1 · <a href=\"/metrics\">metrics</a></small></p>\n</body></html>\n")
                .arg(timeText(snapshot.takenAt));
    // The encoding must agree with the charset named in the page's head and in the server's
    // content type, since the page holds characters outside ASCII.
    return page.toUtf8();
}

} // namespace korvane
