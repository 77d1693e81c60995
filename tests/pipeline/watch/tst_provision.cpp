/*
 * Drives provisionFolder against a scripted licence service double and a log database, then checks
 * three traces of each call: the requests the double received, the row in Folder_License_Map and
 * the diagnostic lines printed. One double serves the whole run while each test gets a new SQLite
 * database, so anything the double accumulates is read from an offset noted in init. Tests script
 * the double's next reply to force a failure, and call provisionFolder again to see what a later
 * pass does with the state left behind. The last test replaces SQLite with a PostgreSQL cluster
 * and the shared double with one of its own, and has to point the environment back afterwards.
 */
#include "Diagnostics.h"
#include "FolderProvisioner.h"
#include "LicenceServiceDouble.h"
#include "PostgresCluster.h"
#include "PostgresProcessLog.h"
#include "WatchMemory.h"
#include "tst_auto_support.h"

#include <QTemporaryDir>
#include <QTest>

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace korvane;
using namespace korvane::testing;

namespace {

// Upper limit for waiting on answers that arrive after provisionFolder has returned. The QTRY
// macros stop as soon as their condition holds, so a passing run does not spend this time.
constexpr int kWaitMs = 20000;

// The lines provisioning and the store print themselves, in order (the
// service client's own diagnostics are left out).
QStringList provisioningLines(const DiagnosticCapture &capture)
{
    // Matched by their beginnings because some lines end in a value, such as a profile ID or the
    // service's answer. A message whose beginning is not listed here is dropped, so the exact list
    // comparisons below cannot notice it.
    static const QStringList prefixes = {
        "✅ License Profile created: ",
        "❌ Failed to create License Profile",
        "✅ Encrypted Profile ID obtained",
        "❌ GetPackagerEncryptedParams failed",
        "❌ Failed to obtain encrypted profile ID",
        "⚠️ encrypted_profile_id missing, fetching...",
        "✅ Insert record successfully",
        "❌ Failed to insert record",
        "❌ Unable to open database",
        "✅ Successfully added Rights to License Profile",
        "❌ Failed to add Rights: ",
    };
    QStringList lines;
    for (const QString &line : capture.lines()) {
        for (const QString &prefix : prefixes) {
            if (line.startsWith(prefix)) {
                lines << line;
                // One match is enough; going on would list a line twice if it began with two of
                // the prefixes.
                break;
            }
        }
    }
    return lines;
}

// Plain text search, not XML parsing: it takes what stands between the first opening tag and the
// next closing one, leaves entities unresolved and does not match a tag with attributes. For
// "<RightID>5</RightID>" the opening tag is 9 bytes at 0 and the closing one starts at 10, so one
// byte, "5", is cut out. A field that is absent gives "<missing>", which keeps it apart from an
// empty one.
QString fieldOf(const ReceivedRequest &request, const QString &name)
{
    const QByteArray open = '<' + name.toUtf8() + '>';
    const qsizetype start = request.body.indexOf(open);
    if (start < 0)
        return QStringLiteral("<missing>");
    const qsizetype end = request.body.indexOf("</" + name.toUtf8() + '>', start);
    return QString::fromUtf8(request.body.mid(start + open.size(), end - start - open.size()));
}

// Whether someone waits on an advisory lock in the database at `uri`.
bool someoneWaitsOnALock(const QString &uri)
{
    // Each call opens a connection of its own, so the poll never runs on a session a worker is
    // using. A failed connection counts as nobody waiting, and the caller simply polls again.
    PGconn *connection = PQconnectdb(uri.toUtf8().constData());
    bool waiting = false;
    if (PQstatus(connection) == CONNECTION_OK) {
        // NOT granted picks the sessions still queued for a lock; the holder's own entry is
        // granted and is not counted.
        PGresult *result =
            PQexec(connection, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
        // A failed query yields a result without rows, so the row count is tested first and
        // PQgetvalue is reached only when there is a value to read.
        waiting = PQntuples(result) == 1 && QByteArray(PQgetvalue(result, 0, 0)).toInt() > 0;
        PQclear(result);
    }
    // libpq needs PQfinish even after a failed connection attempt, since the connection object
    // exists either way.
    PQfinish(connection);
    return waiting;
}

} // namespace

// Qt Test calls initTestCase once and init before each data row, so rows of one table do not see
// each other's log either. A function ending in _data supplies the rows for the function of the
// same name.
class TestProvision : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void productIdForFolder_data();
    void productIdForFolder();
    void newFolderIsProvisionedOnceAndFoundAgain_data();
    void newFolderIsProvisionedOnceAndFoundAgain();
    void noRightSelectedAttachesNothing();
    void rightAttachmentOutcomes_data();
    void rightAttachmentOutcomes();
    void failedProfileCreationStoresNothing_data();
    void failedProfileCreationStoresNothing();
    void failedFetchTwiceMakesTwoProfilesAndNoRow();
    void rowWithoutPackagerParameterFetchesEveryTime_data();
    void rowWithoutPackagerParameterFetchesEveryTime();
    void rowWithoutLicenceIdIsNeverProvisioned();
    void unreadableLogMakesNoProfile();
    void mappingNotTakenIsRememberedWhileWatching();
    void workersSharingALogMakeOneProfilePerFolder();

private:
    QString dbPath() const { return m_dir->filePath("FileProcessLogDB.db"); }
    // Profiles and attachments the double made during this test (it keeps
    // them for its whole life).
    QList<CreatedProfile> createdProfiles() const { return m_double->createdProfiles().mid(m_profilesBefore); }
    QList<RightAttachment> rightAttachments() const { return m_double->rightAttachments().mid(m_attachmentsBefore); }
    std::unique_ptr<LicenceServiceDouble> m_double;
    // Lengths of the double's two lists when the current test began. With 3 profiles made earlier
    // and 1 made now, mid(3) leaves just the new one, so the tests can count from zero.
    qsizetype m_profilesBefore = 0;
    qsizetype m_attachmentsBefore = 0;
    // Replaced in init; dropping the old object deletes its directory, and the database in it,
    // from disk.
    std::unique_ptr<QTemporaryDir> m_dir;
    User m_user;
};

