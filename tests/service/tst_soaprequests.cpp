// What the client sends: each operation's envelope byte for byte, values
// escaped and counted in bytes, identifiers as decimal numbers, the host the
// region chooses, and nothing at all for an address that cannot be formed.

#include "Diagnostics.h"
#include "ServiceOperations.h"
#include "SoapTransport.h"
#include "tst_soapexchange_support.h"

#include <QTest>
#include <QXmlStreamReader>

#include <memory>

using namespace korvane;
using namespace korvane::testing;

namespace {

// Fills in the service namespace, which the build supplies as a macro, so the expected envelopes
// do not spell it out.
QByteArray golden(const char *text)
{
    return QByteArray(text).replace("@NS@", KORVANE_TEST_SERVICE_NAMESPACE_URI);
}

// The text of the first element `name` of a well-formed body, decoded.
std::optional<QString> elementValue(const QByteArray &body, const QString &name)
{
    // The reader resolves escapes, so the result is what a service with a real XML parser would
    // see. The name is compared without any prefix, and atEnd() is also true after an error, so a
    // broken body ends the loop.
    QXmlStreamReader reader(body);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == name)
            return reader.readElementText();
    }
    return std::nullopt;
}

// Reads to the end, which elementValue does not do: that one returns at its first match and would
// miss damage further on.
bool isWellFormed(const QByteArray &body)
{
    QXmlStreamReader reader(body);
    while (!reader.atEnd())
        reader.readNext();
    return !reader.hasError();
}

// Returns every value under the name, so comparing with a one-element list also catches a header
// sent twice. Case is ignored, as HTTP header names require.
QList<QByteArray> headerValues(const ReceivedRequest &request, const QByteArray &name)
{
    QList<QByteArray> values;
    for (const auto &header : request.headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            values << header.second;
    }
    return values;
}

// Keeps the order in which the request lists its headers, lowercased so that positions can be
// looked up by one spelling.
QList<QByteArray> headerNames(const ReceivedRequest &request)
{
    QList<QByteArray> names;
    for (const auto &header : request.headers)
        names << header.first.toLower();
    return names;
}

} // namespace

// The tests send real requests through run() to a local double and then inspect what the double
// recorded. Most of them filter the record by operation and expect exactly one request, which
// relies on init() having emptied it.
class TestSoapRequests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void envelopesAreByteExact_data();
    void envelopesAreByteExact();
    void valuesAreEscapedAndCountedInBytes_data();
    void valuesAreEscapedAndCountedInBytes();
    void addRightSendsDecimalIds_data();
    void addRightSendsDecimalIds();
    void regionChoosesTheHost();
    void withoutUserTheInternationalHostAndEmptyCredentials();
    void unformableAddressDeliversAbsentAtOnce_data();
    void unformableAddressDeliversAbsentAtOnce();

private:
    std::unique_ptr<LicenceServiceDouble> m_double;
};

// The double has to be running before its address is put into the environment. The client's
// request timeout is set from the same constant the support code names for waiting on replies.
void TestSoapRequests::initTestCase()
{
    m_double = std::make_unique<LicenceServiceDouble>(testAccount());
    QString error;
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    m_double->applyToEnvironment();
    setSoapRequestTimeout(std::chrono::milliseconds(kReplyWaitMs));
}

// The address is applied again each time because one test replaces and then unsets the host
// variable. Emptying the record lets each data row count its own requests from zero.
void TestSoapRequests::init()
{
    m_double->applyToEnvironment();
    m_double->clearScripts();
    m_double->clearRequests();
}

