// Provisioning that went wrong part-way goes on with the profile made
// before: a mapping the log did not take, a parameter the service would not
// give, a worker that died between storing its intent and recording the
// folder. Each time one licence profile is made for the folder in all.

#include "Diagnostics.h"
#include "FolderProvisioner.h"
#include "LicenceServiceDouble.h"
#include "ManualClock.h"
#include "PostgresLogFixture.h"
#include "PostgresProcessLog.h"
#include "WatchMemory.h"
#include "tst_auto_support.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace korvane;
using namespace korvane::testing;

namespace {

// The first `times` mappings written are refused, as a server in trouble
// would refuse them.
QString refuseMappings(int times)
{
    return QStringLiteral("CREATE SEQUENCE refusals; "
                          "CREATE FUNCTION refuse_mapping() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                          "IF nextval('refusals') <= %1 THEN RAISE EXCEPTION 'mapping refused'; END IF; "
                          "RETURN NEW; END $$; "
                          "CREATE TRIGGER refuse_mapping BEFORE INSERT ON folder_license_map "
                          "FOR EACH ROW EXECUTE FUNCTION refuse_mapping()")
        .arg(times);
}

} // namespace

class TestProvisionResume : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void failedMappingIsWrittenBeforeFilesAreEncrypted_data();
    void failedMappingIsWrittenBeforeFilesAreEncrypted();
    void failingParameterFetchMakesOneProfileAndBacksOff_data();
    void failingParameterFetchMakesOneProfileAndBacksOff();
    void storedProvisioningIsContinued_data();
    void storedProvisioningIsContinued();

private:
    QList<CreatedProfile> createdProfiles() const { return m_double->createdProfiles().mid(m_profilesBefore); }
    std::unique_ptr<ProcessLog> logFor(bool shared) const
    {
        if (shared)
            return std::make_unique<PostgresProcessLog>(m_postgres.uri());
        return std::make_unique<SqliteProcessLog>(m_dir->filePath("FileProcessLogDB.db"));
    }

    std::unique_ptr<LicenceServiceDouble> m_double;
    PostgresLogFixture m_postgres{QStringLiteral("resume")};
    std::shared_ptr<ManualClock> m_clock;
    std::unique_ptr<QTemporaryDir> m_dir;
    qsizetype m_profilesBefore = 0;
    User m_user;
};

void TestProvisionResume::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    DoubleAccount account;
    // Made earlier on the account: an older and a newer "12_A", and others.
    account.profiles = {{"7001", "12_A"}, {"7002", "12_Alpha"}, {"7003", "12_A"}, {"7004", "13_B"}};
    account.rights = {{"5", "Standard"}};
    m_user = User{account.email, account.authString, false, account.accountId};
    m_double = std::make_unique<LicenceServiceDouble>(account);
    QString error;
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    m_double->applyToEnvironment();
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
}

void TestProvisionResume::init()
{
    m_double->clearScripts();
    m_double->clearRequests();
    m_profilesBefore = m_double->createdProfiles().size();
    m_clock = std::make_shared<ManualClock>();
    setProgramClock(m_clock);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QString error;
    QVERIFY2(m_postgres.newDatabase(&error), qPrintable(error));
    logFor(true)->prepare();
    logFor(false)->prepare();
}

void TestProvisionResume::cleanup()
{
    setProgramClock(nullptr);
}

void TestProvisionResume::cleanupTestCase()
{
    m_postgres.cluster().stop();
}

void TestProvisionResume::failedMappingIsWrittenBeforeFilesAreEncrypted_data()
{
    QTest::addColumn<int>("refusals");
    QTest::addColumn<bool>("firstGetsIt");
    QTest::newRow("refused once, written again at once") << 1 << true;
    QTest::newRow("refused twice, a second worker goes on") << 2 << false;
}

