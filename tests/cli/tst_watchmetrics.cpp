/*
 * Starts watch with its HTTP server as a real process and reads it from outside. startWatch()
 * passes the folder, the account and the common log to ShortLookWatchers, servedUrl() learns the
 * address from standard error, and the tests then poll over HTTP, because the server's figures can
 * trail the lines on standard error. Metrics are piped to promtool and the status page is loaded
 * by Chromium, both through runTool(). The licence double lives for the whole class, so its
 * requests are compared as a difference.
 */
#include "HttpGet.h"
#include "LicenceServiceDouble.h"
#include "ShortLookWatchers.h"
#include "tst_manual_support.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <unistd.h>

using namespace korvane::testing;

namespace {

// The longest time for one wait; polling ends earlier once the condition is met.
constexpr int kWaitMs = 60000;

// The defaults describe a tool that did not start or did not finish, so check ran before trusting
// exitCode or the output.
struct ToolRun
{
    bool ran = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a tool to its end, with input as its whole standard input. If it does not start or end in
// time, the result is the default one, and leaving the function destroys the QProcess, which kills
// a tool still running.
ToolRun runTool(const QString &program, const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(kWaitMs))
        return {};
    process.write(input);
    // Sends the end of file that a tool reading standard input to its end, such as promtool, waits
    // for.
    process.closeWriteChannel();
    if (!process.waitForFinished(kWaitMs))
        return {};
    return {true, process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

// A tool the test needs: its path, or a failure that says how to get it.
#define REQUIRE_TOOL(variable, name, package)                                                                          \
    const QString variable = QStandardPaths::findExecutable(QStringLiteral(name));                                     \
    if (variable.isEmpty())                                                                                            \
        QFAIL(name " is missing: install the Debian package " package " (scripts/install-deps does)");

} // namespace

// watch --metrics as a monitoring system and an administrator's browser see
// it: a real korvane-batch process, its /metrics checked by promtool, its
// /healthz, and its status page loaded by headless Chromium.
class TestWatchMetrics : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void wrongAddressesEndBeforeSigningIn_data();
    void wrongAddressesEndBeforeSigningIn();
    void metricsPassPromtoolAndCount();
    void healthFollowsTheWatchedFolder();
    void statusPageInABrowser();

private:
    std::unique_ptr<WatchProcess> startWatch(const QString &folder, const QStringList &extraArguments,
                                             const QStringList &extraEnvironment = {});
    // The base URL the watcher says it serves, from its standard error.
    QString servedUrl(WatchProcess &watcher);
    // One log for all watchers of a test, which is how the status page of one can show a row for
    // another.
    QString log() const { return m_folders.path(QStringLiteral("log.db")); }

    std::unique_ptr<LicenceServiceDouble> m_double;
    ShortLookWatchers m_folders;
    DoubleAccount m_account;
};

void TestWatchMetrics::initTestCase()
{
    m_account.rights = {{"5", "Standard"}};
    m_double = std::make_unique<LicenceServiceDouble>(m_account);
    QString error;
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    // Comes before any watcher is started, since startWatch() hands over the account but no
    // address for the double.
    m_double->applyToEnvironment();
}

void TestWatchMetrics::init()
{
    QVERIFY(m_folders.makeFolders());
}

// The folder is a name such as "a" below m_folders, not a full path.
std::unique_ptr<WatchProcess> TestWatchMetrics::startWatch(const QString &folder, const QStringList &extraArguments,
                                                           const QStringList &extraEnvironment)
{
    return m_folders.start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), {m_account.email, m_account.authString}, folder,
                           log(), extraArguments, extraEnvironment);
}

// The tests that use this ask for port 0, so the system picks a free port and only the watcher can
// tell which. The result ends in a slash, so "metrics" or "healthz" can be appended directly. It
// is empty if the line never came.
QString TestWatchMetrics::servedUrl(WatchProcess &watcher)
{
    if (!watcher.waitForStderr(QStringLiteral("status page at ")))
        return {};
    static const QRegularExpression served(QStringLiteral("status page at (http://\\S+/)"));
    return served.match(watcher.stderrText()).captured(1);
}