// The white space inside the raw strings is part of the expected bytes: reindenting them breaks
// the comparison, and so would a line break after the last closing tag.
void TestSoapRequests::envelopesAreByteExact_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("envelope");
    QTest::addColumn<OptionalText>("result"); // absent: not known in advance

    QTest::newRow("WebServiceLogin") << kLogin << QStringList{} << golden(R"(<?xml version="1.0" encoding="utf-8"?>
<soap12:Envelope xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
                 xmlns:xsd="http://www.w3.org/2001/XMLSchema"
                 xmlns:soap12="http://www.w3.org/2003/05/soap-envelope">
    <soap12:Body>
        <WebServiceLogin xmlns="@NS@">
            <AdminEmail>admin@korvane.example</AdminEmail>
            <WebServiceAuthStr>demo-auth-string</WebServiceAuthStr>
        </WebServiceLogin>
    </soap12:Body>
</soap12:Envelope>)") << OptionalText(QStringLiteral("1001"));

    // The row passes no inputs, so the GroupID of -1 is a fixed part of this envelope, like the
    // LicenseProfileID of -1 in the next one.
    QTest::newRow("ListLicenseProfilesAsString") << kProfiles << QStringList{}
                                                 << golden(R"(<?xml version="1.0" encoding="utf-8"?>
<soap12:Envelope xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
                 xmlns:xsd="http://www.w3.org/2001/XMLSchema"
                 xmlns:soap12="http://www.w3.org/2003/05/soap-envelope">
    <soap12:Body>
        <ListLicenseProfilesAsString xmlns="@NS@">
            <AdminEmail>admin@korvane.example</AdminEmail>
            <WebServiceAuthStr>demo-auth-string</WebServiceAuthStr>
            <GroupID>-1</GroupID>
        </ListLicenseProfilesAsString>
    </soap12:Body>
</soap12:Envelope>)") << OptionalText(QStringLiteral("7||Basic;;9||Premium"));

    QTest::newRow("ListRightsAsString") << kRights << QStringList{} << golden(R"(<?xml version="1.0" encoding="utf-8"?>
<soap12:Envelope xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
                 xmlns:xsd="http://www.w3.org/2001/XMLSchema"
                 xmlns:soap12="http://www.w3.org/2003/05/soap-envelope">
    <soap12:Body>
        <ListRightsAsString xmlns="@NS@">
            <AdminEmail>admin@korvane.example</AdminEmail>
            <WebServiceAuthStr>demo-auth-string</WebServiceAuthStr>
            <LicenseProfileID>-1</LicenseProfileID>
        </ListRightsAsString>
    </soap12:Body>
</soap12:Envelope>)") << OptionalText(QStringLiteral("3||Play once"));

    // The second input goes into YourProductID, while ForceInternet is fixed. The expected result
    // stays absent because the double assigns the new profile's id only when the request arrives.
    QTest::newRow("AddLicenseProfile") << kAddProfile << QStringList{"Trailer", "42"}
                                       << golden(R"(<?xml version="1.0" encoding="utf-8"?>
<soap12:Envelope xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
                 xmlns:xsd="http://www.w3.org/2001/XMLSchema"
                 xmlns:soap12="http://www.w3.org/2003/05/soap-envelope">
    <soap12:Body>
        <AddLicenseProfile xmlns="@NS@">
            <AdminEmail>admin@korvane.example</AdminEmail>
            <WebServiceAuthStr>demo-auth-string</WebServiceAuthStr>
            <ProfileName>Trailer</ProfileName>
            <YourProductID>42</YourProductID>
            <ForceInternet>False</ForceInternet>
        </AddLicenseProfile>
    </soap12:Body>
</soap12:Envelope>)") << OptionalText();

    // This envelope is laid out differently: its fields are indented by 8 spaces instead of 12,
    // and its namespace lines start one column further left. Later tests rely on the 8 spaces when
    // they look for whole lines.
    QTest::newRow("AddRightToLicenseProfile") << kAddRight << QStringList{"3", "7"}
                                              << golden(R"(<?xml version="1.0" encoding="utf-8"?>
<soap12:Envelope xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
                xmlns:xsd="http://www.w3.org/2001/XMLSchema"
                xmlns:soap12="http://www.w3.org/2003/05/soap-envelope">
    <soap12:Body>
        <AddRightToLicenseProfile xmlns="@NS@">
        <AdminEmail>admin@korvane.example</AdminEmail>
        <WebServiceAuthStr>demo-auth-string</WebServiceAuthStr>
        <RightID>3</RightID>
        <LicenseProfileID>7</LicenseProfileID>
        </AddRightToLicenseProfile>
    </soap12:Body>
</soap12:Envelope>)") << OptionalText(QStringLiteral("1"));

    // Input and Output are sent empty, each as an opening and a closing tag; the short
    // self-closing form would fail the byte comparison.
    QTest::newRow("GetPackagerEncryptedParams") << kPackager << QStringList{"7"}
                                                << golden(R"(<?xml version="1.0" encoding="utf-8"?>
<soap12:Envelope xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
                 xmlns:xsd="http://www.w3.org/2001/XMLSchema"
                 xmlns:soap12="http://www.w3.org/2003/05/soap-envelope">
    <soap12:Body>
        <GetPackagerEncryptedParams xmlns="@NS@">
            <AdminEmail>admin@korvane.example</AdminEmail>
            <WebServiceAuthStr>demo-auth-string</WebServiceAuthStr>
            <ProfileID>7</ProfileID>
            <Input></Input>
            <Output></Output>
        </GetPackagerEncryptedParams>
    </soap12:Body>
</soap12:Envelope>)") << OptionalText(LicenceServiceDouble::encryptedParamFor(QStringLiteral("7")));
}

