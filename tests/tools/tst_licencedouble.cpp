#include "LicenceServiceDouble.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QTest>
#include <QXmlStreamReader>

#include <csignal>

using namespace korvane::testing;

// Lets a ScriptedReply be stored in a QVariant, which is how test data columns and QFETCH carry
// it. It has to stand outside any namespace and before the first use as a column type.
Q_DECLARE_METATYPE(ScriptedReply)

namespace {

const QString kEmail = QStringLiteral("admin@korvane.example");
// The characters & < > are there on purpose: a sign-in with this value works only if the client
// side escapes it and the double decodes it.
const QString kAuth = QStringLiteral("s3cret&<auth>");

using Parameters = QList<QPair<QString, QString>>;

// What is left of one request once its QNetworkReply is gone. A status of 0 means that no HTTP
// answer arrived, and `error` then says why.
struct Exchange
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

// toHtmlEscaped() leaves the apostrophe alone, so it is replaced afterwards; done first, the
// ampersand of the replacement would be escaped again. For example, it's & co becomes it&apos;s
// &amp; co.
QString escaped(const QString &value)
{
    return value.toHtmlEscaped().replace(u'\'', QStringLiteral("&apos;"));
}

// A client-side envelope; its exact layout is the service client's business.
QByteArray envelope(const QString &operation, const Parameters &parameters)
{
    QString text = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<soap12:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
        "                 xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
        "                 xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\">\n"
        "    <soap12:Body>\n");
    text += QStringLiteral("        <%1 xmlns=\"http://license.korvane.example/x\">\n").arg(operation);
    // The two-argument arg() fills both places in one pass, so a value that happens to contain
    // "%1" is not expanded. Parameters are written in list order.
    for (const auto &p : parameters)
        text += QStringLiteral("            <%1>%2</%1>\n").arg(p.first, escaped(p.second));
    text += QStringLiteral("        </%1>\n    </soap12:Body>\n</soap12:Envelope>").arg(operation);
    return text.toUtf8();
}

// The defaults match the account set up in initTestCase(); tests pass other values to be refused.
Parameters credentials(const QString &email = kEmail, const QString &auth = kAuth)
{
    return {{QStringLiteral("AdminEmail"), email}, {QStringLiteral("WebServiceAuthStr"), auth}};
}

// Text between the first opening and the first closing tag, undecoded;
// a null string when the element is missing.
QString elementText(const QByteArray &body, const QString &name)
{
    const QString text = QString::fromUtf8(body);
    // Matches an opening tag without attributes only, which is the form the result elements have.
    const QString open = u'<' + name + u'>';
    const qsizetype start = text.indexOf(open);
    const qsizetype end = text.indexOf(QStringLiteral("</") + name + u'>');
    // A missing closing tag gives -1, which is below any valid start, so this one test covers both
    // a missing and a misplaced end.
    if (start < 0 || end < start)
        return QString();
    // With the element a holding 42, start is 0, the opening tag has 3 characters and the closing
    // one begins at 5, so 5 - 0 - 3 = 2 characters are taken.
    return text.mid(start + open.size(), end - start - open.size());
}

// The reader reports its end after an error too, so the loop stops on broken XML and hasError()
// tells the two cases apart.
bool isWellFormed(const QByteArray &body)
{
    QXmlStreamReader reader(body);
    while (!reader.atEnd())
        reader.readNext();
    return !reader.hasError();
}

} // namespace

// Qt Test runs the slots in the order declared. That order matters: normalAnswers() compares the
// complete profile list of the shared double, and createdProfileIsUsable() adds to that list, so
// it must come later.
class TestLicenceDouble : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void normalAnswers_data();
    void normalAnswers();
    void createdProfileIsUsable();
    void scriptedReplies_data();
    void scriptedReplies();
    void brokenReplies_data();
    void brokenReplies();
    void recordsRequests();
    void refusesOtherPathsAndMethods_data();
    void refusesOtherPathsAndMethods();
    void untrustedCertificateFailsVerification();
    void stopsWhileAReplyIsPending();
    void commandLineRunner();