// A worker whose mapping the log refused gives the folder no IDs (so nothing
// is encrypted with a profile the log does not name) and leaves it stored
// as provisioning: the next worker writes the mapping for the same profile.
void TestProvisionResume::failedMappingIsWrittenBeforeFilesAreEncrypted()
{
    QFETCH(int, refusals);
    QFETCH(bool, firstGetsIt);
    QCOMPARE(firstColumnOf(m_postgres.uri(), refuseMappings(refusals)), QStringList());
    const auto firstLog = logFor(true);
    const auto secondLog = logFor(true);
    WatchMemory firstMemory, secondMemory;
    DiagnosticCapture capture;

    const auto first =
        provisionFolder(*firstLog->openSession(), "/w/12_New", "12_New", m_user, Right{"5", "Standard"}, &firstMemory);
    QCOMPARE(bool(first), firstGetsIt);
    QCOMPARE(createdProfiles().size(), 1);
    const QString made = createdProfiles().first().id;
    const auto second = provisionFolder(*secondLog->openSession(), "/w/12_New", "12_New", m_user,
                                        Right{"5", "Standard"}, &secondMemory);
    QVERIFY(second);
    QCOMPARE(second->licenseId, made);
    QCOMPARE(createdProfiles().size(), 1);
    QCOMPARE(m_double->requests("AddLicenseProfile").size(), 1);
    QCOMPARE(firstColumnOf(m_postgres.uri(), "SELECT license_id FROM folder_license_map"), QStringList{made});
    QCOMPARE(firstColumnOf(m_postgres.uri(), "SELECT count(*) FROM korvane_folder_provisioning"), QStringList{"0"});
    QCOMPARE(capture.count("❌ Failed to insert record"), refusals);
    QCOMPARE(capture.count("⚠️ Continuing the licence profile " + made + " made earlier for 12_New"),
             firstGetsIt ? 0 : 1);
    // The right goes to the profile once, with its mapping.
    QTRY_COMPARE_WITH_TIMEOUT(m_double->requests("AddRightToLicenseProfile").size(), 1, 20000);
}

void TestProvisionResume::failingParameterFetchMakesOneProfileAndBacksOff_data()
{
    QTest::addColumn<bool>("shared");
    QTest::newRow("SQLite, kept in memory") << false;
    QTest::newRow("PostgreSQL, stored for every worker") << true;
}

// The service makes the profile but will not give its parameter: every pass
// asks again for that profile's parameter, never for a new profile; after
// the third failure at most once a minute.
void TestProvisionResume::failingParameterFetchMakesOneProfileAndBacksOff()
{
    QFETCH(bool, shared);
    for (int i = 0; i < 5; ++i) {
        ScriptedReply refused;
        refused.resultText = "0";
        m_double->scriptNextReply("GetPackagerEncryptedParams", refused);
    }
    // On PostgreSQL two workers take turns: what one did the other goes on with.
    const auto logA = logFor(shared);
    const auto logB = logFor(shared);
    WatchMemory memoryA, memoryB;
    WatchMemory &memoryOfB = shared ? memoryB : memoryA;
    const auto pass = [&](int number) {
        ProcessLog &log = number % 2 == 1 && shared ? *logB : *logA;
        WatchMemory &memory = number % 2 == 1 ? memoryOfB : memoryA;
        const auto license =
            provisionFolder(*log.openSession(), "/w/12_Slow", "12_Slow", m_user, std::nullopt, &memory);
        m_clock->advance(std::chrono::seconds(5));
        return license;
    };
    const auto fetches = [&] { return m_double->requests("GetPackagerEncryptedParams").size(); };

    for (int number = 0; number < 3; ++number) {
        QVERIFY(!pass(number));
        QCOMPARE(fetches(), number + 1);
    }
    // Backed off: the passes of the next minute ask nothing.
    for (int number = 3; number < 14; ++number)
        QVERIFY(!pass(number));
    QCOMPARE(fetches(), 3);
    QCOMPARE(m_double->requests().size(), 4); // one profile made, three fetches
    m_clock->advance(std::chrono::seconds(5));
    QVERIFY(!pass(14)); // a minute after the third: the fourth attempt
    QCOMPARE(fetches(), 4);
    QVERIFY(!pass(15));
    QCOMPARE(fetches(), 4);
    m_clock->advance(std::chrono::seconds(60));
    QVERIFY(!pass(16));
    QCOMPARE(fetches(), 5);
    m_clock->advance(std::chrono::seconds(60));
    const auto license = pass(17); // the service gives it now
    QVERIFY(license);
    QCOMPARE(createdProfiles().size(), 1);
    QCOMPARE(m_double->requests("AddLicenseProfile").size(), 1);
    QCOMPARE(license->licenseId, createdProfiles().first().id);
    QCOMPARE(license->packagerParameter, LicenceServiceDouble::encryptedParamFor(license->licenseId));
    QVERIFY(memoryOfB.provisioning.isEmpty()); // the worker that finished it
    if (shared)
        QCOMPARE(firstColumnOf(m_postgres.uri(), "SELECT count(*) FROM korvane_folder_provisioning"), QStringList{"0"});
}