// Checks one exchange from both ends: what the caller gets back and on which thread, then what the
// double received.
void TestSoapRequests::envelopesAreByteExact()
{
    QFETCH(QString, operation);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, envelope);
    QFETCH(OptionalText, result);

    const Delivery delivery = run(operation, testUser(), args);
    QVERIFY(delivery.arrived);
    QCOMPARE(delivery.calls, 1);
    // A reply is delivered on the network thread and not on the interface thread, so a completion
    // that touches interface state has to hand over to that thread first.
    QVERIFY(delivery.onNetworkThread);
    QVERIFY(!delivery.onInterfaceThread);
    QVERIFY(delivery.result.has_value());
    // Without a value known in advance, the id is taken from the profile the double created last,
    // which is the one this request made.
    if (result)
        QCOMPARE(*delivery.result, *result);
    else if (operation == kAddProfile)
        QCOMPARE(*delivery.result, m_double->createdProfiles().last().id);

    const auto requests = m_double->requests(operation);
    QCOMPARE(requests.size(), 1);
    const ReceivedRequest &request = requests.first();
    QCOMPARE(request.body, envelope);
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/pellucorlicenseservice.asmx"));

    QCOMPARE(headerValues(request, "Content-Type"), QList<QByteArray>{"application/soap+xml; charset=utf-8"});
    // The action is the full service URL with the operation as its query, so it changes with the
    // host and port in use.
    const QByteArray action =
        "https://" + m_double->hostAndPort().toUtf8() + "/pellucorlicenseservice.asmx?op=" + operation.toUtf8();
    QCOMPARE(headerValues(request, "SOAPAction"), QList<QByteArray>{action});
    // The size of a QByteArray is a number of bytes, which is what Content-Length has to state.
    QCOMPARE(headerValues(request, "Content-Length"), QList<QByteArray>{QByteArray::number(envelope.size())});
    const QList<QByteArray> names = headerNames(request);
    // indexOf gives -1 for a missing name, which would pass as "earlier". The checks above have
    // already shown that each of the three headers is there exactly once.
    const qsizetype type = names.indexOf("content-type");
    const qsizetype soapAction = names.indexOf("soapaction");
    const qsizetype length = names.indexOf("content-length");
    QVERIFY2(type < soapAction && soapAction < length, names.join(", ").constData());
}