void TestProvision::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    DoubleAccount account;
    // "5" is the right most tests attach. "6" is passed for a folder that is already known, to
    // show that a changed selection sends nothing.
    account.rights = {{"5", "Standard"}, {"6", "Rental"}};
    // Taken from the same account the double is built with, so the user's sign-in values and the
    // double's agree.
    m_user = User{account.email, account.authString, false, account.accountId};
    m_double = std::make_unique<LicenceServiceDouble>(account);
    QString error;
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    m_double->applyToEnvironment();
}

void TestProvision::init()
{
    // A reply scripted by a test that failed before using it would otherwise answer a request of
    // the next test.
    m_double->clearScripts();
    m_double->clearRequests();
    m_profilesBefore = m_double->createdProfiles().size();
    m_attachmentsBefore = m_double->rightAttachments().size();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Creates the tables, which some tests fill with sqlExec before they open a session of their
    // own on the same path.
    SqliteProcessLog(dbPath()).prepare();
}

// Taken together the rows say: split at underscores, ignore empty pieces, and use the first piece
// if at least two remain and it is a signed 64-bit number; otherwise the ID is "0". "_12_x" leaves
// "12" and "x" and gives "12", while "12_" leaves only "12" and gives "0".
void TestProvision::productIdForFolder_data()
{
    QTest::addColumn<QString>("folderName");
    QTest::addColumn<QString>("productId");
    QTest::newRow("number and title") << "12_Movies"
                                      << "12";
    QTest::newRow("no underscore") << "Movies"
                                   << "0";
    QTest::newRow("number alone") << "12"
                                  << "0";
    QTest::newRow("trailing underscore only") << "12_"
                                              << "0";
    QTest::newRow("leading underscore") << "_12_x"
                                        << "12";
    QTest::newRow("doubled underscores") << "12__x"
                                         << "12";
    // The number is only checked, not rewritten: the sign here and the zeros in the next row
    // survive as text.
    QTest::newRow("plus sign kept") << "+7_x"
                                    << "+7";
    QTest::newRow("leading zeros kept") << "007_x"
                                        << "007";
    QTest::newRow("negative") << "-3_a"
                              << "-3";
    QTest::newRow("number second") << "x_12"
                                   << "0";
    QTest::newRow("space in the first piece") << "1 2_x"
                                              << "0";
    // Twenty digits exceed the 64-bit maximum 9223372036854775807, so the piece is no number and
    // the ID falls back to "0" instead of being clamped.
    QTest::newRow("twenty nines, out of range") << "99999999999999999999_x"
                                                << "0";
    QTest::newRow("largest 64-bit value") << "9223372036854775807_x"
                                          << "9223372036854775807";
    QTest::newRow("smallest 64-bit value") << "-9223372036854775808_x"
                                           << "-9223372036854775808";
    QTest::newRow("sign alone") << "+_x"
                                << "0";
    // Only ASCII digits count, although Unicode classes these characters as digits too.
    QTest::newRow("full-width digits") << "１２_x"
                                       << "0";
}

