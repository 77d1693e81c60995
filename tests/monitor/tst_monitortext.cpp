/*
 * Builds snapshots and fleet views by hand and compares the metrics text, health answer, status
 * page, fleet table and fleet JSON made from them. No server, database or real clock takes part:
 * times are offsets from one fixed moment, so the expected ages are exact. Most tests start from
 * the same watching snapshot and change the few fields they are about. Text that comes from
 * outside, such as paths, host names and error messages, gets extra attention, because each output
 * format needs its own escaping.
 */
#include "FleetText.h"
#include "Health.h"
#include "MetricsText.h"
#include "MonitorSnapshot.h"
#include "StatusPage.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>

using namespace korvane;

namespace {

// The moment used as "now" for snapshots and registry readings. An age in an expected text is the
// difference to it: kNow.addSecs(-75) has to show as 1m 15s.
const QDateTime kNow = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

// The baseline is watching, last looked two seconds ago and has no problem set, so a test that
// changes one field can put a changed output down to that field.
MonitorSnapshot watchingSnapshot()
{
    MonitorSnapshot snapshot;
    snapshot.root = QStringLiteral("/srv/media");
    snapshot.logLocation = QStringLiteral("/var/lib/korvane/log.db");
    snapshot.takenAt = kNow;
    snapshot.status.watching = true;
    snapshot.status.since = kNow.addSecs(-600);
    snapshot.status.lastLookEnded = kNow.addSecs(-2);
    // Created with their bucket bounds because a histogram is written out bucket by bucket.
    snapshot.packagerSeconds = Histogram(packagerSecondsBuckets());
    snapshot.passSeconds = Histogram(passSecondsBuckets());
    return snapshot;
}

// The folders are built from the host, so special characters in a host name reach the folder
// columns too: "h%2" also gives /srv/h%2.
RegisteredWatcher registered(const QString &host, WatcherState state)
{
    RegisteredWatcher watcher;
    watcher.host = host;
    watcher.processId = 4242;
    watcher.watchedFolder = QStringLiteral("/srv/") + host;
    watcher.outputFolder = QStringLiteral("/out/") + host;
    watcher.started = kNow.addSecs(-3600);
    watcher.lastLook = kNow.addSecs(-5);
    watcher.report.state = state;
    return watcher;
}

// The value of the sample `name{labels}` in a metrics text; nothing when absent.
std::optional<double> sample(const QByteArray &text, const QString &nameAndLabels)
{
    for (const QString &line : QString::fromUtf8(text).split(u'\n')) {
        // The space after the labels forces a match on the complete name and label set; without it
        // a shorter name or a partial label list could pick up another sample's line.
        if (line.startsWith(nameAndLabels + u' '))
            return line.mid(nameAndLabels.size() + 1).toDouble();
    }
    // Nothing, not 0, so that a missing sample cannot pass for a sample whose value is 0.
    return std::nullopt;
}

} // namespace

// The plain functions the fleet view is made of, over snapshots made here.
class TestMonitorText : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void histogramCountsIntoItsBuckets();
    void metricsCarryHelpTypeAndRoot();
    void metricsValues_data();
    void metricsValues();
    void labelValuesAreEscaped_data();
    void labelValuesAreEscaped();
    void health_data();
    void health();
    void pageEscapesOutsideText();
    void placeholdersInOutsideTextStayAsTheyAre();
    void pageListsWhatWatchingDoes();
    void fleetHealth_data();
    void fleetHealth();
    void fleetTableAlignsItsColumns();
    void fleetJsonKeys();
    void elapsed_data();
    void elapsed();
};