private:
    // Without a target the request goes to the shared double, and a timeout of 0 stands for the 20
    // seconds set in the body.
    Exchange post(const QByteArray &body, const QString &operation = QString(), int timeoutMs = 0,
                  const QString &path = QStringLiteral("/pellucorlicenseservice.asmx"),
                  const QByteArray &verb = "POST", LicenceServiceDouble *target = nullptr);

    std::unique_ptr<LicenceServiceDouble> m_double;
    // Made anew for each test and data row, so that a connection kept open by one is not reused by
    // the next.
    std::unique_ptr<QNetworkAccessManager> m_network;
};

void TestLicenceDouble::initTestCase()
{
    DoubleAccount account;
    account.email = kEmail;
    account.authString = kAuth;
    account.accountId = QStringLiteral("4242");
    // The second name holds markup characters, so the catalogue row can check that the double
    // escapes names in its reply.
    account.profiles = {{QStringLiteral("7"), QStringLiteral("Basic")},
                        {QStringLiteral("9"), QStringLiteral("Pre & <mium>")}};
    account.rights = {{QStringLiteral("3"), QStringLiteral("Play once")}, {QStringLiteral("5"), QStringLiteral("Rent")}};
    m_double = std::make_unique<LicenceServiceDouble>(account);
    QString error;
    // Port 0 lets the system pick a free port, so several runs can go on side by side; the real
    // number is read back below.
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    QVERIFY(m_double->port() != 0);
    QCOMPARE(m_double->hostAndPort(), QStringLiteral("127.0.0.1:%1").arg(m_double->port()));
    // post() loads this file to verify the double's certificate, so without it the other tests
    // could not connect.
    QVERIFY(QFileInfo::exists(m_double->caCertificatePath()));
}

// Also runs before each data row, which is why a test may expect exactly one recorded request.
void TestLicenceDouble::init()
{
    m_double->clearScripts();
    m_double->clearRequests();
    m_network = std::make_unique<QNetworkAccessManager>();
}

void TestLicenceDouble::cleanup()
{
    // Destroying the manager closes its connections and deletes replies it still owns.
    m_network.reset();
}

// Makes an asynchronous request look synchronous: it sends, runs an event loop until the reply
// finishes, and returns copies of what the tests look at. Failures are not checked here; they are
// returned in `error` for the caller to judge.
Exchange TestLicenceDouble::post(const QByteArray &body, const QString &operation, int timeoutMs,
                                 const QString &path, const QByteArray &verb, LicenceServiceDouble *target)
{
    LicenceServiceDouble *service = target ? target : m_double.get();
    QNetworkRequest request(QUrl(QStringLiteral("https://%1%2").arg(service->hostAndPort(), path)));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The double's own authority is added to the system's, for this request only. Verification
    // stays on, which is what lets untrustedCertificateFailsVerification() see a failure.
    tls.addCaCertificates(service->caCertificatePath());
    request.setSslConfiguration(tls);
    // recordsRequests() compares these three headers in the order they are set here, so a change
    // of order or value has to be made there too.
    request.setRawHeader("Content-Type", "application/soap+xml; charset=utf-8");
    request.setRawHeader("SOAPAction", QStringLiteral("https://%1%2?op=%3")
                                           .arg(service->hostAndPort(), path, operation).toUtf8());
    request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    // Bounds the wait below: a reply that does not come in time is aborted and finishes with an
    // error, so the loop ends.
    request.setTransferTimeout(timeoutMs > 0 ? timeoutMs : 20000);

    // The verb is sent as given, so the same path serves POST and the GET that must be refused.
    QNetworkReply *reply = m_network->sendCustomRequest(request, verb, body);
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // If the reply has finished already, its signal will not come again and the loop would not
    // end.
    if (!reply->isFinished())
        loop.exec();
    Exchange result;
    result.error = reply->error();
    // Without an HTTP answer the attribute is empty and converts to 0.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.contentType = reply->rawHeader("Content-Type");
    // An aborted reply is closed, and reading from a closed device yields only a warning.
    if (reply->isOpen())
        result.body = reply->readAll();
    // Deleted later by the event loop, as the reply may still be busy with its own signal
    // handling.
    reply->deleteLater();
    return result;
}

