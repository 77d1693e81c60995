/*
 * Checks how delimited text from the licence service becomes a list of id and name entries, and
 * how the profile and right catalogues load such text and keep a selection. One service double
 * lives for the whole run, and init() empties its scripts and recorded requests, so that request
 * counts start from zero. A test that needs a particular reply queues it before load(), which
 * returns while the reply is still pending; the test then waits for loadFinished through a signal
 * spy. Two outcomes are kept apart: text without entries is a successful load that empties the
 * list, while a failed load leaves list and selection as they were.
 */
#include "Catalogues.h"
#include "Diagnostics.h"
#include "tst_service_support.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace korvane;
using namespace korvane::testing;

// Lets a ScriptedReply be a test data column, read back with QFETCH. The macro specialises a
// global template, so it has to stand outside any namespace and use the full name.
Q_DECLARE_METATYPE(korvane::testing::ScriptedReply)

namespace {

const QString kProfilesOperation = QStringLiteral("ListLicenseProfilesAsString");
const QString kRightsOperation = QStringLiteral("ListRightsAsString");
// The tests look for this path only in the diagnostic line that loading rights prints.
const QString kDatabasePath = QStringLiteral("/home/someone/FileProcessLogDB.db");

// "id|name" per entry, so that rows read like the text they come from.
template<typename Entry>
QStringList pairs(const QList<Entry> &entries)
{
    QStringList out;
    for (const Entry &entry : entries)
        out << entry.id + u'|' + entry.name;
    return out;
}

// Runs the parser alone, without the service, and joins with a single bar. An id may hold a bar
// itself: "7|x||a;b" gives id "7|x" and name "a;b", shown as "7|x|a;b".
QStringList parsed(const QString &text)
{
    QStringList out;
    for (const CatalogueItem &item : parseCatalogue(text))
        out << item.id + u'|' + item.name;
    return out;
}

// The count is looked at first because QSignalSpy::wait() only returns true for a signal that
// arrives during the call. This suits a spy's first load only: on a second load the old count
// would end the wait at once.
bool waitForLoad(QSignalSpy &spy)
{
    return spy.count() > 0 || spy.wait(kReplyWaitMs);
}

} // namespace

class TestCatalogues : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    // Qt Test pairs a function with its rows by name, so the part before _data must match the
    // test's name exactly.
    void parser_data();
    void parser();
    void entriesCompareByBothFields();

    void profilesLoad_data();
    void profilesLoad();
    void rightsLoad_data();
    void rightsLoad();
    void failedLoadKeepsListAndSelection_data();
    void failedLoadKeepsListAndSelection();
    void reloadResetsTheSelectionToTheFirstEntry();
    void profilesWithoutUserAskTheInternationalHostWithEmptyCredentials();
    void rightsWithoutUserSendNothing();
    void catalogueDestroyedDuringLoad();

private:
    std::unique_ptr<LicenceServiceDouble> m_double;
};

// A failed QVERIFY2 leaves this function before the environment is set, and Qt Test then runs none
// of the test functions.
void TestCatalogues::initTestCase()
{
    m_double = std::make_unique<LicenceServiceDouble>(testAccount());
    QString error;
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    m_double->applyToEnvironment();
}

// Runs before each data row too, not just once per test function, so a reply left unused by one
// row cannot answer the next.
void TestCatalogues::init()
{
    m_double->clearScripts();
    m_double->clearRequests();
}