void TestMonitorText::histogramCountsIntoItsBuckets()
{
    // Two bounds make three counters, the last for values above 5, and a value equal to a bound
    // belongs to that bound's bucket. So 0.5 and 1.0 count in the first, 3.0 in the second, 7.0
    // and 9.0 in the third: 2, 1, 2. The sum is 0.5 + 1 + 3 + 7 + 9 = 20.5.
    Histogram histogram({1, 5});
    for (const double value : {0.5, 1.0, 3.0, 7.0, 9.0})
        histogram.observe(value);
    QCOMPARE(histogram.counts, (QList<quint64>{2, 1, 2}));
    QCOMPARE(histogram.count, quint64(5));
    QCOMPARE(histogram.sum, 20.5);
    MonitorSnapshot snapshot = watchingSnapshot();
    snapshot.packagerSeconds = histogram;
    const QByteArray text = metricsText(snapshot);
    // Cumulative buckets, +Inf equal to the count.
    QCOMPARE(sample(text, R"(korvane_packager_seconds_bucket{root="/srv/media",le="1"})"), 2.0);
    // The histogram stores separate counts but the text adds them up: 2 for le="1", 2 + 1 = 3 for
    // le="5", 3 + 2 = 5 for +Inf.
    QCOMPARE(sample(text, R"(korvane_packager_seconds_bucket{root="/srv/media",le="5"})"), 3.0);
    QCOMPARE(sample(text, R"(korvane_packager_seconds_bucket{root="/srv/media",le="+Inf"})"), 5.0);
    QCOMPARE(sample(text, R"(korvane_packager_seconds_sum{root="/srv/media"})"), 20.5);
    QCOMPARE(sample(text, R"(korvane_packager_seconds_count{root="/srv/media"})"), 5.0);
}

void TestMonitorText::metricsCarryHelpTypeAndRoot()
{
    // Uses the unchanged baseline, so metrics with nothing to count yet must still be written.
    const QString text = QString::fromUtf8(metricsText(watchingSnapshot()));
    const QList<std::pair<QString, QString>> metrics{
        {"korvane_files_encrypted_total", "counter"},
        {"korvane_files_failed_total", "counter"},
        {"korvane_packager_seconds", "histogram"},
        {"korvane_files_in_flight", "gauge"},
        {"korvane_pass_seconds", "histogram"},
        {"korvane_last_look_timestamp_seconds", "gauge"},
        {"korvane_log_up", "gauge"},
        {"korvane_watched_root_up", "gauge"},
        {"korvane_folders_provisioned_total", "counter"},
        {"korvane_profiles_created_total", "counter"},
        {"korvane_claims_renewal_failures_total", "counter"},
    };
    for (const auto &[name, type] : metrics) {
        // The space after %1 keeps korvane_packager_seconds from being satisfied by a longer name
        // that starts the same way.
        QVERIFY2(text.contains(QStringLiteral("# HELP %1 ").arg(name)), qPrintable(name));
        QVERIFY2(text.contains(QStringLiteral("# TYPE %1 %2\n").arg(name, type)), qPrintable(name));
    }
    // Every sample has the root label.
    for (const QString &line : text.split(u'\n', Qt::SkipEmptyParts)) {
        // The closing brace is left out of the search because bucket samples carry a second label,
        // le, after the root.
        if (!line.startsWith(u'#'))
            QVERIFY2(line.contains(QStringLiteral("{root=\"/srv/media\"")), qPrintable(line));
    }
}

// The change column names an edit that metricsValues() makes to the baseline. A text that matches
// none of its branches leaves the baseline as it is, which gives the "up" rows and the last look.
// A new edit needs both a row here and a branch there.
void TestMonitorText::metricsValues_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("sample");
    QTest::addColumn<double>("value");
    QTest::newRow("encrypted") << "encrypted"
                               << "korvane_files_encrypted_total" << 7.0;
    QTest::newRow("failed") << "failed"
                            << "korvane_files_failed_total" << 2.0;
    QTest::newRow("in flight") << "in flight"
                               << "korvane_files_in_flight" << 3.0;
    QTest::newRow("log up") << ""
                            << "korvane_log_up" << 1.0;
    QTest::newRow("log down") << "log problem"
                              << "korvane_log_up" << 0.0;
    QTest::newRow("root up") << ""
                             << "korvane_watched_root_up" << 1.0;
    QTest::newRow("root down") << "folder problem"
                               << "korvane_watched_root_up" << 0.0;
    QTest::newRow("last look") << ""
                               << "korvane_last_look_timestamp_seconds" << double(kNow.addSecs(-2).toSecsSinceEpoch());
    // A watcher that has not finished a look has an invalid date, and that must come out as 0.
    QTest::newRow("no look yet") << "no look"
                                 << "korvane_last_look_timestamp_seconds" << 0.0;
    QTest::newRow("provisioned") << "provisioned"
                                 << "korvane_folders_provisioned_total" << 4.0;
    QTest::newRow("profiles") << "profiles"
                              << "korvane_profiles_created_total" << 5.0;
    QTest::newRow("renewal failures") << "renewals"
                                      << "korvane_claims_renewal_failures_total" << 6.0;
}