void TestProvision::productIdForFolder()
{
    QFETCH(QString, folderName);
    QFETCH(QString, productId);
    // The qualification is needed: inside this class the bare name finds the test method, which
    // hides the function under test.
    QCOMPARE(korvane::productIdForFolder(folderName), productId);
}

void TestProvision::newFolderIsProvisionedOnceAndFoundAgain_data()
{
    QTest::addColumn<QString>("folderName");
    QTest::addColumn<QString>("productId");
    QTest::newRow("number and title") << "12_Movies"
                                      << "12";
    QTest::newRow("spaces and underscores") << "7_My Great_Show"
                                            << "7";
    // The name travels inside an XML request, where these characters would break the markup. The
    // profile name the double read is compared with the original, so escaping has to survive the
    // round trip.
    QTest::newRow("characters XML must escape") << "3_<Tom & \"Jerry's\">"
                                                << "3";
    QTest::newRow("Chinese name") << "视频_课程"
                                  << "0";
}

void TestProvision::newFolderIsProvisionedOnceAndFoundAgain()
{
    QFETCH(QString, folderName);
    QFETCH(QString, productId);
    const QString folderPath = "/watched/" + folderName;
    LogSession store(dbPath());
    DiagnosticCapture capture;

    const auto license = provisionFolder(store, folderPath, folderName, m_user, Right{"5", "Standard"});
    QVERIFY(license);
    const QList<CreatedProfile> created = createdProfiles();
    QCOMPARE(created.size(), 1);
    QCOMPARE(created.first().name, folderName);
    QCOMPARE(created.first().productId, productId);
    // value(0) gives an empty request when none arrived, so the comparison fails with "<missing>"
    // instead of reading past the end of the list.
    QCOMPARE(fieldOf(m_double->requests("AddLicenseProfile").value(0), "ForceInternet"), "False");
    QCOMPARE(license->licenseId, created.first().id);
    QCOMPARE(license->packagerParameter, LicenceServiceDouble::encryptedParamFor(created.first().id));
    QCOMPARE(fieldOf(m_double->requests("GetPackagerEncryptedParams").value(0), "ProfileID"), license->licenseId);

    // The folder name is stored twice, as folder_name and as license_name, and the fetched
    // packager parameter goes into encrypted_profile_id.
    QCOMPARE(sqlRows(dbPath(), "SELECT folder_name, folder_path, license_id, license_name, product_id, "
                               "encrypted_profile_id FROM Folder_License_Map"),
             (QList<QStringList>{
                 {folderName, folderPath, license->licenseId, folderName, productId, license->packagerParameter}}));

    // The right request is not awaited; its line follows when it is answered.
    QTRY_COMPARE_WITH_TIMEOUT(rightAttachments().size(), 1, kWaitMs);
    QCOMPARE(rightAttachments().first().rightId, "5");
    QCOMPARE(rightAttachments().first().profileId, license->licenseId);
    // The double notes the attachment before the client has handled the answer, so the fourth line
    // needs a wait of its own.
    QTRY_COMPARE_WITH_TIMEOUT(provisioningLines(capture).size(), 4, kWaitMs);
    QCOMPARE(provisioningLines(capture),
             (QStringList{"✅ License Profile created: " + license->licenseId, "✅ Encrypted Profile ID obtained",
                          "✅ Insert record successfully", "✅ Successfully added Rights to License Profile"}));

    // Known from now on: no request, nothing printed, the same IDs.
    m_double->clearRequests();
    // Works only because all four lines have been waited for; a late one would land in the emptied
    // capture and look like output of the second call.
    capture.clear();
    // A different right is passed on purpose: for a known folder the selection is not looked at,
    // and the result comes from the stored row.
    QCOMPARE(provisionFolder(store, folderPath, folderName, m_user, Right{"6", "Rental"}), license);
    QVERIFY(m_double->requests().isEmpty());
    QVERIFY(capture.lines().isEmpty());
}