void TestLicenceDouble::normalAnswers_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<Parameters>("parameters");
    QTest::addColumn<QString>("result");         // as it stands in the reply, escaped
    QTest::addColumn<QString>("encryptedParam"); // null: element must be absent

    // Puts the credentials first and the operation's own parameters after them.
    const auto with = [](const Parameters &extra) { return credentials() + extra; };
    const QString none;

    // The expected id is the one given to the account in initTestCase().
    QTest::newRow("sign-in gives the account id")
        << "WebServiceLogin" << credentials() << "4242" << none;
    // The string sent is the beginning of the right one, so a comparison by prefix would wrongly
    // accept it.
    QTest::newRow("sign-in with a wrong authentication string")
        << "WebServiceLogin" << credentials(kEmail, "s3cret") << "-3" << none;
    QTest::newRow("sign-in with an unknown e-mail")
        << "WebServiceLogin" << credentials("other@korvane.example", kAuth) << "-3" << none;
    // Entries are "id||name" joined by ";;", in the order they were seeded. The separators stand
    // as they are, while the names between them are escaped.
    QTest::newRow("profile catalogue, names escaped")
        << "ListLicenseProfilesAsString" << with({{"GroupID", "-1"}})
        << "7||Basic;;9||Pre &amp; &lt;mium&gt;" << none;
    QTest::newRow("right catalogue")
        << "ListRightsAsString" << with({{"LicenseProfileID", "-1"}}) << "3||Play once;;5||Rent" << none;
    // Refused credentials give -3 whatever the operation, in place of the catalogue.
    QTest::newRow("catalogue with wrong credentials")
        << "ListRightsAsString" << credentials(kEmail, "x") + Parameters{{"LicenseProfileID", "-1"}} << "-3" << none;
    QTest::newRow("right attached to a seeded profile")
        << "AddRightToLicenseProfile" << with({{"RightID", "5"}, {"LicenseProfileID", "9"}}) << "1" << none;
    // Right 0 is not among the seeded rights 3 and 5. The refusal is "0", which differs from the
    // -3 for wrong credentials.
    QTest::newRow("unknown right is refused")
        << "AddRightToLicenseProfile" << with({{"RightID", "0"}, {"LicenseProfileID", "9"}}) << "0" << none;
    QTest::newRow("unknown profile is refused")
        << "AddRightToLicenseProfile" << with({{"RightID", "3"}, {"LicenseProfileID", "12345"}}) << "0" << none;
    // The expected parameter is computed by the double's own static function and then escaped,
    // because elementText() does not decode.
    QTest::newRow("packager parameter of a seeded profile")
        << "GetPackagerEncryptedParams" << with({{"ProfileID", "7"}, {"Input", ""}, {"Output", ""}}) << "1"
        << escaped(LicenceServiceDouble::encryptedParamFor("7"));
    QTest::newRow("packager parameter of an unknown profile")
        << "GetPackagerEncryptedParams" << with({{"ProfileID", "8"}, {"Input", ""}, {"Output", ""}}) << "0" << none;
    QTest::newRow("packager parameter with wrong credentials")
        << "GetPackagerEncryptedParams"
        << credentials("", "") + Parameters{{"ProfileID", "7"}, {"Input", ""}, {"Output", ""}} << "-3" << none;
}

void TestLicenceDouble::normalAnswers()
{
    QFETCH(QString, operation);
    QFETCH(Parameters, parameters);
    QFETCH(QString, result);
    QFETCH(QString, encryptedParam);

    const Exchange reply = post(envelope(operation, parameters), operation);
    QCOMPARE(reply.error, QNetworkReply::NoError);
    QCOMPARE(reply.status, 200);
    // Compared as a whole, character set included.
    QCOMPARE(reply.contentType, QByteArray("application/soap+xml; charset=utf-8"));
    QVERIFY2(isWellFormed(reply.body), reply.body.constData());
    // The reply wraps its result in an element named after the operation, so an answer to the
    // wrong operation fails here.
    QVERIFY(reply.body.contains(QStringLiteral("<%1Response xmlns=\"").arg(operation).toUtf8()));
    QCOMPARE(elementText(reply.body, operation + "Result"), result);
    QCOMPARE(elementText(reply.body, "ProfileEncryptedParam"), encryptedParam);
    // Exactly one request was recorded, so the client did not quietly send it twice.
    QCOMPARE(m_double->requests(operation).size(), 1);
}