void TestCatalogues::parser_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("entries");

    QTest::newRow("two profiles in order") << "7||Basic;;9||Premium" << QStringList{"7|Basic", "9|Premium"};
    QTest::newRow("trailing separator") << "7||Basic;;" << QStringList{"7|Basic"};
    QTest::newRow("empty pieces between separators") << ";;7||Basic;;;;;;9||Premium;;" << QStringList{"7|Basic", "9|Premium"};
    QTest::newRow("pieces of only spaces and line breaks")
        << "7||Basic;;  ;;\r\n;;\t;;9||Premium" << QStringList{"7|Basic", "9|Premium"};
    QTest::newRow("error code only") << "-1" << QStringList{};
    // The error code has no double bar, so it is dropped as a piece while the entry after it still
    // counts. A text can thus be an error code and entries at once.
    QTest::newRow("piece without separator is skipped") << "-1;;7||Basic" << QStringList{"7|Basic"};
    QTest::newRow("three fields take the first two") << "7||Basic||extra" << QStringList{"7|Basic"};
    // Spaces at the ends of a piece go, those beside the double bar stay: the first piece gives id
    // "7 " and name " Basic", hence "7 | Basic".
    QTest::newRow("trimming is for whole pieces only")
        << "  7 || Basic  ;;\n9||Premium\n" << QStringList{"7 | Basic", "9|Premium"};
    QTest::newRow("empty text") << "" << QStringList{};
    QTest::newRow("piece starting with the separator has an empty id") << "||Nameless" << QStringList{"|Nameless"};
    QTest::newRow("empty name") << "7||" << QStringList{"7|"};
    QTest::newRow("duplicates are kept") << "7||A;;7||A" << QStringList{"7|A", "7|A"};
    QTest::newRow("single bars and semicolons are text") << "7|x||a;b" << QStringList{"7|x|a;b"};
    // The split takes the first two semicolons, which leaves ";9||b" as the next piece and ";9" as
    // its id.
    QTest::newRow("three semicolons: the third stays with the next piece")
        << "7||a;;;9||b" << QStringList{"7|a", ";9|b"};
    // Splitting "7||||b" at each double bar gives "7", an empty field and "b". The name is the
    // second field, so it is empty and "b" is ignored.
    QTest::newRow("four bars give an empty middle field") << "7||||b" << QStringList{"7|"};
    QTest::newRow("non-ASCII names") << "12||影片;;13||Película" << QStringList{"12|影片", "13|Película"};
    QTest::newRow("entity references stay") << "7||Tom &amp; Jerry" << QStringList{"7|Tom &amp; Jerry"};
}

void TestCatalogues::parser()
{
    QFETCH(QString, text);
    QFETCH(QStringList, entries);
    QCOMPARE(parsed(text), entries);
}

void TestCatalogues::entriesCompareByBothFields()
{
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    QCOMPARE((LicenseProfile{"7", "Basic"}), (LicenseProfile{"7", "Basic"}));
    QVERIFY((LicenseProfile{"7", "Basic"}) != (LicenseProfile{"7", "Premium"}));
    QVERIFY((Right{"3", "A"}) != (Right{"4", "A"}));
    QCOMPARE(qHash(LicenseProfile{"7", "Basic"}), qHash(LicenseProfile{"7", "Basic"}));
    // The second entry shares only its id with the first and stays; the third equals the first and
    // is dropped, which leaves two. This needs equality and qHash to agree.
    QSet<LicenseProfile> set{{"7", "Basic"}, {"7", "Premium"}, {"7", "Basic"}};
    QCOMPARE(set.size(), 2);
}

void TestCatalogues::profilesLoad_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("selected"); // "id|name", empty: unchanged (the earlier one)

    QTest::newRow("two profiles select the first") << "7||Basic;;9||Premium" << QStringList{"7|Basic", "9|Premium"}
                                                   << "7|Basic";
    // An error code in a well-formed reply is not a failed load: loadFinished still carries true,
    // and nothing is printed.
    QTest::newRow("error code empties the list, selection stays") << "-1" << QStringList{} << "";
    QTest::newRow("empty text empties the list") << "" << QStringList{} << "";
    QTest::newRow("entity references are not decoded") << "5||A &amp; B" << QStringList{"5|A &amp; B"} << "5|A &amp; B";
}

void TestCatalogues::profilesLoad()
{
    QFETCH(QString, result);
    QFETCH(QStringList, entries);
    QFETCH(QString, selected);

    LicenseProfileCatalogue catalogue;
    const LicenseProfile earlier{"1", "Earlier"};
    // This entry is in none of the scripted lists. It shows whether the load replaced the
    // selection, and that a selection can outlive the list being emptied.
    catalogue.setSelectedLicenseProfile(earlier);
    m_double->scriptNextReply(kProfilesOperation, resultReply(result));
    QSignalSpy finished(&catalogue, &LicenseProfileCatalogue::loadFinished);
    DiagnosticCapture capture;
    catalogue.load(testUser());
    // Holds because load() returns before the reply is handled; the flag has to be down again once
    // loadFinished has been seen.
    QVERIFY(catalogue.isLoadingLicenseProfiles());
    QVERIFY(waitForLoad(finished));
    QCOMPARE(finished.first().first().toBool(), true);
    QVERIFY(!catalogue.isLoadingLicenseProfiles());
    QCOMPARE(pairs(catalogue.licenseProfiles()), entries);
    QVERIFY(catalogue.selectedLicenseProfile());
    const LicenseProfile &now = *catalogue.selectedLicenseProfile();
    QCOMPARE(now.id + u'|' + now.name, selected.isEmpty() ? QStringLiteral("1|Earlier") : selected);
    QCOMPARE(capture.lines(), QStringList{});
}

void TestCatalogues::rightsLoad_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("selected");

    QTest::newRow("one right is selected") << "3||Play once" << QStringList{"3|Play once"} << "3|Play once";
    QTest::newRow("text without separator empties the list") << "ERROR" << QStringList{} << "";
}