// Each row pairs an address with words that standard error must contain, so a row cannot pass by
// failing for another reason.
void TestWatchMetrics::wrongAddressesEndBeforeSigningIn_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("said");
    QTest::newRow("not an address") << "metrics.example:9464"
                                    << "not an IP address: metrics.example";
    QTest::newRow("no port") << "127.0.0.1"
                             << "needs an address and a port";
    QTest::newRow("port out of range") << "127.0.0.1:99999"
                                       << "from 0 to 65535";
    // The port is known only while the test runs, so the test fills it in and the expected words
    // stop before it.
    QTest::newRow("taken port") << "@TAKEN@"
                                << "cannot listen on 127.0.0.1:";
    QTest::newRow("not this machine's address") << "192.0.2.1:9464"
                                                << "cannot listen on 192.0.2.1:9464";
}

// A wrong address has to end the command with 2 before it makes a single request to the licence
// service.
void TestWatchMetrics::wrongAddressesEndBeforeSigningIn()
{
    QFETCH(QString, address);
    QFETCH(QString, said);
    QTcpServer taken;
    // Takes a free port and keeps it until the function returns, so the watcher in the taken-port
    // row finds it in use.
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    address.replace(QStringLiteral("@TAKEN@"), QStringLiteral("127.0.0.1:%1").arg(taken.serverPort()));
    // The double may hold requests from other tests, so only growth counts.
    const qsizetype signInsBefore = m_double->requests().size();
    auto watcher = startWatch(QStringLiteral("a"), {QStringLiteral("--metrics"), address});
    QVERIFY(watcher->process().waitForFinished(kWaitMs));
    QCOMPARE(watcher->process().exitCode(), 2);
    const QString err = QString::fromUtf8(watcher->process().readAllStandardError());
    QVERIFY2(err.contains(said), qPrintable(err));
    QCOMPARE(m_double->requests().size(), signInsBefore);
}

void TestWatchMetrics::metricsPassPromtoolAndCount()
{
    // A missing tool fails the test instead of skipping it.
    REQUIRE_TOOL(promtool, "promtool", "prometheus");
    // In place before the watcher starts, so exactly one file, one folder and one profile are
    // there to be counted.
    QVERIFY(writeFile(m_folders.path(QStringLiteral("a/12_Movies/x.mp4")), "film"));
    auto watcher = startWatch(QStringLiteral("a"), {QStringLiteral("--metrics"), QStringLiteral("127.0.0.1:0")});
    const QString url = servedUrl(*watcher);
    QVERIFY2(!url.isEmpty(), qPrintable(watcher->stderrText()));
    QVERIFY2(watcher->waitForStderr(QStringLiteral("completed ")), qPrintable(watcher->stderrText()));
    // The label that ends the name part of each sample checked here, such as
    // korvane_log_up{root="/tmp/x/a"}.
    const QString label = QStringLiteral("{root=\"%1\"}").arg(m_folders.path(QStringLiteral("a")));
    HttpAnswer metrics;
    // The pass's end reaches the counters after its last file's.
    QTRY_VERIFY_WITH_TIMEOUT((metrics = httpGet(url + QStringLiteral("metrics")))
                                 .body.contains("korvane_pass_seconds_count" + label.toUtf8()),
                             kWaitMs);
    // The line break after the 1 is part of the match, so 10 or 12 would not pass for 1.
    QTRY_VERIFY_WITH_TIMEOUT((metrics = httpGet(url + QStringLiteral("metrics")))
                                 .body.contains("korvane_files_encrypted_total" + label.toUtf8() + " 1\n"),
                             kWaitMs);
    QCOMPARE(metrics.status, 200);
    // Checked in the answer that the last poll kept, so all these values belong to one moment. The
    // failure counter must be there with 0 although nothing has failed.
    for (const QByteArray &line : {QByteArray("korvane_packager_seconds_count") + label.toUtf8() + " 1\n",
                                   QByteArray("korvane_files_failed_total") + label.toUtf8() + " 0\n",
                                   QByteArray("korvane_folders_provisioned_total") + label.toUtf8() + " 1\n",
                                   QByteArray("korvane_profiles_created_total") + label.toUtf8() + " 1\n",
                                   QByteArray("korvane_log_up") + label.toUtf8() + " 1\n",
                                   QByteArray("korvane_watched_root_up") + label.toUtf8() + " 1\n"})
        QVERIFY2(metrics.body.contains(line), metrics.body.constData());
    const ToolRun check = runTool(promtool, {QStringLiteral("check"), QStringLiteral("metrics")}, metrics.body);
    QVERIFY(check.ran);
    // Silence is asked for as well as exit code 0, so a mere remark from promtool fails the test
    // too.
    QVERIFY2(check.exitCode == 0 && check.out.isEmpty() && check.err.isEmpty(),
             (check.out + check.err + "\n---\n" + metrics.body).constData());
    QCOMPARE(watcher->terminate(), 0);
}