// `escapedLine` is a complete line of the envelope with its indentation but without the line
// break. `received` is filled in only where the service reads something other than what was passed
// in.
void TestSoapRequests::valuesAreEscapedAndCountedInBytes_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("element");
    QTest::addColumn<QByteArray>("escapedLine");
    QTest::addColumn<QString>("received"); // null: the value sent

    QTest::newRow("e-mail with < and &") << kLogin << "a<b&c@korvane.example" << QStringList{} << "AdminEmail"
                                         << QByteArray(
                                                "            <AdminEmail>a&lt;b&amp;c@korvane.example</AdminEmail>")
                                         << QString();
    QTest::newRow("folder name with & and < as profile name")
        << kAddProfile << "admin@korvane.example" << QStringList{"Tom & Jerry <HD>", "0"} << "ProfileName"
        << QByteArray("            <ProfileName>Tom &amp; Jerry &lt;HD&gt;</ProfileName>") << QString();
    QTest::newRow("quotes and apostrophes")
        << kAddProfile << "admin@korvane.example" << QStringList{"say \"hi\" it's", "0"} << "ProfileName"
        << QByteArray("            <ProfileName>say &quot;hi&quot; it&apos;s</ProfileName>") << QString();
    // These characters go out as plain UTF-8, not as references. The name has 4 characters but 9
    // bytes (3 + 3 + 1 + 2), so a length counted in characters would cut the body short.
    QTest::newRow("non-ASCII profile name")
        << kAddProfile << "admin@korvane.example" << QStringList{"影片 é", "0"} << "ProfileName"
        << QByteArray("            <ProfileName>影片 é</ProfileName>") << QString();
    QTest::newRow("non-ASCII profile id")
        << kPackager << "admin@korvane.example" << QStringList{"配置<7>"} << "ProfileID"
        << QByteArray("            <ProfileID>配置&lt;7&gt;</ProfileID>") << QString();
    // An XML parser turns a literal CR LF into a single LF, so the CR has to travel as a character
    // reference to survive. The LF stays literal and ends the line there, which is why the
    // expected line has no closing tag.
    QTest::newRow("carriage return reaches the service unchanged")
        << kAddProfile << "admin@korvane.example" << QStringList{"Season 1\r\nExtras", "0"} << "ProfileName"
        << QByteArray("            <ProfileName>Season 1&#13;") << QString();
    // XML 1.0 does not allow U+0001 even as a reference, so U+FFFD takes its place, EF BF BD in
    // UTF-8. The literals are split before the b because it is a hex digit and would otherwise
    // become part of the escape.
    QTest::newRow("control character is replaced, the envelope stays readable")
        << kAddProfile << "admin@korvane.example"
        << QStringList{QString::fromUtf8("a\x01"
                                         "b"),
                       "0"}
        << "ProfileName"
        << QByteArray("            <ProfileName>a\xef\xbf\xbd"
                      "b</ProfileName>")
        << QString::fromUtf8("a\uFFFDb");
}

// Checks each value twice: as the exact line in the raw body, and as the text an XML parser reads
// back from it.
void TestSoapRequests::valuesAreEscapedAndCountedInBytes()
{
    QFETCH(QString, operation);
    QFETCH(QString, email);
    QFETCH(QStringList, args);
    QFETCH(QString, element);
    QFETCH(QByteArray, escapedLine);
    QFETCH(QString, received);

    User user = testUser();
    user.adminemail = email;
    const Delivery delivery = run(operation, user, args);
    QVERIFY(delivery.arrived);

    const auto requests = m_double->requests(operation);
    QCOMPARE(requests.size(), 1);
    const QByteArray body = requests.first().body;
    QVERIFY2(body.split('\n').contains(escapedLine), body.constData());
    QVERIFY(isWellFormed(body));
    // The value under test is the e-mail address or else the first input, so a row testing another
    // input would need a change here.
    const QString sent = element == QLatin1String("AdminEmail") ? email : args.first();
    // Asks for null, not empty: the default-constructed QString() of most rows means that the
    // value must arrive just as it was passed in.
    QCOMPARE(elementValue(body, element), std::optional<QString>(received.isNull() ? sent : received));
    // Content-Length is compared with the body really received, so any growth through escaping has
    // to be counted too.
    QCOMPARE(headerValues(requests.first(), "Content-Length"), QList<QByteArray>{QByteArray::number(body.size())});
}