void TestMonitorText::metricsValues()
{
    QFETCH(QString, change);
    QFETCH(QString, sample);
    QFETCH(double, value);
    MonitorSnapshot snapshot = watchingSnapshot();
    // A reference into the snapshot, not a copy, so the edits below reach metricsText().
    WatchStatus &status = snapshot.status;
    if (change == u"encrypted")
        status.encrypted = 7;
    else if (change == u"failed")
        status.failed = 2;
    else if (change == u"in flight")
        status.filesInFlight = 3;
    else if (change == u"log problem")
        status.logProblem = QStringLiteral("connection refused");
    else if (change == u"folder problem")
        status.watchedFolderProblem = QStringLiteral("No such file or directory");
    else if (change == u"no look")
        status.lastLookEnded = QDateTime();
    else if (change == u"provisioned")
        status.foldersProvisioned = 4;
    else if (change == u"profiles")
        status.profilesCreated = 5;
    else if (change == u"renewals")
        status.claimRenewalFailures = 6;
    // The leading :: is needed because QFETCH declares a local string called sample, which hides
    // the function of that name.
    QCOMPARE(::sample(metricsText(snapshot), sample + QStringLiteral("{root=\"/srv/media\"}")), value);
}

// The expected labels are raw strings, so their backslashes are real characters of the output. In
// the "line end" row the root holds an actual line feed, while the label holds a backslash
// followed by the letter n.
void TestMonitorText::labelValuesAreEscaped_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("label");
    QTest::newRow("plain") << "/srv/a b"
                           << R"(root="/srv/a b")";
    QTest::newRow("quote") << R"(/srv/"x")"
                           << R"(root="/srv/\"x\"")";
    QTest::newRow("backslash") << R"(/srv/a\b)"
                               << R"(root="/srv/a\\b")";
    QTest::newRow("line end") << "/srv/a\nb"
                              << R"(root="/srv/a\nb")";
    QTest::newRow("not ASCII") << "/srv/電影"
                               << R"(root="/srv/電影")";
}

void TestMonitorText::labelValuesAreEscaped()
{
    QFETCH(QString, root);
    QFETCH(QString, label);
    MonitorSnapshot snapshot = watchingSnapshot();
    snapshot.root = root;
    const QString text = QString::fromUtf8(metricsText(snapshot));
    // Looks for the whole sample up to its line end, so a label that is escaped correctly but
    // followed by stray text fails too.
    QVERIFY2(text.contains(QStringLiteral("korvane_log_up{") + label + QStringLiteral("} 1\n")), qPrintable(text));
    // Each sample stays on its line.
    QCOMPARE(text.split(u'\n', Qt::SkipEmptyParts).filter(QRegularExpression("^korvane_log_up")).size(), 1);
}

// Any one of three conditions turns the answer from 200 to 503: not watching, a log problem or a
// folder problem. With both problems present, the folder's is the one reported.
void TestMonitorText::health_data()
{
    QTest::addColumn<bool>("watching");
    QTest::addColumn<QString>("logProblem");
    QTest::addColumn<QString>("folderProblem");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QString>("reason");
    QTest::newRow("watching") << true << ""
                              << "" << 200 << "watching";
    QTest::newRow("not watching") << false << ""
                                  << "" << 503 << "not watching";
    // The line feed inside the problem text must become a space, which keeps the reason on one
    // line.
    QTest::newRow("log unusable") << true << "server closed\nthe connection"
                                  << "" << 503 << "the processing log cannot be used: server closed the connection";
    QTest::newRow("watched folder gone") << true << ""
                                         << "No such file or directory" << 503
                                         << "the watched folder cannot be listed: No such file or directory";
    QTest::newRow("both: the folder first")
        << true << "timeout"
        << "Permission denied" << 503 << "the watched folder cannot be listed: Permission denied";
}

void TestMonitorText::health()
{
    QFETCH(bool, watching);
    QFETCH(QString, logProblem);
    QFETCH(QString, folderProblem);
    QFETCH(int, httpStatus);
    QFETCH(QString, reason);
    WatchStatus status;
    status.watching = watching;
    // Set only when the row has a text, so the other rows test a status whose problem fields were
    // never touched.
    if (!logProblem.isEmpty())
        status.logProblem = logProblem;
    if (!folderProblem.isEmpty())
        status.watchedFolderProblem = folderProblem;
    const HealthAnswer answer = healthOf(status);
    QCOMPARE(answer.httpStatus, httpStatus);
    QCOMPARE(answer.reason, reason);
}