// Follows one watcher from 200 to 503 and back to 200 as its folder goes and returns, without a
// restart.
void TestWatchMetrics::healthFollowsTheWatchedFolder()
{
    auto watcher = startWatch(QStringLiteral("b"), {QStringLiteral("--metrics"), QStringLiteral("127.0.0.1:0")});
    const QString url = servedUrl(*watcher) + QStringLiteral("healthz");
    // Also catches an address that never came: the URL would then be just "healthz".
    QVERIFY2(url.startsWith(QStringLiteral("http://127.0.0.1:")), qPrintable(watcher->stderrText()));
    // Polled, since the answer need not be 200 at the moment the address is announced.
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(url).status, 200, kWaitMs);
    QCOMPARE(httpGet(url).body, QByteArray("watching\n"));
    QVERIFY(QDir(m_folders.path(QStringLiteral("b"))).removeRecursively());
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(url).status, 503, kWaitMs);
    const QByteArray reason = httpGet(url).body;
    // The text after the colon is left open, but the reason has to be a single line.
    QVERIFY2(reason.startsWith("the watched folder cannot be listed: ") && reason.count('\n') == 1, reason.constData());
    // An empty folder under the same path is enough to bring the watcher back.
    QVERIFY(QDir().mkpath(m_folders.path(QStringLiteral("b"))));
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(url).status, 200, kWaitMs);
    QCOMPARE(watcher->terminate(), 0);
}