// Both identifiers are passed as text and sent as the decimal form of a number; text that cannot
// be read as one becomes 0 and the request still goes out.
void TestSoapRequests::addRightSendsDecimalIds_data()
{
    QTest::addColumn<QString>("rightId");
    QTest::addColumn<QString>("profileId");
    QTest::addColumn<QByteArray>("rightLine");
    QTest::addColumn<QByteArray>("profileLine");

    QTest::newRow("plain numbers") << "3"
                                   << "7" << QByteArray("        <RightID>3</RightID>")
                                   << QByteArray("        <LicenseProfileID>7</LicenseProfileID>");
    QTest::newRow("right id that is not a number is 0") << "abc"
                                                        << "7" << QByteArray("        <RightID>0</RightID>")
                                                        << QByteArray("        <LicenseProfileID>7</LicenseProfileID>");
    QTest::newRow("plus sign is dropped") << "3"
                                          << "+12" << QByteArray("        <RightID>3</RightID>")
                                          << QByteArray("        <LicenseProfileID>12</LicenseProfileID>");
    // The number is written anew, not copied: -007 becomes -7 and 0009 becomes 9.
    QTest::newRow("negative and leading zeros") << "-007"
                                                << "0009" << QByteArray("        <RightID>-7</RightID>")
                                                << QByteArray("        <LicenseProfileID>9</LicenseProfileID>");
    // A space before or after the digits is enough to give 0, so input is not trimmed on the way.
    QTest::newRow("spaces make it unreadable") << " 3"
                                               << "7 " << QByteArray("        <RightID>0</RightID>")
                                               << QByteArray("        <LicenseProfileID>0</LicenseProfileID>");
    // Twenty nines exceed the largest signed 64-bit value, 9223372036854775807, and give 0. The
    // smallest one, -9223372036854775808, still fits and is sent in full.
    QTest::newRow("beyond 64 bits is 0") << "99999999999999999999"
                                         << "-9223372036854775808" << QByteArray("        <RightID>0</RightID>")
                                         << QByteArray(
                                                "        <LicenseProfileID>-9223372036854775808</LicenseProfileID>");
    // Markup is not escaped here but disappears altogether, since neither text is a number.
    QTest::newRow("markup is never sent") << "<b>"
                                          << "1&2" << QByteArray("        <RightID>0</RightID>")
                                          << QByteArray("        <LicenseProfileID>0</LicenseProfileID>");
}

// Looks for whole lines, so a wrong indentation or anything left over beside the number fails as
// well.
void TestSoapRequests::addRightSendsDecimalIds()
{
    QFETCH(QString, rightId);
    QFETCH(QString, profileId);
    QFETCH(QByteArray, rightLine);
    QFETCH(QByteArray, profileLine);

    QVERIFY(run(kAddRight, testUser(), {rightId, profileId}).arrived);
    const auto requests = m_double->requests(kAddRight);
    QCOMPARE(requests.size(), 1);
    const QList<QByteArray> lines = requests.first().body.split('\n');
    QVERIFY2(lines.contains(rightLine), requests.first().body.constData());
    QVERIFY2(lines.contains(profileLine), requests.first().body.constData());
}

void TestSoapRequests::regionChoosesTheHost()
{
    // The double's certificate names both 127.0.0.1 and localhost.
    const QByteArray port = QByteArray::number(m_double->port());
    // Both variables lead to the same double under different names, so the Host header shows which
    // of them the client used.
    ScopedEnvironment international("KORVANE_INTERNATIONAL_HOST", "127.0.0.1:" + port);
    ScopedEnvironment china("KORVANE_CHINA_HOST", "localhost:" + port);

    // run() waits for its reply, so the two requests are recorded in this order and can be told
    // apart by position below.
    QVERIFY(run(kProfiles, testUser(false)).result);
    QVERIFY(run(kProfiles, testUser(true)).result);
    const auto requests = m_double->requests(kProfiles);
    QCOMPARE(requests.size(), 2);
    QCOMPARE(headerValues(requests.at(0), "Host"), QList<QByteArray>{"127.0.0.1:" + port});
    QCOMPARE(headerValues(requests.at(1), "Host"), QList<QByteArray>{"localhost:" + port});
    // The action has to name the chosen host as well, not just the connection.
    QCOMPARE(headerValues(requests.at(1), "SOAPAction"),
             QList<QByteArray>{"https://localhost:" + port + "/pellucorlicenseservice.asmx?op=" + kProfiles.toUtf8()});
}

