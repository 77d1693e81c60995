// One licence profile per watched sub-folder on a bad day: watchers sharing
// a PostgreSQL log meet a mapping the database refuses, a service that will
// not give a profile's parameter, and a watcher killed between making a
// profile and recording it.

#include "AutoEncryptionState.h"
#include "FaultMatrixFixture.h"
#include "LicenceServiceDouble.h"
#include "PostgresCluster.h"
#include "PostgresLogFixture.h"
#include "ProcessLog.h"
#include "SubFolderEncryption.h"
#include "tst_reliability_support.h"

#include <QHash>
#include <QTest>

#include <memory>

using namespace korvane;
using namespace korvane::testing;

namespace {

constexpr int kWaitMs = 120000;
const QStringList kFolders = {"12_Course A", "13_Course B"};
constexpr int kFilesPerFolder = 3;

int recordedFiles(const QString &uri)
{
    return firstColumnOf(uri, "SELECT count(*) FROM file_process_details").value(0, "-1").toInt();
}

} // namespace

class TestExactlyOnceProvision
    : public QObject
    , private FaultMatrixFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void mappingInsertFailsOnce();
    void parameterFetchKeepsFailing();
    void watcherKilledAfterMakingAProfile_data();
    void watcherKilledAfterMakingAProfile();

private:
    void writeTree();
    // One profile made per folder, each folder mapped to it, and every file
    // recorded under its folder's profile with its copy where that puts it.
    void checkOneProfilePerFolder(qsizetype profilesBefore);

    PostgresCluster m_cluster;
    QString m_uri;
    int m_rows = 0;
};

void TestExactlyOnceProvision::initTestCase()
{
    startService();
    QString error;
    QVERIFY2(m_cluster.start(&error), qPrintable(error));
}

void TestExactlyOnceProvision::init()
{
    startRow();
    const QString database = QStringLiteral("provision_row%1").arg(++m_rows);
    QString error;
    QVERIFY2(m_cluster.createDatabase(database, &error), qPrintable(error));
    m_uri = m_cluster.connectionUri(database);
    openProcessLog(m_uri)->prepare();
    writeTree();
}

void TestExactlyOnceProvision::cleanup()
{
    endRow();
}

void TestExactlyOnceProvision::cleanupTestCase()
{
    m_cluster.stop();
}

void TestExactlyOnceProvision::writeTree()
{
    for (const QString &folder : kFolders) {
        for (int i = 0; i < kFilesPerFolder; ++i) {
            const QString relative = folder + QStringLiteral("/lesson %1.mp4").arg(i);
            QVERIFY(writeFile(watched() + u'/' + relative, contentOf(relative)));
        }
    }
}

void TestExactlyOnceProvision::checkOneProfilePerFolder(qsizetype profilesBefore)
{
    const QList<CreatedProfile> profiles = m_double->createdProfiles().mid(profilesBefore);
    QStringList names;
    for (const CreatedProfile &profile : profiles)
        names << profile.name;
    names.sort();
    QCOMPARE(names, kFolders);
    QCOMPARE(m_double->requests("AddLicenseProfile").size(), kFolders.size());
    QCOMPARE(firstColumnOf(m_uri, "SELECT count(*) FROM korvane_folder_provisioning"), QStringList{"0"});
    for (const QString &folder : kFolders) {
        const QString folderPath = watched() + u'/' + folder;
        const QStringList mapped =
            firstColumnOf(m_uri, "SELECT license_id FROM folder_license_map WHERE folder_name = '" + folder + "'");
        QCOMPARE(mapped.size(), 1);
        bool made = false;
        for (const CreatedProfile &profile : profiles)
            made = made || (profile.name == folder && profile.id == mapped.first());
        QVERIFY2(made, qPrintable(folder));
        const QStringList used = firstColumnOf(
            m_uri, "SELECT DISTINCT profile_id FROM file_process_details WHERE license_profile = '" + folder + "'");
        QCOMPARE(used, mapped);
        for (int i = 0; i < kFilesPerFolder; ++i) {
            const QString input = folderPath + QStringLiteral("/lesson %1.mp4").arg(i);
            const QString copy = autoOutputPath(input, watched(), output(), mapped.first()).outputPath;
            QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor(mapped.first()), copy),
                     std::optional<QByteArray>(contentOf(folder + QStringLiteral("/lesson %1.mp4").arg(i))));
        }
    }
    QCOMPARE(recordedFiles(m_uri), kFolders.size() * kFilesPerFolder);
}