void TestProvision::noRightSelectedAttachesNothing()
{
    LogSession store(dbPath());
    DiagnosticCapture capture;
    const auto license = provisionFolder(store, "/w/12_A", "12_A", m_user, std::nullopt);
    QVERIFY(license);
    QCOMPARE(sqlRows(dbPath(), "SELECT license_id FROM Folder_License_Map"), QList<QStringList>{{license->licenseId}});
    // A later request would be on its way already: the double has received
    // every request this call made.
    QCOMPARE(m_double->requests().size(), 2);
    // The two requests counted above are the profile creation and the parameter fetch; without a
    // selected right no third one follows.
    QVERIFY(m_double->requests("AddRightToLicenseProfile").isEmpty());
    QCOMPARE(provisioningLines(capture),
             (QStringList{"✅ License Profile created: " + license->licenseId, "✅ Encrypted Profile ID obtained",
                          "✅ Insert record successfully"}));
}

void TestProvision::rightAttachmentOutcomes_data()
{
    QTest::addColumn<QString>("rightId");
    QTest::addColumn<int>("script"); // 0 none, 1 result text, 2 HTTP failure
    QTest::addColumn<QString>("scriptedResult");
    QTest::addColumn<QString>("sentRightId");
    QTest::addColumn<QString>("line");
    // "R-5" is not a number, so 0 is sent. Nothing is scripted here, so the 0 in the printed line
    // is the double's own answer to that ID.
    QTest::newRow("non-numeric right id sends 0") << "R-5" << 0 << ""
                                                  << "0"
                                                  << "❌ Failed to add Rights: 0";
    QTest::newRow("answer other than 1") << "5" << 1 << "-2"
                                         << "5"
                                         << "❌ Failed to add Rights: -2";
    // An answer that is present but empty leaves nothing after the colon, whereas the HTTP failure
    // in the next row has no answer at all and prints "Unknown".
    QTest::newRow("empty answer") << "5" << 1 << ""
                                  << "5"
                                  << "❌ Failed to add Rights: ";
    QTest::newRow("no answer") << "5" << 2 << ""
                               << "5"
                               << "❌ Failed to add Rights: Unknown";
    // The right ID is sent as the parsed number, so the plus sign disappears, unlike in a product
    // ID, which keeps its text.
    QTest::newRow("signed right id") << "+5" << 0 << ""
                                     << "5"
                                     << "✅ Successfully added Rights to License Profile";
}

void TestProvision::rightAttachmentOutcomes()
{
    QFETCH(QString, rightId);
    QFETCH(int, script);
    QFETCH(QString, scriptedResult);
    QFETCH(QString, sentRightId);
    QFETCH(QString, line);
    // Scripts 1 and 2 replace one reply; with script 0 the double answers by its own rules.
    if (script == 1) {
        ScriptedReply reply;
        reply.resultText = scriptedResult;
        m_double->scriptNextReply("AddRightToLicenseProfile", reply);
    } else if (script == 2) {
        ScriptedReply reply;
        reply.httpStatus = 500;
        reply.rawBody = QByteArray("server error");
        m_double->scriptNextReply("AddRightToLicenseProfile", reply);
    }
    LogSession store(dbPath());
    DiagnosticCapture capture;
    const auto license = provisionFolder(store, "/w/12_A", "12_A", m_user, Right{rightId, "Some right"});
    // The outcome of the right request never changes the result.
    QVERIFY(license);
    // Three lines come from making and storing the profile and the fourth from the right. That one
    // is printed last because provisionFolder does not wait for it.
    QTRY_VERIFY_WITH_TIMEOUT(provisioningLines(capture).size() == 4, kWaitMs);
    QCOMPARE(provisioningLines(capture).last(), line);
    const auto requests = m_double->requests("AddRightToLicenseProfile");
    QCOMPARE(requests.size(), 1);
    QCOMPARE(fieldOf(requests.first(), "RightID"), sentRightId);
    QCOMPARE(fieldOf(requests.first(), "LicenseProfileID"), license->licenseId);
}

void TestProvision::failedProfileCreationStoresNothing_data()
{
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QString>("resultText");
    // A successful HTTP status is not enough: an empty result carries no profile ID and is handled
    // like the server error.
    QTest::newRow("empty result") << 200 << "";
    QTest::newRow("server error") << 500 << "";
}