// Login is left out of the list: it takes no optional user, and startOperation itself supplies the
// empty values for it.
void TestSoapRequests::withoutUserTheInternationalHostAndEmptyCredentials()
{
    // An address with this host cannot be formed, so if the China host were chosen, no request
    // would go out and the count below would be 0.
    ScopedEnvironment china("KORVANE_CHINA_HOST", QByteArray("bad host"));
    for (const QString &operation : {kProfiles, kRights, kAddProfile, kAddRight, kPackager}) {
        const Delivery delivery = run(operation, std::nullopt);
        QVERIFY2(delivery.arrived, qPrintable(operation));
        const auto requests = m_double->requests(operation);
        QCOMPARE(requests.size(), 1);
        const QList<QByteArray> lines = requests.first().body.split('\n');
        // AddRightToLicenseProfile indents its fields by 8 spaces, the other envelopes by 12.
        const QByteArray indent(operation == kAddRight ? 8 : 12, ' ');
        // Empty credentials are still sent as elements with nothing in them; they are not left
        // out.
        QVERIFY(lines.contains(indent + "<AdminEmail></AdminEmail>"));
        QVERIFY(lines.contains(indent + "<WebServiceAuthStr></WebServiceAuthStr>"));
    }
}

// Covers all six operations; the packager's line differs from the others by its leading mark.
void TestSoapRequests::unformableAddressDeliversAbsentAtOnce_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("diagnostic");
    for (const QString &operation : kAllOperations) {
        QTest::newRow(qPrintable(operation))
            << operation << (operation == kPackager ? QStringLiteral("❌ URL错误") : QStringLiteral("URL错误"));
    }
}

// With no address there is nothing to wait for, so the failure has to reach the caller directly.
void TestSoapRequests::unformableAddressDeliversAbsentAtOnce()
{
    QFETCH(QString, operation);
    QFETCH(QString, diagnostic);
    // The space makes the host invalid, so the failure comes while the URL is being formed and not
    // from a connection attempt.
    ScopedEnvironment host("KORVANE_INTERNATIONAL_HOST", QByteArray("bad host"));
    DiagnosticCapture capture;
    const Delivery delivery = run(operation);
    QVERIFY(delivery.arrived);
    QCOMPARE(delivery.calls, 1);
    // Here the completion runs inside the call, on the caller's own thread, whereas a real reply
    // arrives on the network thread. Callers must cope with both, for instance by not holding a
    // lock that the completion also takes.
    QVERIFY(delivery.beforeReturn);
    QVERIFY(delivery.onCallingThread);
    QVERIFY(!delivery.result);
    QCOMPARE(capture.lines(), QStringList{diagnostic});

    // Nothing went out: the next request is the first the double sees.
    qunsetenv("KORVANE_INTERNATIONAL_HOST");
    // Puts the double's own address back, so that the login below can succeed.
    m_double->applyToEnvironment();
    QVERIFY(run(kLogin).result);
    // Counts requests of all operations. Had the failed call sent anything, the total would be 2
    // or the first entry would not be this login.
    QCOMPARE(m_double->requests().size(), 1);
    QCOMPARE(m_double->requests().first().operation, kLogin);
}

// Networking and waiting for replies need an application object, but no GUI.
QTEST_GUILESS_MAIN(TestSoapRequests)
#include "tst_soaprequests.moc"