// The database refuses the first mapping written (a trigger raising an
// error): the watcher that made that profile writes the mapping again before
// it encrypts anything, and the second watcher never makes another profile.
void TestExactlyOnceProvision::mappingInsertFailsOnce()
{
    QCOMPARE(firstColumnOf(m_uri, "CREATE SEQUENCE refusals; "
                                  "CREATE FUNCTION refuse_first() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                                  "IF nextval('refusals') = 1 THEN RAISE EXCEPTION 'mapping refused'; END IF; "
                                  "RETURN NEW; END $$; "
                                  "CREATE TRIGGER refuse_first BEFORE INSERT ON folder_license_map "
                                  "FOR EACH ROW EXECUTE FUNCTION refuse_first()"),
             QStringList());
    const qsizetype profilesBefore = m_double->createdProfiles().size();
    AutoEncryptionState first(m_user, openProcessLog(m_uri));
    AutoEncryptionState second(m_user, openProcessLog(m_uri));
    aimAtRow(first);
    aimAtRow(second);
    DiagnosticCapture capture;
    for (int pass = 0; pass < 3; ++pass) {
        runPass(first);
        runPass(second);
    }
    QCOMPARE(capture.count("❌ Failed to insert record"), 1);
    checkOneProfilePerFolder(profilesBefore);
}

// The service makes profiles but will not give their parameters, pass after
// pass, to two watchers: each folder keeps the one profile made for it, and
// after the third failure it is asked about at most once a minute.
void TestExactlyOnceProvision::parameterFetchKeepsFailing()
{
    for (int i = 0; i < 40; ++i) {
        ScriptedReply refused;
        refused.resultText = "0";
        m_double->scriptNextReply("GetPackagerEncryptedParams", refused);
    }
    const qsizetype profilesBefore = m_double->createdProfiles().size();
    AutoEncryptionState first(m_user, openProcessLog(m_uri));
    AutoEncryptionState second(m_user, openProcessLog(m_uri));
    aimAtRow(first);
    aimAtRow(second);
    for (int pass = 0; pass < 6; ++pass) {
        runPass(first);
        runPass(second);
    }
    // 24 s of passes: three attempts per folder, then the back-off.
    QCOMPARE(m_double->createdProfiles().size() - profilesBefore, kFolders.size());
    QCOMPARE(m_double->requests("GetPackagerEncryptedParams").size(), 3 * kFolders.size());
    QCOMPARE(packagerRuns(record()), 0);

    // The service gives them again: after the minute, the same profiles.
    m_double->clearScripts();
    m_clock->advance(std::chrono::seconds(60));
    runPass(first);
    runPass(second);
    runPass(first);
    checkOneProfilePerFolder(profilesBefore);
}

void TestExactlyOnceProvision::watcherKilledAfterMakingAProfile_data()
{
    QTest::addColumn<QString>("answerHeldBack");
    QTest::addColumn<QString>("line");
    // The profile is made on the account, its ID never reaches the log.
    QTest::newRow("killed before the profile's ID is stored")
        << "AddLicenseProfile"
        << "⚠️ Adopting the licence profile %1 found on the account for %2";
    // Its ID is stored; the parameter is not.
    QTest::newRow("killed while its parameter is fetched")
        << "GetPackagerEncryptedParams"
        << "⚠️ Continuing the licence profile %1 made earlier for %2";
}

// A watcher is killed (SIGKILL) while the double holds back an answer it
// waits for, after the profile was made on the account; the next watcher
// goes on with that profile instead of making another.
void TestExactlyOnceProvision::watcherKilledAfterMakingAProfile()
{
    QFETCH(QString, answerHeldBack);
    QFETCH(QString, line);
    ScriptedReply held;
    held.normalAnswer = true;
    held.delayMs = 60000;
    m_double->scriptNextReply(answerHeldBack, held);
    const qsizetype profilesBefore = m_double->createdProfiles().size();
    const QStringList arguments{"watch", "--watch",          watched(), "--output", output(),       "--process-log",
                                m_uri,   "--stable-seconds", "1",       "--email",  m_account.email};
    const QProcessEnvironment environment = cliEnvironment(home(), m_account.authString);

    QProcess victim;
    victim.setProcessEnvironment(environment);
    victim.start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), arguments);
    QVERIFY(victim.waitForStarted(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(!m_double->requests(answerHeldBack).isEmpty(), kWaitMs);
    victim.kill();
    QVERIFY(victim.waitForFinished(kWaitMs));
    QCOMPARE(victim.exitStatus(), QProcess::CrashExit);
    QCOMPARE(m_double->createdProfiles().size() - profilesBefore, 1);
    const CreatedProfile made = m_double->createdProfiles().last();

    m_double->clearScripts();
    QProcess successor;
    successor.setProcessEnvironment(environment);
    successor.start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), arguments);
    QVERIFY(successor.waitForStarted(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(recordedFiles(m_uri) >= kFolders.size() * kFilesPerFolder
                                 || successor.state() == QProcess::NotRunning,
                             kWaitMs);
    successor.terminate();
    QVERIFY(successor.waitForFinished(kWaitMs));
    const QByteArray out = successor.readAllStandardOutput();
    checkOneProfilePerFolder(profilesBefore);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(out.contains(line.arg(made.id, made.name).toUtf8()), out.constData());
}

KORVANE_RELIABILITY_MAIN(TestExactlyOnceProvision)
#include "tst_exactlyonce_provision.moc"