void TestProvision::failedProfileCreationStoresNothing()
{
    QFETCH(int, httpStatus);
    QFETCH(QString, resultText);
    ScriptedReply reply;
    reply.httpStatus = httpStatus;
    reply.resultText = resultText;
    m_double->scriptNextReply("AddLicenseProfile", reply);
    LogSession store(dbPath());
    DiagnosticCapture capture;
    QVERIFY(!provisionFolder(store, "/w/12_A", "12_A", m_user, Right{"5", "Standard"}));
    QCOMPARE(provisioningLines(capture), QStringList{"❌ Failed to create License Profile"});
    // Only the creation itself was sent; without a profile ID there is nothing to fetch a
    // parameter for or attach a right to.
    QCOMPARE(m_double->requests().size(), 1);
    QVERIFY(sqlRows(dbPath(), "SELECT * FROM Folder_License_Map").isEmpty());
}

// With no row written and no WatchMemory passed, nothing remembers the first profile, so the
// second pass takes the folder for new and makes another.
void TestProvision::failedFetchTwiceMakesTwoProfilesAndNoRow()
{
    LogSession store(dbPath());
    DiagnosticCapture capture;
    for (int pass = 0; pass < 2; ++pass) {
        ScriptedReply reply;
        reply.resultText = "0"; // the service refuses
        // A scripted reply serves one request, so it is set again for each pass.
        m_double->scriptNextReply("GetPackagerEncryptedParams", reply);
        QVERIFY(!provisionFolder(store, "/w/12_A", "12_A", m_user, Right{"5", "Standard"}));
    }
    const auto created = createdProfiles();
    QCOMPARE(created.size(), 2);
    QVERIFY(created.at(0).id != created.at(1).id);
    QVERIFY(sqlRows(dbPath(), "SELECT * FROM Folder_License_Map").isEmpty());
    // The right is requested only once the parameter has been obtained, so a failed fetch leaves
    // the profile without one.
    QVERIFY(m_double->requests("AddRightToLicenseProfile").isEmpty());
    const QStringList once = {"✅ License Profile created: ", "❌ GetPackagerEncryptedParams failed",
                              "❌ Failed to obtain encrypted profile ID"};
    QCOMPARE(provisioningLines(capture),
             (QStringList{once[0] + created.at(0).id, once[1], once[2], once[0] + created.at(1).id, once[1], once[2]}));
}

void TestProvision::rowWithoutPackagerParameterFetchesEveryTime_data()
{
    // An SQL literal spliced into the INSERT as it stands, which is why the empty string carries
    // its own quotes and NULL does not.
    QTest::addColumn<QString>("storedValue");
    QTest::addColumn<bool>("fetchSucceeds");
    QTest::addColumn<QString>("fetchedParam");
    QTest::newRow("empty, fetched") << "''" << true << "  KVEP-x \r\n";
    QTest::newRow("NULL, fetched") << "NULL" << true << "KVEP-y";
    QTest::newRow("empty, fetch fails") << "''" << false << "";
    // The parameter is trimmed before it is judged, so an answer of white space alone counts as a
    // failed fetch even though the service reported success.
    QTest::newRow("empty, fetch yields only spaces") << "''" << true << " \n ";
}

void TestProvision::rowWithoutPackagerParameterFetchesEveryTime()
{
    QFETCH(QString, storedValue);
    QFETCH(bool, fetchSucceeds);
    QFETCH(QString, fetchedParam);
    QVERIFY(sqlExec(dbPath(), "INSERT INTO Folder_License_Map (folder_name, folder_path, license_id, license_name, "
                              "product_id, encrypted_profile_id) VALUES ('12_A', '/w/12_A', '77', '12_A', '12', "
                                  + storedValue + ");"));
    LogSession store(dbPath());
    const QString trimmed = fetchedParam.trimmed();
    for (int pass = 0; pass < 2; ++pass) {
        ScriptedReply reply;
        reply.resultText = fetchSucceeds ? "1" : "0";
        if (fetchSucceeds)
            reply.encryptedParam = fetchedParam;
        m_double->scriptNextReply("GetPackagerEncryptedParams", reply);
        // Created inside the loop so that each pass is compared with its own lines only.
        DiagnosticCapture capture;
        const auto license = provisionFolder(store, "/w/12_A", "12_A", m_user, Right{"5", "Standard"});
        if (!trimmed.isEmpty()) {
            // The licence ID is the stored 77 and the parameter is the fetched one without
            // surrounding white space: "  KVEP-x \r\n" becomes "KVEP-x".
            QCOMPARE(license, (FolderLicense{"77", trimmed}));
            QCOMPARE(provisioningLines(capture), (QStringList{"⚠️ encrypted_profile_id missing, fetching...",
                                                              "✅ Encrypted Profile ID obtained"}));
        } else {
            QVERIFY(!license);
            QCOMPARE(provisioningLines(capture), (QStringList{"⚠️ encrypted_profile_id missing, fetching...",
                                                              "❌ GetPackagerEncryptedParams failed"}));
        }
    }
    // Two passes, two fetches: the fetched value is returned but not written back to the row, so
    // the next pass finds it missing again.
    QCOMPARE(m_double->requests("GetPackagerEncryptedParams").size(), 2);
    QCOMPARE(fieldOf(m_double->requests("GetPackagerEncryptedParams").first(), "ProfileID"), "77");
    QVERIFY(createdProfiles().isEmpty());
    // IFNULL turns a stored NULL into the text 'null', which keeps it apart from an empty string.
    // The row must still hold what was inserted, even after a successful fetch.
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*), IFNULL(encrypted_profile_id, 'null') FROM Folder_License_Map"),
             (QList<QStringList>{{"1", storedValue == u"NULL" ? "null" : ""}}));
}