void TestMonitorText::pageEscapesOutsideText()
{
    // Holds the characters HTML treats specially: angle brackets, ampersand and both quotes. It is
    // used as a file name in flight, in an outcome and in a watcher's last failure, so each of
    // those places has to escape it.
    const QString markup = QStringLiteral("<script>alert(1)</script>&\"'.mp4");
    MonitorSnapshot snapshot = watchingSnapshot();
    snapshot.root = QStringLiteral("/srv/<i>root</i>");
    snapshot.status.inFlightFiles = {{QStringLiteral("/srv/") + markup, kNow.addSecs(-75)}};
    snapshot.recentOutcomes = {
        {kNow, QStringLiteral("/srv/") + markup, FileStatus::failed, QStringLiteral("<b>bad</b>")}};
    snapshot.status.logProblem = QStringLiteral("<img src=x>");
    FleetView fleet;
    // The page lists watchers only from a reading that succeeded; an unreadable fleet would leave
    // the host and failure texts below untested.
    fleet.readable = true;
    fleet.readAt = kNow;
    RegisteredWatcher other = registered(QStringLiteral("<host>"), WatcherState::watching);
    other.report.lastFailureFile = markup;
    other.report.lastFailureReason = QStringLiteral("</td><td>");
    fleet.watchers = {other};
    snapshot.fleet = fleet;
    const QString page = QString::fromUtf8(statusPage(snapshot));
    // These searches cover the whole page, so the page's own markup cannot use <i> or <img> either
    // without failing here.
    for (const QString &raw : {QStringLiteral("<script>"), QStringLiteral("<i>"), QStringLiteral("<b>bad"),
                               QStringLiteral("<img"), QStringLiteral("<host>"), QStringLiteral("</td><td>\n")})
        QVERIFY2(!page.contains(raw), qPrintable(raw));
    // The expected text ends after the double quote, so the way a single quote is written is left
    // open.
    QVERIFY(page.contains(QStringLiteral("&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;")));
    QVERIFY(page.contains(QStringLiteral("/srv/&lt;i&gt;root&lt;/i&gt;")));
    QVERIFY(page.contains(QStringLiteral("&lt;b&gt;bad&lt;/b&gt;")));
    QVERIFY(page.contains(QStringLiteral("&lt;host&gt;")));
    // Nothing on the page runs.
    QVERIFY(!page.contains(QStringLiteral("<script"), Qt::CaseInsensitive));
}

void TestMonitorText::placeholdersInOutsideTextStayAsTheyAre()
{
    // A name holding "%2" is text, not a place for the next value.
    FleetView fleet;
    fleet.readable = true;
    fleet.readAt = kNow;
    // With chained QString::arg() calls, a marker inside a value already inserted is taken for a
    // place to fill. Had the host gone in first, its "%2" would then be replaced by a later value.
    RegisteredWatcher watcher = registered(QStringLiteral("h%2"), WatcherState::watching);
    // Markers with different numbers sit in the file, the failure and the reason, so that a
    // replacement in any one of these fields shows up.
    watcher.report.inFlight = {{QStringLiteral("/srv/%1%3.mp4"), kNow.addSecs(-5)}};
    watcher.report.lastFailureFile = QStringLiteral("/srv/%4.mp4");
    watcher.report.lastFailureReason = QStringLiteral("exit %5");
    fleet.watchers = {watcher};
    MonitorSnapshot snapshot = watchingSnapshot();
    snapshot.fleet = fleet;
    const QString page = QString::fromUtf8(statusPage(snapshot));
    QVERIFY2(page.contains(QStringLiteral("<tr class=\"watcher\"><td>h%2</td><td>4242</td>")), qPrintable(page));
    QVERIFY2(page.contains(QStringLiteral("<td>/srv/h%2</td>")), qPrintable(page));
    QVERIFY2(page.contains(QStringLiteral("<td class=\"failure\">/srv/%4.mp4: exit %5</td>")), qPrintable(page));
    const QString table = fleetTable(fleet);
    // fleetTable() is given no clock, so the age is counted from the reading's own readAt: kNow
    // less kNow - 5 gives 5s.
    QVERIFY2(table.contains(QStringLiteral("  h%2 4242: /srv/%1%3.mp4 for 5s\n")), qPrintable(table));
}