void TestCatalogues::rightsLoad()
{
    QFETCH(QString, result);
    QFETCH(QStringList, entries);
    QFETCH(QString, selected);

    RightCatalogue catalogue;
    catalogue.setSelectedRight(Right{"1", "Earlier"});
    m_double->scriptNextReply(kRightsOperation, resultReply(result));
    QSignalSpy finished(&catalogue, &RightCatalogue::loadFinished);
    DiagnosticCapture capture;
    catalogue.load(testUser(), kDatabasePath);
    QVERIFY(catalogue.isLoadingRights());
    QVERIFY(waitForLoad(finished));
    QVERIFY(!catalogue.isLoadingRights());
    QCOMPARE(pairs(catalogue.rights()), entries);
    const Right &now = *catalogue.selectedRight();
    QCOMPARE(now.id + u'|' + now.name, selected.isEmpty() ? QStringLiteral("1|Earlier") : selected);
    // Loading rights prints the path on success as well, whereas the profile load prints nothing.
    QCOMPARE(capture.lines(), QStringList{QStringLiteral("Database Path: ") + kDatabasePath});
}

void TestCatalogues::failedLoadKeepsListAndSelection_data()
{
    QTest::addColumn<bool>("rights");
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<QString>("firstDiagnosticPrefix"); // empty: none before the failure line

    ScriptedReply closed;
    closed.closeWithoutReply = true;
    QTest::newRow("profiles: no result element") << false << rawReply("<x/>") << "";
    QTest::newRow("profiles: connection closed") << false << closed << "请求失败: ";
    QTest::newRow("rights: no result element") << true << rawReply("<x/>") << "";
    // The byte 0xff can never occur in UTF-8, so the load fails although the result element is
    // there. The hex escape ends at the "<"; a following hex digit would be read as part of it.
    QTest::newRow("rights: invalid UTF-8") << true << rawReply("<ListRightsAsStringResult>\xff</ListRightsAsStringResult>")
                                           << "";
}

void TestCatalogues::failedLoadKeepsListAndSelection()
{
    QFETCH(bool, rights);
    QFETCH(ScriptedReply, reply);
    QFETCH(QString, firstDiagnosticPrefix);

    const QString operation = rights ? kRightsOperation : kProfilesOperation;
    const QString failure =
        rights ? QStringLiteral("Failed to obtain permission list") : QStringLiteral("Failed to obtain License Profile");
    // A first load that works, then the failing one.
    m_double->scriptNextReply(operation, resultReply(QStringLiteral("4||Kept;;5||Too")));
    // Replies for one operation are used in the order they were queued, so this one meets the
    // second load.
    m_double->scriptNextReply(operation, reply);
    if (reply.closeWithoutReply)
        m_double->scriptNextReply(operation, reply); // Qt sends once more on such a close

    LicenseProfileCatalogue profiles;
    RightCatalogue rightCatalogue;
    // The two catalogue types have no common pointer type the conditional could pick by itself, so
    // one side is cast to QObject and the other converts to it.
    QObject *catalogue = rights ? static_cast<QObject *>(&rightCatalogue) : &profiles;
    auto load = [&] {
        if (rights)
            rightCatalogue.load(testUser(), kDatabasePath);
        else
            profiles.load(testUser());
    };
    // The catalogue is known here only as a QObject, so the signal is named by its text. A wrong
    // signature would show up at run time, not when compiling.
    QSignalSpy finished(catalogue, SIGNAL(loadFinished(bool)));
    load();
    QVERIFY(finished.wait(kReplyWaitMs));
    // The second entry is selected on purpose: a successful load selects the first, "4", so a
    // failing load that reset the selection would be noticed.
    if (rights)
        rightCatalogue.setSelectedRight(Right{"5", "Too"});
    else
        profiles.setSelectedLicenseProfile(LicenseProfile{"5", "Too"});

    // Capturing starts after the good load, so that only the lines of the failing one are
    // compared.
    DiagnosticCapture capture;
    load();
    // Waits for a new signal; the spy still holds the one from the first load, which is also why
    // the result is read from last().
    QVERIFY(finished.wait(kReplyWaitMs));
    QCOMPARE(finished.last().first().toBool(), false);
    QStringList lines = capture.lines();
    // Expected lines are taken off the front in the order they were printed, path first, then the
    // network error if the row names one. Exactly the failure line must remain.
    if (rights)
        QCOMPARE(lines.takeFirst(), QStringLiteral("Database Path: ") + kDatabasePath);
    if (!firstDiagnosticPrefix.isEmpty()) {
        QVERIFY(!lines.isEmpty());
        QVERIFY2(lines.first().startsWith(firstDiagnosticPrefix), qPrintable(lines.first()));
        lines.removeFirst();
    }
    QCOMPARE(lines, QStringList{failure});
    if (rights) {
        QVERIFY(!rightCatalogue.isLoadingRights());
        QCOMPARE(pairs(rightCatalogue.rights()), (QStringList{"4|Kept", "5|Too"}));
        QCOMPARE(rightCatalogue.selectedRight()->id, QStringLiteral("5"));
    } else {
        QVERIFY(!profiles.isLoadingLicenseProfiles());
        QCOMPARE(pairs(profiles.licenseProfiles()), (QStringList{"4|Kept", "5|Too"}));
        QCOMPARE(profiles.selectedLicenseProfile()->id, QStringLiteral("5"));
    }
}