void TestWatchMetrics::statusPageInABrowser()
{
    REQUIRE_TOOL(chromium, "chromium", "chromium");
    // One file fails at once, under a name that holds markup; one stays in
    // flight until the test lets it go (and then fails too).
    const QString markup = QStringLiteral("<b id=\"injected\">bold</b>&amp.mp4");
    // The slash in the closing tag parts this into a folder and a file, so the page has to show
    // the path below the numbered folder in full to contain the whole text.
    QVERIFY(writeFile(m_folders.path(QStringLiteral("a/12_Movies/")) + markup, "film"));
    QVERIFY(writeFile(m_folders.path(QStringLiteral("a/12_Movies/held.mp4")), "film"));
    // Holds the packager for held.mp4 only, and has to be there before the watcher starts, or that
    // file could fail before the page is read.
    QVERIFY(writeFile(m_folders.path(QStringLiteral("holds/held.mp4.hold")), "held"));
    auto watcher = startWatch(
        QStringLiteral("a"), {QStringLiteral("--metrics"), QStringLiteral("127.0.0.1:0")},
        {QStringLiteral("KORVANE_STANDIN_EXIT=3"), QStringLiteral("KORVANE_STANDIN_MESSAGE=<i>key</i> rejected")});
    // Runs without --metrics, so its row on the first watcher's page has to come from the log they
    // share.
    auto other = startWatch(QStringLiteral("b"), {});
    const QString url = servedUrl(*watcher);
    QVERIFY2(!url.isEmpty(), qPrintable(watcher->stderrText()));
    QVERIFY2(watcher->waitForStderr(QStringLiteral("failed ")), qPrintable(watcher->stderrText()));
    // Both watchers registered, read once a look.
    QTRY_VERIFY_WITH_TIMEOUT(httpGet(url).body.count("<tr class=\"watcher\">") == 2
                                 && httpGet(url).body.contains("held.mp4</td>")
                                 && httpGet(url).body.contains("</td><td>1</td><td>0 (0)</td><td>1 (1)</td>")
                                 && httpGet(url).body.contains("<td id=\"failed\">1 (1 in the last hour)</td>"),
                             kWaitMs);

    // A browser profile of its own keeps the run apart from that of the user and goes away with
    // the test.
    QTemporaryDir profile;
    QStringList options{QStringLiteral("--headless"), QStringLiteral("--disable-gpu"),
                        QStringLiteral("--user-data-dir=") + profile.path()};
    if (::geteuid() == 0)
        options << QStringLiteral("--no-sandbox"); // Chromium refuses root without it
    // Chromium prints the document as it stands after parsing, so the checks below see what the
    // browser made of the page and not the bytes sent.
    const ToolRun dom = runTool(chromium, options + QStringList{QStringLiteral("--dump-dom"), url});
    QVERIFY2(dom.ran && dom.exitCode == 0, dom.err.constData());
    const QString rendered = QString::fromUtf8(dom.out);
    QCOMPARE(rendered.count(QStringLiteral("<tr class=\"watcher\">")), 2);
    for (const QString &folder : {m_folders.path(QStringLiteral("a")), m_folders.path(QStringLiteral("b"))})
        QVERIFY2(rendered.contains(QStringLiteral("<td>%1</td>").arg(folder)), qPrintable(rendered));
    // The name is text on the page: no element came of it.
    QVERIFY2(!rendered.contains(QStringLiteral("<b id=\"injected\">")), qPrintable(rendered));
    // In the printed document angle brackets and ampersands in text are escaped again but quotes
    // are not. The name's own ampersand, followed by amp, therefore appears as an escaped
    // ampersand followed by amp.
    QVERIFY2(rendered.contains(QStringLiteral("&lt;b id=\"injected\"&gt;bold&lt;/b&gt;&amp;amp.mp4")),
             qPrintable(rendered));
    // The packager's message is outside text as well and has to be escaped like the file name.
    QVERIFY2(rendered.contains(QStringLiteral("failed: &lt;i&gt;key&lt;/i&gt; rejected")), qPrintable(rendered));
    QVERIFY2(!rendered.contains(QStringLiteral("<i>")), qPrintable(rendered));
    QVERIFY2(rendered.contains(QStringLiteral("id=\"in-flight\"")), qPrintable(rendered));
    // The registry row of this watcher tells of its file in flight.
    QVERIFY2(
        rendered.contains(QStringLiteral("<td class=\"state watching\">watching</td><td>%1</td><td class=\"time\">")
                              .arg(m_folders.path(QStringLiteral("a")))),
        qPrintable(rendered));

    // The picture for the documentation, in the build folder (copied to
    // docs/screenshots by hand when the page changes).
    const QString picture = QStringLiteral(KORVANE_SCREENSHOT_DIR "/status-page.png");
    QVERIFY(QDir().mkpath(QStringLiteral(KORVANE_SCREENSHOT_DIR)));
    // Without this, a picture left by an earlier run would satisfy the check below even if
    // Chromium wrote none.
    QFile::remove(picture);
    const ToolRun shot = runTool(chromium, options
                                               + QStringList{QStringLiteral("--window-size=1100,900"),
                                                             QStringLiteral("--hide-scrollbars"),
                                                             QStringLiteral("--screenshot=") + picture, url});
    QVERIFY2(shot.ran && shot.exitCode == 0, shot.err.constData());
    // Chromium's exit code alone does not show that a picture was written; the first bytes do.
    QVERIFY(readFile(picture).startsWith("\x89PNG"));

    // Let go before the watcher is told to stop, so that its file in flight can end.
    QVERIFY(QFile::remove(m_folders.path(QStringLiteral("holds/held.mp4.hold"))));
    QCOMPARE(other->terminate(), 0);
    watcher->terminate();
}

QTEST_GUILESS_MAIN(TestWatchMetrics)
#include "tst_watchmetrics.moc"