// The row exists, so the folder is not new and no profile is made, but without a licence ID there
// is nothing to return. The parameter 'EP' alone does not help, and the call gives up silently.
void TestProvision::rowWithoutLicenceIdIsNeverProvisioned()
{
    QVERIFY(sqlExec(dbPath(), "INSERT INTO Folder_License_Map (folder_name, folder_path, license_id, "
                              "encrypted_profile_id) VALUES ('12_A', '/w/12_A', '', 'EP');"));
    LogSession store(dbPath());
    DiagnosticCapture capture;
    QVERIFY(!provisionFolder(store, "/w/12_A", "12_A", m_user, Right{"5", "Standard"}));
    QVERIFY(capture.lines().isEmpty());
    QVERIFY(m_double->requests().isEmpty());
}

// A log that stops answering in the middle of a pass is not a log without
// the folder: taking it for new made a profile every pass.
void TestProvision::unreadableLogMakesNoProfile()
{
    // The session is opened while the table still exists, so the failure hits the lookup and not
    // the opening of the log.
    LogSession store(dbPath());
    QVERIFY(store.session);
    QVERIFY(sqlExec(dbPath(), "DROP TABLE Folder_License_Map;"));
    for (int pass = 0; pass < 2; ++pass)
        QVERIFY(!provisionFolder(store, "/w/12_A", "12_A", m_user, std::nullopt));
    QVERIFY(createdProfiles().isEmpty());
    // Checks the attempts as well as the results: a creation request that failed would leave no
    // profile but would still show here.
    QVERIFY(m_double->requests("AddLicenseProfile").isEmpty());
}