void TestLicenceDouble::createdProfileIsUsable()
{
    // The double is shared and may hold profiles already, so positions are counted from here.
    const qsizetype before = m_double->createdProfiles().size();
    // Mixes non-ASCII letters with the five characters XML escapes, to check the way into the
    // double and back out through the catalogue.
    const QString name = QStringLiteral("Ünïcode & <folder> \"q\" 'a'");
    const auto add = [&](const QString &productId) {
        // No operation is passed to post(), so the SOAPAction header ends in an empty name. The
        // double must recognise the operation from the body.
        const Exchange reply = post(envelope("AddLicenseProfile", credentials() + Parameters{
                                                                      {"ProfileName", name},
                                                                      {"YourProductID", productId},
                                                                      {"ForceInternet", "False"}}));
        return elementText(reply.body, "AddLicenseProfileResult");
    };
    const QString first = add(QStringLiteral("42"));
    const QString second = add(QStringLiteral("0"));
    bool numeric = false;
    first.toLongLong(&numeric);
    QVERIFY2(numeric, qPrintable(first));
    // Both profiles have the same name, and still each must get an id of its own.
    QVERIFY(first != second);

    const QList<CreatedProfile> created = m_double->createdProfiles();
    QCOMPARE(created.size(), before + 2);
    QCOMPARE(created.at(before).id, first);
    QCOMPARE(created.at(before).name, name); // received unescaped
    QCOMPARE(created.at(before).productId, QStringLiteral("42"));
    // Counted by the name asked for, as a check for profiles made twice reads them.
    QCOMPARE(m_double->requestCountsBy(QStringLiteral("AddLicenseProfile"), QStringLiteral("ProfileName")),
             (QHash<QString, int>{{name, 2}}));
    // A request without the parameter is counted under an empty key, so the two requests show up
    // as 2 and are not dropped.
    QCOMPARE(m_double->requestCountsBy(QStringLiteral("AddLicenseProfile"), QStringLiteral("NoSuchParameter")),
             (QHash<QString, int>{{QString(), 2}}));

    const Exchange catalogue =
        post(envelope("ListLicenseProfilesAsString", credentials() + Parameters{{"GroupID", "-1"}}));
    // Only the end is compared, because the seeded profiles come first. The name is used twice,
    // giving ";;first||name;;second||name" with the new ids in the order of creation.
    QVERIFY(elementText(catalogue.body, "ListLicenseProfilesAsStringResult")
                .endsWith(QStringLiteral(";;%1||%2;;%3||%2").arg(first, escaped(name), second)));

    // A created profile must work like a seeded one: a right can be attached to it, and a packager
    // parameter can be fetched for it below.
    const Exchange attach = post(envelope("AddRightToLicenseProfile", credentials() + Parameters{
                                                                          {"RightID", "3"},
                                                                          {"LicenseProfileID", first}}));
    QCOMPARE(elementText(attach.body, "AddRightToLicenseProfileResult"), QStringLiteral("1"));
    // The last attachment is the one just made; earlier tests may have left others in the shared
    // double.
    QCOMPARE(m_double->rightAttachments().last().profileId, first);
    QCOMPARE(m_double->rightAttachments().last().rightId, QStringLiteral("3"));

    const Exchange param = post(envelope("GetPackagerEncryptedParams", credentials() + Parameters{
                                                                           {"ProfileID", second},
                                                                           {"Input", ""},
                                                                           {"Output", ""}}));
    QCOMPARE(elementText(param.body, "GetPackagerEncryptedParamsResult"), QStringLiteral("1"));
    QCOMPARE(elementText(param.body, "ProfileEncryptedParam"), escaped(LicenceServiceDouble::encryptedParamFor(second)));
    // Different profiles must give different parameters, or a test could not notice that a caller
    // used the wrong one.
    QVERIFY(LicenceServiceDouble::encryptedParamFor(first) != LicenceServiceDouble::encryptedParamFor(second));
}