void TestMonitorText::pageListsWhatWatchingDoes()
{
    MonitorSnapshot snapshot = watchingSnapshot();
    snapshot.status.encrypted = 12;
    snapshot.status.encryptedLastHour = 3;
    snapshot.status.inFlightFiles = {{QStringLiteral("/srv/media/a.mp4"), kNow.addSecs(-75)}};
    // Twenty outcomes with different names, all of which must get a row; the count further down
    // would catch a lower limit on the list.
    for (int i = 0; i < 20; ++i)
        snapshot.recentOutcomes.append({kNow, QStringLiteral("/srv/media/%1.mp4").arg(i), FileStatus::completed, {}});
    const QString page = QString::fromUtf8(statusPage(snapshot));
    QVERIFY(page.startsWith(QStringLiteral("<!DOCTYPE html>")));
    QVERIFY(page.contains(QStringLiteral("<meta http-equiv=\"refresh\" content=\"5\">")));
    QVERIFY(page.contains(QStringLiteral("name=\"viewport\"")));
    QVERIFY(page.contains(QStringLiteral("<td class=\"state watching\">watching</td>")));
    QVERIFY(page.contains(QStringLiteral("12 (3 in the last hour)")));
    // 75 seconds before the snapshot's takenAt is one minute and 15 seconds.
    QVERIFY(page.contains(QStringLiteral("<tr><td>/srv/media/a.mp4</td><td>1m 15s</td></tr>")));
    QCOMPARE(page.count(QStringLiteral("<tr class=\"outcome\">")), 20);
    // Without a registry reading there is no list of watchers.
    QVERIFY(!page.contains(QStringLiteral("id=\"watchers\"")));
    FleetView fleet;
    // A fleet that is set but unreadable differs from no fleet at all: the page then has to say
    // why the reading failed.
    fleet.readable = false;
    fleet.problem = QStringLiteral("connection refused");
    snapshot.fleet = fleet;
    QVERIFY(QString::fromUtf8(statusPage(snapshot)).contains(QStringLiteral("could not be read: connection refused")));
}

// States travel as int and are cast back in fleetHealth(). A stopped watcher does not spoil the
// fleet's health, while one that is gone, waiting for the log or without its share does. An empty
// fleet counts as healthy.
void TestMonitorText::fleetHealth_data()
{
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<bool>("healthy");
    QTest::newRow("none") << QList<int>{} << true;
    QTest::newRow("all watching") << QList<int>{int(WatcherState::watching), int(WatcherState::watching)} << true;
    QTest::newRow("one stopped") << QList<int>{int(WatcherState::watching), int(WatcherState::stopped)} << true;
    QTest::newRow("one gone") << QList<int>{int(WatcherState::watching), int(WatcherState::gone)} << false;
    QTest::newRow("one waiting for the log") << QList<int>{int(WatcherState::waitingForLog)} << false;
    QTest::newRow("one whose share is gone") << QList<int>{int(WatcherState::shareGone)} << false;
}

void TestMonitorText::fleetHealth()
{
    QFETCH(QList<int>, states);
    QFETCH(bool, healthy);
    FleetView fleet;
    fleet.readable = true;
    // The list size at that moment numbers the hosts h0, h1 and so on, which keeps them distinct.
    for (const int state : states)
        fleet.watchers.append(registered(QStringLiteral("h%1").arg(fleet.watchers.size()), WatcherState(state)));
    QCOMPARE(fleetIsHealthy(fleet), healthy);
    // The JSON must agree with fleetIsHealthy(). A missing key would read as false, so the healthy
    // rows also prove that the key is there.
    QCOMPARE(fleetJson(fleet, {}).value(QStringLiteral("healthy")).toBool(), healthy);
}