void TestProvisionResume::storedProvisioningIsContinued_data()
{
    QTest::addColumn<QString>("folderName");
    QTest::addColumn<QString>("storedLicenseId"); // empty: the intent alone
    QTest::addColumn<QString>("storedParameter");
    QTest::addColumn<QString>("licenseId"); // empty: a new profile
    QTest::addColumn<QStringList>("operations");
    QTest::addColumn<QString>("line");
    QTest::newRow("intent alone, the newest profile of its name adopted")
        << "12_A"
        << ""
        << ""
        << "7003" << QStringList{"ListLicenseProfilesAsString", "GetPackagerEncryptedParams"}
        << "⚠️ Adopting the licence profile 7003 found on the account for 12_A";
    QTest::newRow("intent alone, none of its name: made")
        << "14_C"
        << ""
        << ""
        << "" << QStringList{"ListLicenseProfilesAsString", "AddLicenseProfile", "GetPackagerEncryptedParams"}
        << "✅ License Profile created: ";
    QTest::newRow("licence ID stored, its parameter fetched")
        << "12_A"
        << "7001"
        << ""
        << "7001" << QStringList{"GetPackagerEncryptedParams"}
        << "⚠️ Continuing the licence profile 7001 made earlier for 12_A";
    QTest::newRow("licence ID and parameter stored, only the mapping written")
        << "13_B"
        << "7004"
        << "EP-7004"
        << "7004" << QStringList{} << "⚠️ Continuing the licence profile 7004 made earlier for 13_B";
}

// A worker died after storing its intent: the next one goes on from the
// step that is missing, and makes a profile only when none can have been
// made.
void TestProvisionResume::storedProvisioningIsContinued()
{
    QFETCH(QString, folderName);
    QFETCH(QString, storedLicenseId);
    QFETCH(QString, storedParameter);
    QFETCH(QString, licenseId);
    QFETCH(QStringList, operations);
    QFETCH(QString, line);
    const QString folderPath = "/w/" + folderName;
    const auto nullable = [](const QString &value) { return value.isEmpty() ? QString("NULL") : "'" + value + "'"; };
    QCOMPARE(
        firstColumnOf(m_postgres.uri(),
                      QString("INSERT INTO korvane_folder_provisioning (folder_path, folder_name, product_id, "
                              "worker, license_id, packager_parameter) VALUES ('%1', '%2', '12', 'gone/1/x', %3, %4)")
                          .arg(folderPath, folderName, nullable(storedLicenseId), nullable(storedParameter))),
        QStringList());
    const auto log = logFor(true);
    DiagnosticCapture capture;
    const auto license = provisionFolder(*log->openSession(), folderPath, folderName, m_user, std::nullopt);
    QVERIFY(license);
    QStringList sent;
    for (const ReceivedRequest &request : m_double->requests())
        sent << request.operation;
    QCOMPARE(sent, operations);
    if (licenseId.isEmpty()) {
        QCOMPARE(createdProfiles().size(), 1);
        QCOMPARE(license->licenseId, createdProfiles().first().id);
        QVERIFY(capture.contains(line + license->licenseId));
    } else {
        QVERIFY(createdProfiles().isEmpty());
        QCOMPARE(license->licenseId, licenseId);
        QVERIFY2(capture.contains(line), qPrintable(capture.lines().join('\n')));
    }
    QCOMPARE(license->packagerParameter,
             storedParameter.isEmpty() ? LicenceServiceDouble::encryptedParamFor(license->licenseId) : storedParameter);
    QCOMPARE(
        firstColumnOf(m_postgres.uri(), "SELECT license_id || ' ' || encrypted_profile_id FROM folder_license_map"),
        QStringList{license->licenseId + ' ' + license->packagerParameter});
    QCOMPARE(firstColumnOf(m_postgres.uri(), "SELECT count(*) FROM korvane_folder_provisioning"), QStringList{"0"});
}

QTEST_GUILESS_MAIN(TestProvisionResume)
#include "tst_provisionresume.moc"