void TestLicenceDouble::scriptedReplies_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<ScriptedReply>("script");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); // exact body, when not null
    QTest::addColumn<QString>("result");  // else: the result element's text
    QTest::addColumn<QString>("encryptedParam");

    ScriptedReply raw;
    raw.httpStatus = 500;
    // The bytes ff and fe cannot occur in UTF-8, so this body cannot have passed through a text
    // conversion unharmed; it must arrive byte for byte.
    raw.rawBody = QByteArray("<WebServiceLoginResult>\xff\xfe 1</WebServiceLoginResult>", 50);
    QTest::newRow("raw invalid UTF-8 body with status 500")
        << "WebServiceLogin" << raw << 500 << *raw.rawBody << QString() << QString();

    ScriptedReply empty;
    empty.emptyBody = true;
    // QByteArray("") is empty but not null, and that difference picks the check: here the body
    // itself is compared and must be empty, while the null QByteArray() in the rows below selects
    // the comparison by element.
    QTest::newRow("no body at all") << "ListRightsAsString" << empty << 200 << QByteArray("") << QString() << QString();

    ScriptedReply text;
    // The blanks and the line break must survive, so that a client's handling of untidy numbers
    // can be tested.
    text.resultText = QStringLiteral(" -2 \n");
    QTest::newRow("result text inserted as it is") << "WebServiceLogin" << text << 200 << QByteArray() << " -2 \n"
                                                   << QString();

    ScriptedReply withParam;
    withParam.resultText = QStringLiteral("1");
    // Given in escaped form and expected back in the same form: the double inserts it as it is and
    // does not escape it again.
    withParam.encryptedParam = QStringLiteral("abc&amp;\n");
    QTest::newRow("encrypted parameter given") << "GetPackagerEncryptedParams" << withParam << 200 << QByteArray()
                                               << "1" << "abc&amp;\n";

    ScriptedReply withoutParam;
    withoutParam.resultText = QStringLiteral("1");
    QTest::newRow("encrypted parameter left out") << "GetPackagerEncryptedParams" << withoutParam << 200
                                                  << QByteArray() << "1" << QString();

    // Here only the status is scripted; the body is the usual answer, so the account id 4242
    // arrives under a 503.
    ScriptedReply normal;
    normal.normalAnswer = true;
    normal.httpStatus = 503;
    QTest::newRow("normal answer with another status") << "WebServiceLogin" << normal << 503 << QByteArray()
                                                       << "4242" << QString();
}

void TestLicenceDouble::scriptedReplies()
{
    QFETCH(QString, operation);
    QFETCH(ScriptedReply, script);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, result);
    QFETCH(QString, encryptedParam);

    // A script for another operation must not be taken.
    ScriptedReply decoy;
    // A status no row of this test expects, so taking the decoy by mistake shows at once.
    decoy.httpStatus = 404;
    // Queued before the real script, so a double that took the oldest script without looking at
    // the operation would fail. It stays unused until init() clears it.
    m_double->scriptNextReply(QStringLiteral("AddLicenseProfile"), decoy);
    m_double->scriptNextReply(operation, script);

    // One list serves the different operations of the rows: the packager call needs ProfileID and
    // the catalogue LicenseProfileID, and a parameter that an operation does not need must not
    // disturb it.
    const Parameters parameters =
        credentials() + Parameters{{"ProfileID", "7"}, {"LicenseProfileID", "-1"}};
    const Exchange reply = post(envelope(operation, parameters), operation);
    QCOMPARE(reply.status, status);
    // Null, not empty, means that the row gives no exact body.
    if (!body.isNull()) {
        QCOMPARE(reply.body, body);
    } else {
        QCOMPARE(elementText(reply.body, operation + "Result"), result);
        QCOMPARE(elementText(reply.body, "ProfileEncryptedParam"), encryptedParam);
    }

    // The script is used once; the next request gets the normal answer.
    const Exchange next = post(envelope(operation, parameters), operation);
    QCOMPARE(next.status, 200);
    // A null text would mean that the result element is missing, as in the row with the empty
    // body.
    QVERIFY(!elementText(next.body, operation + "Result").isNull());
}

