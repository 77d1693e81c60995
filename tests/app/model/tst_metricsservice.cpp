/*
 * Checks the stored setting of MetricsService and its HTTP endpoint, using real local sockets and
 * a settings file of its own. The settings are directed into a temporary directory once and
 * emptied before each test, so no test sees what another one stored. Tests that need a service
 * first build an AutoEncryptionState over a log file and hand it to the service; declared first,
 * the state outlives the service. They then call serve() and look at the answers to HTTP requests,
 * or at the problem text when serving is refused.
 */
#include "AutoEncryptionState.h"
#include "HttpGet.h"
#include "MetricsService.h"
#include "ProcessLog.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace korvane;
using namespace korvane::testing;

namespace {

} // namespace

// The desktop application's metrics: off unless chosen, served on the
// address chosen, refused with the reason otherwise.
class TestMetricsService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void offByDefault();
    void settingComesBack();
    void servesTheScreensWatcher();
    void refusals_data();
    void refusals();

private:
    QTemporaryDir m_config;
    QTemporaryDir m_work;
};

void TestMetricsService::initTestCase()
{
    QVERIFY(m_config.isValid() && m_work.isValid());
    // The two names select the file that a default-constructed QSettings opens, so they are set
    // before any test touches the settings.
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Metrics Service Test"));
    // On Unix this moves the settings file into the temporary directory. Without it, clear() in
    // init() would work on the user's own configuration.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_config.path());
}

void TestMetricsService::init()
{
    QSettings().clear();
}

void TestMetricsService::offByDefault()
{
    const MetricsService::Setting setting = MetricsService::setting();
    QVERIFY(!setting.on);
    // The address has a default even while the service is off, so there is something to offer when
    // it is switched on.
    QCOMPARE(setting.address, QStringLiteral("127.0.0.1:9464"));
    AutoEncryptionState state(std::nullopt, openProcessLog(m_work.filePath(QStringLiteral("log.db"))));
    MetricsService service(state);
    QVERIFY(!service.isServing());
    QVERIFY(service.url().isEmpty());
}

void TestMetricsService::settingComesBack()
{
    MetricsService::rememberSetting({true, QStringLiteral("[::1]:9999")});
    const MetricsService::Setting setting = MetricsService::setting();
    QVERIFY(setting.on);
    QCOMPARE(setting.address, QStringLiteral("[::1]:9999"));
}

void TestMetricsService::servesTheScreensWatcher()
{
    AutoEncryptionState state(std::nullopt, openProcessLog(m_work.filePath(QStringLiteral("log.db"))));
    MetricsService service(state);
    QString problem;
    // Port 0 lets the system pick a free port, so the test cannot collide with another program.
    // url() then has to carry the port actually chosen.
    QVERIFY2(service.serve(QStringLiteral("127.0.0.1:0"), &problem), qPrintable(problem));
    QVERIFY(service.isServing());
    QVERIFY(service.url().startsWith(QStringLiteral("http://127.0.0.1:")));
    // Not watching yet.
    QCOMPARE(httpGet(service.url() + QStringLiteral("healthz")).status, 503);
    QCOMPARE(httpGet(service.url() + QStringLiteral("metrics")).status, 200);
    // Kept from before stop(), because the last request has to go to the address that was served.
    const QString served = service.url();
    service.stop();
    QVERIFY(!service.isServing());
    // 0 is no HTTP status: nothing answers at the old address any more.
    QCOMPARE(httpGet(served + QStringLiteral("metrics")).status, 0);
}

void TestMetricsService::refusals_data()
{
    QTest::addColumn<QString>("address");
    // A part of the expected reason, compared without regard to case.
    QTest::addColumn<QString>("said");
    QTest::newRow("not an address") << "here:9464"
                                    << "not an IP address";
    QTest::newRow("taken port") << "@TAKEN@"
                                << "address is already in use";
}

void TestMetricsService::refusals()
{
    QFETCH(QString, address);
    QFETCH(QString, said);
    // Keeps listening until the test ends, so its port is still occupied when serve() tries it.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    // The port is known only now, so the row carries a placeholder. The other row does not contain
    // it and passes through unchanged.
    address.replace(QStringLiteral("@TAKEN@"), QStringLiteral("127.0.0.1:%1").arg(taken.serverPort()));
    AutoEncryptionState state(std::nullopt, openProcessLog(m_work.filePath(QStringLiteral("log.db"))));
    MetricsService service(state);
    QString problem;
    QVERIFY(!service.serve(address, &problem));
    QVERIFY2(problem.contains(said, Qt::CaseInsensitive), qPrintable(problem));
    QVERIFY(!service.isServing());
}

QTEST_GUILESS_MAIN(TestMetricsService)
#include "tst_metricsservice.moc"