void TestCatalogues::reloadResetsTheSelectionToTheFirstEntry()
{
    LicenseProfileCatalogue catalogue;
    QSignalSpy finished(&catalogue, &LicenseProfileCatalogue::loadFinished);
    catalogue.load(testUser());
    QVERIFY(finished.wait(kReplyWaitMs));
    QCOMPARE(catalogue.licenseProfiles().size(), 2);
    // Moves off the first entry, so that the reload has a selection to reset.
    catalogue.setSelectedLicenseProfile(catalogue.licenseProfiles().at(1));
    catalogue.load(testUser());
    QVERIFY(finished.wait(kReplyWaitMs));
    QCOMPARE(catalogue.selectedLicenseProfile(), std::optional<LicenseProfile>(LicenseProfile{"7", "Basic"}));
}

void TestCatalogues::profilesWithoutUserAskTheInternationalHostWithEmptyCredentials()
{
    // With the China host set to an unusable name, a request sent there would not reach the
    // double, and the count of one below would fail.
    ScopedEnvironment china("KORVANE_CHINA_HOST", QByteArray("bad host"));
    LicenseProfileCatalogue catalogue;
    QSignalSpy finished(&catalogue, &LicenseProfileCatalogue::loadFinished);
    catalogue.load(std::nullopt);
    QVERIFY(finished.wait(kReplyWaitMs));
    const auto requests = m_double->requests(kProfilesOperation);
    QCOMPARE(requests.size(), 1);
    // The indentation and line break are compared too, so a change to the layout of the request
    // body breaks this check.
    QVERIFY(requests.first().body.contains("            <AdminEmail></AdminEmail>\n"));
    QVERIFY(requests.first().body.contains("            <WebServiceAuthStr></WebServiceAuthStr>\n"));
}

void TestCatalogues::rightsWithoutUserSendNothing()
{
    RightCatalogue catalogue;
    QSignalSpy changed(&catalogue, &RightCatalogue::changed);
    DiagnosticCapture capture;
    catalogue.load(std::nullopt, kDatabasePath);
    // Checked straight after load(), without waiting for events: the path is printed at once, even
    // when there is no user to load for.
    QCOMPARE(capture.lines(), QStringList{QStringLiteral("Database Path: ") + kDatabasePath});
    QVERIFY(!catalogue.isLoadingRights());
    QCOMPARE(changed.count(), 0);

    // The next request the double sees is the one of a real load.
    QSignalSpy finished(&catalogue, &RightCatalogue::loadFinished);
    catalogue.load(testUser(), kDatabasePath);
    QVERIFY(finished.wait(kReplyWaitMs));
    // Exactly one request in total shows that the load without a user sent none, not even late.
    QCOMPARE(m_double->requests().size(), 1);
}

void TestCatalogues::catalogueDestroyedDuringLoad()
{
    auto catalogue = std::make_unique<LicenseProfileCatalogue>();
    catalogue->load(testUser());
    // No events are handled between load() and this line, so the catalogue goes away with its
    // reply still outstanding.
    catalogue.reset();
    // A later load completes normally after the orphaned reply was dropped.
    LicenseProfileCatalogue next;
    // Spies on the second catalogue only, so nothing from the destroyed one can end the wait
    // below.
    QSignalSpy finished(&next, &LicenseProfileCatalogue::loadFinished);
    QVERIFY(m_double->waitForRequests(1));
    next.load(testUser());
    QVERIFY(finished.wait(kReplyWaitMs));
    // Both requests must have reached the double: destroying the catalogue drops the reply, not
    // the request.
    QTRY_COMPARE_WITH_TIMEOUT(m_double->requests().size(), 2, kReplyWaitMs);
}

QTEST_GUILESS_MAIN(TestCatalogues)
#include "tst_catalogues.moc"