void TestLicenceDouble::brokenReplies_data()
{
    QTest::addColumn<ScriptedReply>("script");
    QTest::addColumn<int>("clientTimeoutMs");

    ScriptedReply midBody;
    midBody.closeMidBody = true;
    midBody.resultText = QStringLiteral("4242");
    // The 0 leaves post() at its 20 seconds, so the error comes from the closed connection and not
    // from a short timeout.
    QTest::newRow("connection closed in the middle of the body") << midBody << 0;

    ScriptedReply noReply;
    noReply.closeWithoutReply = true;
    QTest::newRow("connection closed without a reply") << noReply << 0;

    ScriptedReply slow;
    // Ten times the client's 300 ms, so the client gives up first even on a slow machine.
    slow.delayMs = 3000;
    slow.resultText = QStringLiteral("4242");
    QTest::newRow("reply slower than the client's timeout") << slow << 300;
}

void TestLicenceDouble::brokenReplies()
{
    QFETCH(ScriptedReply, script);
    QFETCH(int, clientTimeoutMs);

    // Enough copies that a client's silent resend would be visible below,
    // rather than answered normally.
    for (int i = 0; i < 3; ++i)
        m_double->scriptNextReply(QStringLiteral("WebServiceLogin"), script);
    const Exchange reply = post(envelope("WebServiceLogin", credentials()), "WebServiceLogin", clientTimeoutMs);
    QVERIFY2(reply.error != QNetworkReply::NoError, reply.body.constData());
    // Even where part of a body arrived, it must not contain a complete result that a client could
    // take for an answer.
    QVERIFY(elementText(reply.body, "WebServiceLoginResult").isNull());

    // The double keeps serving others meanwhile.
    m_double->clearScripts();
    // One broken attempt uses one of the three scripts; the others are cleared above, or they
    // would break this sign-in as well. The new manager makes sure that the request starts on a
    // new connection.
    m_network = std::make_unique<QNetworkAccessManager>();
    const Exchange after = post(envelope("WebServiceLogin", credentials()), "WebServiceLogin");
    QCOMPARE(after.error, QNetworkReply::NoError);
    QCOMPARE(elementText(after.body, "WebServiceLoginResult"), QStringLiteral("4242"));
}

void TestLicenceDouble::recordsRequests()
{
    // The account does not know this address. The result does not matter here, only that the
    // request is recorded, with non-ASCII and escaped characters in its body.
    const QByteArray body = envelope("WebServiceLogin", credentials("ä<b>@korvane.example", kAuth));
    post(body, "WebServiceLogin");
    const QList<ReceivedRequest> received = m_double->requests();
    QCOMPARE(received.size(), 1);
    const ReceivedRequest &r = received.first();
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.path, QByteArray("/pellucorlicenseservice.asmx"));
    // The recorded body is compared as bytes, before any decoding.
    QCOMPARE(r.body, body);
    QCOMPARE(r.operation, QStringLiteral("WebServiceLogin"));

    // Our three headers arrive once each, with their values, in the order set.
    QList<QByteArray> ours;
    for (const auto &h : r.headers) {
        // Qt adds headers of its own, such as Host, which are no concern of this test and are
        // passed over.
        if (h.first == "Content-Type" || h.first == "SOAPAction" || h.first == "Content-Length")
            ours << h.first + ": " + h.second;
    }
    // Comparing the list as a whole checks values, order and the absence of duplicates together.
    // The length is counted in bytes, so the letter ä counts as two.
    QCOMPARE(ours, (QList<QByteArray>{
                       "Content-Type: application/soap+xml; charset=utf-8",
                       "SOAPAction: https://" + m_double->hostAndPort().toUtf8()
                           + "/pellucorlicenseservice.asmx?op=WebServiceLogin",
                       "Content-Length: " + QByteArray::number(body.size())}));
    // Asking for an operation that was not called gives an empty list, so the filter is really
    // applied.
    QCOMPARE(m_double->requests(QStringLiteral("AddLicenseProfile")).size(), 0);
}

