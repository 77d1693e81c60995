/*
 * Runs a real MonitorServer on loopback and asks it over HTTP, after checking separately how its
 * listening address is parsed. Each server gets a function that returns a snapshot, so a test
 * controls the answers by what that function returns. Servers listen on port 0 and the tests then
 * ask for the port really bound, which lets them run beside other programs.
 */
#include "HttpGet.h"
#include "MonitorServer.h"
#include "MonitorSnapshot.h"

#include <QTcpServer>
#include <QTest>

using namespace korvane;
using namespace korvane::testing;

// The server over a snapshot the test sets: what each address answers, and
// where it listens.
class TestMonitorServer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void addresses_data();
    void addresses();
    void answers_data();
    void answers();
    void takenPortIsRefusedWithTheReason();
    void listensOnTheNamedAddressOnly();

private:
    // Shared by the rows of answers(), which resets it first so that nothing carries over from the
    // row before.
    MonitorSnapshot m_snapshot;
};

void TestMonitorServer::addresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address"); // empty: refused
    QTest::addColumn<int>("port");
    QTest::newRow("loopback") << "127.0.0.1:9464"
                              << "127.0.0.1" << 9464;
    QTest::newRow("localhost") << "localhost:9464"
                               << "127.0.0.1" << 9464;
    // Port 0 is valid input: it asks the system to pick a free port.
    QTest::newRow("any port") << "127.0.0.1:0"
                              << "127.0.0.1" << 0;
    QTest::newRow("all addresses") << "0.0.0.0:80"
                                   << "0.0.0.0" << 80;
    QTest::newRow("IPv6 in brackets") << "[::1]:9464"
                                      << "::1" << 9464;
    // Without brackets the port cannot be told from the last group of the address, so the text is
    // refused.
    QTest::newRow("IPv6 without brackets") << "::1:9464"
                                           << "" << 0;
    // Host names are not looked up; localhost is the one name in this table that is accepted.
    QTest::newRow("a name") << "metrics.example:9464"
                            << "" << 0;
    QTest::newRow("no port") << "127.0.0.1"
                             << "" << 0;
    QTest::newRow("empty port") << "127.0.0.1:"
                                << "" << 0;
    // One above 65535, the highest 16-bit port; it must be refused, not wrapped round to 0.
    QTest::newRow("port too high") << "127.0.0.1:65536"
                                   << "" << 0;
    QTest::newRow("port not a number") << "127.0.0.1:http"
                                       << "" << 0;
    QTest::newRow("signed port") << "127.0.0.1:+80"
                                 << "" << 0;
    QTest::newRow("no address") << ":9464"
                                << "" << 0;
    QTest::newRow("empty") << ""
                           << "" << 0;
}

void TestMonitorServer::addresses()
{
    QFETCH(QString, text);
    QFETCH(QString, address);
    QFETCH(int, port);
    QString problem;
    const std::optional<MonitorAddress> parsed = MonitorAddress::parse(text, &problem);
    if (address.isEmpty()) {
        QVERIFY(!parsed);
        // A refusal has to come with a message as well as an empty result.
        QVERIFY(!problem.isEmpty());
        return;
    }
    // QVERIFY2 leaves the function on failure, so the lines below never dereference an empty
    // optional.
    QVERIFY2(parsed, qPrintable(problem));
    QCOMPARE(parsed->address, QHostAddress(address));
    QCOMPARE(int(parsed->port), port);
}

void TestMonitorServer::answers_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("watching");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("bodyHas");
    QTest::newRow("metrics") << "metrics" << true << 200 << QByteArray("text/plain; version=0.0.4")
                             << QByteArray("# TYPE korvane_log_up gauge\n");
    QTest::newRow("healthy") << "healthz" << true << 200 << QByteArray("text/plain") << QByteArray("watching\n");
    QTest::newRow("unhealthy") << "healthz" << false << 503 << QByteArray("text/plain") << QByteArray("not watching\n");
    QTest::newRow("status page") << "" << true << 200 << QByteArray("text/html") << QByteArray("<!DOCTYPE html>");
    // The empty type and body match whatever is sent, so this row checks the status alone.
    QTest::newRow("anything else") << "admin" << true << 404 << QByteArray() << QByteArray();
}

void TestMonitorServer::answers()
{
    QFETCH(QString, path);
    QFETCH(bool, watching);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, bodyHas);
    m_snapshot = MonitorSnapshot();
    m_snapshot.root = QStringLiteral("/srv/media");
    m_snapshot.status.watching = watching;
    MonitorServer server([this] { return m_snapshot; });
    QString problem;
    // Dereferenced directly because the "any port" row of addresses_data() already covers this
    // text.
    QVERIFY2(server.listen(*MonitorAddress::parse(QStringLiteral("127.0.0.1:0")), &problem), qPrintable(problem));
    QVERIFY(server.port() != 0);
    QCOMPARE(server.url(), QStringLiteral("http://127.0.0.1:%1/").arg(server.port()));
    const HttpAnswer answer = httpGet(server.url() + path);
    QCOMPARE(answer.status, status);
    QVERIFY2(answer.contentType.startsWith(contentType), answer.contentType.constData());
    QVERIFY2(answer.body.contains(bodyHas), answer.body.constData());
}

void TestMonitorServer::takenPortIsRefusedWithTheReason()
{
    QTcpServer taken;
    // This socket stays open until the test ends, which keeps the port occupied while the server
    // tries to bind it.
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    MonitorServer server([] { return MonitorSnapshot(); });
    QString problem;
    QVERIFY(!server.listen({QHostAddress(QHostAddress::LocalHost), taken.serverPort()}, &problem));
    QVERIFY2(problem.contains(QStringLiteral("address is already in use"), Qt::CaseInsensitive), qPrintable(problem));
    // After a failed listen the port reads 0, not the one that was asked for.
    QCOMPARE(server.port(), quint16(0));
}

void TestMonitorServer::listensOnTheNamedAddressOnly()
{
    // 127.0.0.2 is loopback too, but another address: a server bound to
    // 127.0.0.1 does not answer there.
    MonitorServer server([] { return MonitorSnapshot(); });
    QVERIFY(server.listen(*MonitorAddress::parse(QStringLiteral("127.0.0.1:0"))));
    // A default snapshot is not watching, hence 503. Any HTTP status here proves the server is up,
    // so the silence on the other address below means something.
    QCOMPARE(httpGet(server.url() + QStringLiteral("healthz")).status, 503);
    const HttpAnswer elsewhere = httpGet(QStringLiteral("http://127.0.0.2:%1/healthz").arg(server.port()));
    // httpGet() reports status 0 when no HTTP answer arrives.
    QCOMPARE(elsewhere.status, 0);
}

QTEST_GUILESS_MAIN(TestMonitorServer)
#include "tst_monitorserver.moc"