void TestMonitorText::fleetTableAlignsItsColumns()
{
    FleetView fleet;
    fleet.readable = true;
    fleet.readAt = kNow;
    RegisteredWatcher first = registered(QStringLiteral("a"), WatcherState::watching);
    // 130 seconds before readAt is 2 * 60 + 10, shown as 2m 10s.
    first.report.inFlight = {{QStringLiteral("/srv/a/x.mp4"), kNow.addSecs(-130)}};
    RegisteredWatcher second = registered(QStringLiteral("a-much-longer-host"), WatcherState::gone);
    // \x1b is the escape character, and ESC [2J tells a terminal to clear its screen. The table
    // has to print it as the four visible characters \x1b, so a file name cannot act on the
    // terminal of whoever reads it.
    second.report.lastFailureFile = QStringLiteral("/srv/b/y\x1b[2J.mp4");
    second.report.lastFailureReason = QStringLiteral("exit status 3");
    fleet.watchers = {first, second};
    // Large enough to show digit grouping or exponent notation, neither of which may appear.
    fleet.totals.filesRecorded = 1000000;
    fleet.totals.claimsHeld = 1;
    fleet.totals.oldestClaimAge = std::chrono::seconds(65);
    const QStringList lines = fleetTable(fleet).split(u'\n');
    QVERIFY(lines.at(0).startsWith(QStringLiteral("HOST ")));
    // The state column starts at the same place on every row.
    const qsizetype stateColumn = lines.at(0).indexOf(QStringLiteral("STATE"));
    QCOMPARE(lines.at(1).indexOf(QStringLiteral("watching")), stateColumn);
    QCOMPARE(lines.at(2).indexOf(QStringLiteral("gone")), stateColumn);
    const QString text = fleetTable(fleet);
    QVERIFY2(text.contains(QStringLiteral("/srv/a/x.mp4 for 2m 10s")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("/srv/b/y\\x1b[2J.mp4: exit status 3")), qPrintable(text));
    QVERIFY(!text.contains(QChar(0x1b)));
    QVERIFY(text.contains(QStringLiteral("Files recorded: 1000000\n")));
    QVERIFY(text.contains(QStringLiteral("Claims held: 1 (oldest 1m 05s)\n")));
}

void TestMonitorText::fleetJsonKeys()
{
    FleetView fleet;
    fleet.readable = true;
    fleet.readAt = kNow;
    RegisteredWatcher watcher = registered(QStringLiteral("a"), WatcherState::shareGone);
    watcher.report.inFlight = {{QStringLiteral("/srv/a/x.mp4"), kNow.addSecs(-30)}};
    watcher.report.lastFailureFile = QStringLiteral("/srv/a/y.mp4");
    watcher.report.lastFailureReason = QStringLiteral("exit status 3");
    fleet.watchers = {watcher};
    const QJsonObject json = fleetJson(fleet, QStringLiteral("postgresql://db/log"));
    // QJsonObject returns its keys sorted, so the expected lists are alphabetical. They are
    // compared whole: a key added, renamed or dropped fails here, as programs reading the JSON
    // depend on these names.
    QStringList keys = json.keys();
    QCOMPARE(keys, (QStringList{"healthy", "log", "read_at", "totals", "watchers"}));
    QCOMPARE(json.value("totals").toObject().keys(),
             (QStringList{"claims_held", "files_recorded", "folders_mapped", "folders_partly_provisioned",
                          "oldest_claim_seconds"}));
    // With no watcher in the array this would be an empty object, and the key comparison below
    // would fail.
    const QJsonObject row = json.value("watchers").toArray().at(0).toObject();
    QCOMPARE(row.keys(),
             (QStringList{"encrypted_last_hour", "encrypted_since_start", "failed_last_hour", "failed_since_start",
                          "host", "in_flight", "last_failure", "last_look", "look_interval_seconds", "output_folder",
                          "pid", "started", "state", "watched_folder"}));
    // States are written in snake case: shareGone becomes share_gone.
    QCOMPARE(row.value("state").toString(), "share_gone");
    // Ages are plain numbers of seconds in the JSON, counted from readAt, unlike the worded ages
    // of the table.
    QCOMPARE(row.value("in_flight").toArray().at(0).toObject().value("seconds").toInt(), 30);
    QCOMPARE(row.value("last_failure").toObject().value("reason").toString(), "exit status 3");
}

// The two largest units are shown and the smaller one is padded to two digits. 65 is 1 * 60 + 5,
// so "1m 05s"; 7385 is 2 * 3600 + 3 * 60 + 5, and the last 5 seconds are dropped to give "2h 03m".
// A negative span, as when two machines' clocks differ, is held at 0s.
void TestMonitorText::elapsed_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << qint64(0) << "0s";
    QTest::newRow("negative, a clock behind") << qint64(-5) << "0s";
    QTest::newRow("seconds") << qint64(59) << "59s";
    QTest::newRow("minutes") << qint64(65) << "1m 05s";
    QTest::newRow("hours") << qint64(7385) << "2h 03m";
}

void TestMonitorText::elapsed()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(elapsedText(seconds), text);
}

QTEST_GUILESS_MAIN(TestMonitorText)
#include "tst_monitortext.moc"