void TestLicenceDouble::refusesOtherPathsAndMethods_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<int>("status");

    // An unknown path gives 404, while the right path with the wrong method gives 405, so a
    // client's mistake can be told from the status.
    QTest::newRow("other path") << "/other.asmx" << QByteArray("POST") << 404;
    QTest::newRow("GET of the service") << "/pellucorlicenseservice.asmx" << QByteArray("GET") << 405;
}

void TestLicenceDouble::refusesOtherPathsAndMethods()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, verb);
    QFETCH(int, status);

    const Exchange reply = post(verb == "GET" ? QByteArray() : envelope("WebServiceLogin", credentials()),
                                "WebServiceLogin", 0, path, verb);
    QCOMPARE(reply.status, status);
    // Refused requests are recorded too, so a test can see what a client sent to the wrong place.
    QCOMPARE(m_double->requests().size(), 1);
    QCOMPARE(m_double->requests().first().path, path.toUtf8());
}

void TestLicenceDouble::untrustedCertificateFailsVerification()
{
    DoubleOptions options;
    // post() adds this double's authority file as usual, and the check must fail all the same.
    options.untrustedCertificate = true;
    LicenceServiceDouble untrusted({}, options);
    QString error;
    QVERIFY2(untrusted.start(0, &error), qPrintable(error));
    const Exchange reply = post(envelope("WebServiceLogin", credentials()), "WebServiceLogin", 0,
                                QStringLiteral("/pellucorlicenseservice.asmx"), "POST", &untrusted);
    QCOMPARE(reply.error, QNetworkReply::SslHandshakeFailedError);
    // The connection ended during the TLS handshake, before an HTTP request could be sent.
    QVERIFY(untrusted.requests().isEmpty());
}