// The profile was made but the log did not take its mapping: the folder is
// not encrypted until the mapping is written, which is tried again (at once,
// and at each later pass) with the same profile, never a second one while
// watching goes on.
void TestProvision::mappingNotTakenIsRememberedWhileWatching()
{
    LogSession store(dbPath());
    // The trigger makes inserts fail but leaves the table readable, so the lookup truthfully
    // reports the folder as absent and only the writing goes wrong.
    QVERIFY(sqlExec(dbPath(), "CREATE TRIGGER refuse_map BEFORE INSERT ON Folder_License_Map "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    WatchMemory memory;
    DiagnosticCapture capture;
    QVERIFY(!provisionFolder(store, "/w/12_A", "12_A", m_user, std::nullopt, &memory));
    // Two failures in one call: the insert and its immediate retry. The second call adds two more,
    // which gives the 4 below.
    QCOMPARE(capture.count("❌ Failed to insert record"), 2);
    QCOMPARE(memory.unrecordedFolders.size(), 1);
    QVERIFY(!provisionFolder(store, "/w/12_A", "12_A", m_user, std::nullopt, &memory));
    QCOMPARE(createdProfiles().size(), 1);
    // The memory keeps the packager parameter along with the profile, so the second call sends
    // neither request again and goes straight to the insert.
    QCOMPARE(m_double->requests("GetPackagerEncryptedParams").size(), 1);
    QCOMPARE(capture.count("❌ Failed to insert record"), 4);
    // A log that is not shared keeps nothing of it: watching started again
    // makes a profile again.
    memory.startRound(1);
    QVERIFY(!provisionFolder(store, "/w/12_A", "12_A", m_user, std::nullopt, &memory));
    QCOMPARE(createdProfiles().size(), 2);

    QVERIFY(sqlExec(dbPath(), "DROP TRIGGER refuse_map;"));
    const auto license = provisionFolder(store, "/w/12_A", "12_A", m_user, std::nullopt, &memory);
    QVERIFY(license);
    // The mapping finally written is that of the second profile, the one remembered since the new
    // round began; the first is not taken up again.
    QCOMPARE(license->licenseId, createdProfiles().last().id);
    QCOMPARE(sqlRows(dbPath(), "SELECT license_id FROM Folder_License_Map"), QList<QStringList>{{license->licenseId}});
    // Once the row is written the memory must let go of the folder, because from then on the log
    // answers for it.
    QVERIFY(memory.unrecordedFolders.isEmpty());
    QVERIFY(memory.provisioning.isEmpty());
    QCOMPARE(createdProfiles().size(), 2);
}

// Two workers sharing a PostgreSQL log meet at a new folder: the second
// waits while the first makes the profile, then takes its mapping.
void TestProvision::workersSharingALogMakeOneProfilePerFolder()
{
    PostgresCluster cluster;
    QString error;
    QVERIFY2(cluster.start(&error), qPrintable(error));
    QVERIFY2(cluster.createDatabase("shared", &error), qPrintable(error));
    const QString uri = cluster.connectionUri("shared");

    // A double of its own, whose first profile request is answered only once
    // the second worker waits on the folder's lock.
    DoubleAccount account;
    // initTestCase set nothing but the rights on its account, so m_user carries the default
    // sign-in values that this account starts from too.
    LicenceServiceDouble gated(account);
    std::atomic<bool> first{true};
    std::atomic<bool> sawWaiter{false};
    // Holds back the answer to the first creation request. exchange(false) returns true only once,
    // so a wrongly sent second request is answered at once and shows up in the counts below.
    gated.setRequestObserver([&](const ReceivedRequest &request) {
        if (request.operation != u"AddLicenseProfile" || !first.exchange(false))
            return;
        // Bounds the hold: if no second worker ever queues, the reply goes out after 60 seconds
        // and the check of sawWaiter fails instead of the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The assignment inside the condition is intended; it keeps the last poll's result for the
        // check after the joins.
        while (!(sawWaiter = someoneWaitsOnALock(uri)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    QVERIFY2(gated.start(0, &error), qPrintable(error));
    gated.applyToEnvironment();

    // Two log objects on one database stand for two workers. Preparing it through the first is
    // enough, since both see the same tables.
    PostgresProcessLog firstLog(uri);
    PostgresProcessLog secondLog(uri);
    firstLog.prepare();
    std::optional<FolderLicense> firstLicense;
    std::optional<FolderLicense> secondLicense;
    std::thread firstWorker([&] {
        // The temporary returned by openSession lives until the end of the full expression, so it
        // outlasts the provisionFolder call.
        firstLicense = provisionFolder(*firstLog.openSession(), "/w/12_A", "12_A", m_user, Right{"5", "Standard"});
    });
    // The second worker starts only after the first one's request has reached the double, which
    // fixes who makes the profile and who waits.
    QVERIFY(gated.waitForRequests(1, kWaitMs));
    std::thread secondWorker([&] {
        secondLicense = provisionFolder(*secondLog.openSession(), "/w/12_A", "12_A", m_user, Right{"5", "Standard"});
    });
    // Each thread writes its own optional, and both are read only after the joins, so they need no
    // lock.
    firstWorker.join();
    secondWorker.join();
    // Done before the checks, because a failing one returns at once and later tests would be left
    // pointing at a double that is destroyed with this function.
    m_double->applyToEnvironment();

    // Shows that the two really overlapped. Without it a single profile could just mean that the
    // second worker came after the first had finished.
    QVERIFY(sawWaiter);
    QCOMPARE(gated.createdProfiles().size(), 1);
    QVERIFY(firstLicense && secondLicense);
    QCOMPARE(secondLicense->licenseId, firstLicense->licenseId);
    QCOMPARE(secondLicense->packagerParameter, firstLicense->packagerParameter);
    QCOMPARE(gated.requests("AddLicenseProfile").size(), 1);
}

// The class is defined in a .cpp file, so the moc output for its Q_OBJECT has to be included here
// for the test to link.
QTEST_GUILESS_MAIN(TestProvision)
#include "tst_provision.moc"