void TestLicenceDouble::stopsWhileAReplyIsPending()
{
    DoubleAccount account;
    account.email = kEmail;
    account.authString = kAuth;
    // A double of its own, since stopping the shared one would break the tests around it.
    LicenceServiceDouble service(account);
    QVERIFY(service.start());
    // Noted before stop(), so that the second start can ask for the same port.
    const quint16 port = service.port();
    ScriptedReply slow;
    // Longer than the waits in this test, so the reply is still pending when stop() is called.
    slow.delayMs = 60000;
    service.scriptNextReply(QStringLiteral("WebServiceLogin"), slow);

    QNetworkRequest request(QUrl(QStringLiteral("https://%1/pellucorlicenseservice.asmx").arg(service.hostAndPort())));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(service.caCertificatePath());
    request.setSslConfiguration(tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/soap+xml; charset=utf-8");
    // Sent directly and not through post(), which would not return until the reply had finished.
    QNetworkReply *reply = m_network->post(request, envelope("WebServiceLogin", credentials()));
    // Asks without waiting and lets the macro repeat it, because the client needs the event loop
    // in between to connect and send. Stopping before the request has arrived would not test a
    // pending reply.
    QTRY_VERIFY_WITH_TIMEOUT(service.waitForRequests(1, 0), 20000);

    service.stop(); // must not wait for the pending reply
    QVERIFY(!service.isRunning());
    // The client must learn that the connection is gone well before the 60 seconds of the scripted
    // delay are over.
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
    QVERIFY(reply->error() != QNetworkReply::NoError);
    reply->deleteLater();

    // Started again on the same port, with a fresh certificate, it answers.
    QString error;
    QVERIFY2(service.start(port, &error), qPrintable(error));
    m_network = std::make_unique<QNetworkAccessManager>();
    // post() reads the authority file's path at each call, so it picks up the certificate of the
    // second start.
    const Exchange again = post(envelope("WebServiceLogin", credentials()), "WebServiceLogin", 0,
                                QStringLiteral("/pellucorlicenseservice.asmx"), "POST", &service);
    QCOMPARE(again.error, QNetworkReply::NoError);
    // The account was given no id, so this is the default one. It also shows that the 60-second
    // script did not hold up this sign-in.
    QCOMPARE(elementText(again.body, "WebServiceLoginResult"), QStringLiteral("1001"));
}

void TestLicenceDouble::commandLineRunner()
{
    QProcess runner;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The authentication string goes in through the environment, so it does not appear among the
    // command-line arguments below.
    environment.insert(QStringLiteral("KORVANE_DOUBLE_AUTH_STRING"), QStringLiteral("cli-secret"));
    runner.setProcessEnvironment(environment);
    // The profile "7:Ba:sic" has a second colon on purpose: only the first separates id and name,
    // as the catalogue check below expects "7||Ba:sic". No port is given, so it has to be read
    // from the program's output.
    runner.start(QStringLiteral(KORVANE_DOUBLE_EXECUTABLE),
                 {QStringLiteral("--email"), QStringLiteral("cli@korvane.example"), QStringLiteral("--account-id"),
                  QStringLiteral("77"), QStringLiteral("--profile"), QStringLiteral("7:Ba:sic"),
                  QStringLiteral("--right"), QStringLiteral("3:Play"), QStringLiteral("--log-requests")});
    QVERIFY(runner.waitForStarted());
    // The program announces itself with a full line once it listens; sending a request before that
    // could fail.
    QTRY_VERIFY_WITH_TIMEOUT(runner.canReadLine(), 30000);
    const QString line = QString::fromUtf8(runner.readLine()).trimmed();
    const QRegularExpression pattern(QStringLiteral("^listening (127\\.0\\.0\\.1:\\d+) ca=(.+)$"));
    const QRegularExpressionMatch match = pattern.match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    const QString ca = match.captured(2);
    // Checked while the program runs, so that its absence after the exit means something.
    QVERIFY(QFileInfo::exists(ca));

    QNetworkRequest request(QUrl(QStringLiteral("https://%1/pellucorlicenseservice.asmx").arg(match.captured(1))));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(ca);
    request.setSslConfiguration(tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/soap+xml; charset=utf-8");
    // Sends one operation with the program's own credentials and returns the result text. The
    // request object with its TLS settings is shared by the three calls.
    const auto ask = [&](const QString &operation, const Parameters &extra) {
        QNetworkReply *reply = m_network->post(
            request, envelope(operation, credentials("cli@korvane.example", "cli-secret") + extra));
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        return elementText(body, operation + "Result");
    };
    QCOMPARE(ask("WebServiceLogin", {}), QStringLiteral("77"));
    QCOMPARE(ask("ListLicenseProfilesAsString", {{"GroupID", "-1"}}), QStringLiteral("7||Ba:sic"));
    QCOMPARE(ask("ListRightsAsString", {{"LicenseProfileID", "-1"}}), QStringLiteral("3||Play"));

    ::kill(pid_t(runner.processId()), SIGTERM);
    // After SIGTERM the program must shut down in order: a normal exit with code 0, not an end by
    // the signal itself.
    QVERIFY(runner.waitForFinished(10000));
    QCOMPARE(runner.exitStatus(), QProcess::NormalExit);
    QCOMPARE(runner.exitCode(), 0);
    QVERIFY2(!QFileInfo::exists(ca), "the throw-away keys outlived the runner");
    // The log is on standard error, apart from the announcement on standard output, so a script
    // can read the address without sorting out log lines.
    const QByteArray log = runner.readAllStandardError();
    QVERIFY2(log.contains("request POST /pellucorlicenseservice.asmx ListRightsAsString"), log.constData());
    // The log names the operations but must not contain the authentication string that the
    // requests carried.
    QVERIFY(!log.contains("cli-secret"));
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestLicenceDouble)
#include "tst_licencedouble.moc"
