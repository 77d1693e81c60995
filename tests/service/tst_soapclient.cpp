/*
 * Checks what the extractors of six SOAP operations make of a finished HTTP exchange, with no
 * network involved. Each table row pairs an operation and a hand-built outcome with the text to be
 * delivered and the diagnostics to be written, and one test function runs them all. Absent and
 * empty are different results here: a missing element gives no value, an empty element gives an
 * empty text. Diagnostics are compared as a whole list, so an empty list in a row demands silence.
 */
#include "Diagnostics.h"
#include "SOAPClient.h"

#include <QTest>

using namespace korvane;

// Makes the type usable as a test data column. The macro has to stand outside any namespace, hence
// the qualified names.
Q_DECLARE_METATYPE(korvane::HttpExchangeOutcome)
Q_DECLARE_METATYPE(korvane::OptionalText)

namespace {

// The body is present even when `bytes` is empty, which differs from a default-constructed
// outcome, where there is no body at all.
HttpExchangeOutcome body(const QByteArray &bytes, int status = 200)
{
    return HttpExchangeOutcome{bytes, status, std::nullopt};
}

// Models an exchange that failed before any reply: neither body nor status, just the error text.
HttpExchangeOutcome failed(const QString &error)
{
    return HttpExchangeOutcome{std::nullopt, std::nullopt, error};
}

// `inner` goes in without escaping or checking, so that rows can place broken tags and invalid
// bytes inside an otherwise ordinary envelope.
QByteArray login(const QByteArray &inner)
{
    return "<soap:Envelope><soap:Body><WebServiceLoginResponse>" + inner +
           "</WebServiceLoginResponse></soap:Body></soap:Envelope>";
}

// Same as login() for the packager reply, where `inner` holds up to two sibling elements in
// whichever order the row wants.
QByteArray packager(const QByteArray &inner)
{
    return "<soap:Envelope><soap:Body><GetPackagerEncryptedParamsResponse>" + inner +
           "</GetPackagerEncryptedParamsResponse></soap:Body></soap:Envelope>";
}

// No value at all, in contrast to OptionalText(QString()), which is a value that happens to be
// empty.
const OptionalText kAbsent = std::nullopt;

} // namespace

class TestSoapClient : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void extractorOutcomes_data();
    void extractorOutcomes();
};

// Builds the rows in three groups: the outcomes common to the operations in `texts`, the tag
// search shown on WebServiceLogin, and the two-step reading of the packager reply.
void TestSoapClient::extractorOutcomes_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<HttpExchangeOutcome>("outcome");
    QTest::addColumn<OptionalText>("expected");
    QTest::addColumn<QStringList>("diagnostics");

    const QString err = QStringLiteral("Connection refused");

    // Error prefix and no-data text of every operation.
    struct Texts
    {
        // Plain C strings, because addRow formats the row name printf-style with %s.
        const char *operation;
        const char *errorPrefix;
        const char *noData;
    };
    // The wording is part of the contract: AddLicenseProfile and GetPackagerEncryptedParams have
    // texts of their own, the other four share theirs.
    const Texts texts[] = {
        {"WebServiceLogin", "请求失败: ", "没有返回数据"},
        {"ListLicenseProfilesAsString", "请求失败: ", "没有返回数据"},
        {"ListRightsAsString", "请求失败: ", "没有返回数据"},
        {"AddLicenseProfile", "❌ 请求失败: ", "📭 没有返回数据"},
        {"AddRightToLicenseProfile", "请求失败: ", "没有返回数据"},
        {"GetPackagerEncryptedParams", "❌ GetPackagerEncryptedParams 请求失败: ",
         "❌ GetPackagerEncryptedParams 没有有效返回数据"},
    };
    for (const Texts &t : texts) {
        const QString op = QString::fromUtf8(t.operation);
        const QString prefix = QString::fromUtf8(t.errorPrefix);
        const QString noData = QString::fromUtf8(t.noData);
        QTest::addRow("%s: transport error", t.operation)
            << op << failed(err) << kAbsent << QStringList{prefix + err};
        // Body, status 200 and error are all set at once. The error has to decide alone, so the
        // body is not searched and its missing element goes unmentioned.
        QTest::addRow("%s: transport error wins over a body", t.operation)
            << op << HttpExchangeOutcome{QByteArray("<x/>"), 200, err} << kAbsent << QStringList{prefix + err};
        // Neither body nor error: this must give the no-data text, not the error prefix with
        // nothing behind it.
        QTest::addRow("%s: no body", t.operation)
            << op << HttpExchangeOutcome{} << kAbsent << QStringList{noData};
        QTest::addRow("%s: empty body counts as none", t.operation)
            << op << body(QByteArray()) << kAbsent << QStringList{noData};
        // The result element is named after the operation, for example WebServiceLoginResult for
        // WebServiceLogin.
        const QByteArray element = op.toUtf8() + "Result";
        // The packager delivers a second element and reports each failure, so these three
        // expectations do not hold for it; it has its own rows below.
        if (op != QLatin1String("GetPackagerEncryptedParams")) {
            QTest::addRow("%s: result", t.operation)
                << op << body("<" + element + ">7||A</" + element + ">") << OptionalText(QStringLiteral("7||A"))
                << QStringList{};
            // The bytes FF and FE cannot occur in UTF-8. The result is absent, but without the
            // no-data text, since a body did arrive.
            QTest::addRow("%s: invalid UTF-8 is silent", t.operation)
                << op << body("<" + element + ">\xff\xfe</" + element + ">") << kAbsent << QStringList{};
            QTest::addRow("%s: missing element is silent", t.operation)
                << op << body("<Other>1</Other>") << kAbsent << QStringList{};
        }
    }

    const QString login_ = QStringLiteral("WebServiceLogin");
    QTest::newRow("empty element is an empty text")
        << login_ << body(login("<WebServiceLoginResult></WebServiceLoginResult>")) << OptionalText(QString())
        << QStringList{};
    // Only the plain opening tag counts, so the short form is absent, while an opening and closing
    // pair with nothing between them gives an empty text.
    QTest::newRow("self-closing element is absent")
        << login_ << body(login("<WebServiceLoginResult/>")) << kAbsent << QStringList{};
    QTest::newRow("twice: first opening to first closing")
        << login_
        << body(login("<WebServiceLoginResult>1</WebServiceLoginResult><WebServiceLoginResult>2</"
                      "WebServiceLoginResult>"))
        << OptionalText(QStringLiteral("1")) << QStringList{};
    // The inner opening tag is kept as ordinary text and everything from the first closing tag on
    // is dropped, so the trailing c is lost. The body is searched as text, not parsed as XML.
    QTest::newRow("nested: up to the first closing tag")
        << login_
        << body(login("<WebServiceLoginResult>a<WebServiceLoginResult>b</WebServiceLoginResult>c</"
                      "WebServiceLoginResult>"))
        << OptionalText(QStringLiteral("a<WebServiceLoginResult>b")) << QStringList{};
    QTest::newRow("spaces and line breaks are kept")
        << login_ << body(login("<WebServiceLoginResult> 42\r\n</WebServiceLoginResult>"))
        << OptionalText(QStringLiteral(" 42\r\n")) << QStringList{};
    // The text is delivered as it stood in the body, so a consumer receives the references
    // themselves and not the characters they stand for.
    QTest::newRow("entity references stay undecoded")
        << login_ << body(login("<WebServiceLoginResult>a&amp;b&lt;</WebServiceLoginResult>"))
        << OptionalText(QStringLiteral("a&amp;b&lt;")) << QStringList{};
    QTest::newRow("non-ASCII result")
        << login_ << body(login("<WebServiceLoginResult>配置文件</WebServiceLoginResult>"))
        << OptionalText(QStringLiteral("配置文件")) << QStringList{};
    QTest::newRow("prefixed element is not recognised")
        << login_ << body(login("<m:WebServiceLoginResult>1</m:WebServiceLoginResult>")) << kAbsent
        << QStringList{};
    QTest::newRow("element with an attribute is not recognised")
        << login_ << body(login("<WebServiceLoginResult a=\"1\">1</WebServiceLoginResult>")) << kAbsent
        << QStringList{};
    QTest::newRow("tags are case-sensitive")
        << login_ << body(login("<webserviceloginresult>1</webserviceloginresult>")) << kAbsent << QStringList{};
    // Both tags exist, but no closing tag follows the opening one. Taking the two positions
    // without regard to order would give a negative length.
    QTest::newRow("closing tag before the opening tag counts as missing")
        << login_ << body(login("</WebServiceLoginResult>1<WebServiceLoginResult>")) << kAbsent << QStringList{};
    QTest::newRow("opening tag only")
        << login_ << body(login("<WebServiceLoginResult>1")) << kAbsent << QStringList{};
    // The status plays no part in the extraction: a 500 reply with both tags counts like a 200.
    QTest::newRow("HTTP 500 with the result tags gives the result")
        << login_ << body(login("<WebServiceLoginResult>1001</WebServiceLoginResult>"), 500)
        << OptionalText(QStringLiteral("1001")) << QStringList{};
    // The explicit length 3 is needed because a QByteArray made from a C string ends at the first
    // zero byte. The expected text is one U+0000 character, which is not the same as an empty
    // text.
    QTest::newRow("binary body that happens to be UTF-8")
        << login_ << body(QByteArray("\x00\x01\x02", 3) + "<WebServiceLoginResult>" + QByteArray(1, '\0') +
                "</WebServiceLoginResult>")
        << OptionalText(QString(QChar(u'\0'))) << QStringList{};
    // C0 AF is a two-byte spelling of the slash, which UTF-8 allows only as the single byte 2F. A
    // lenient decoder would deliver a slash here.
    QTest::newRow("overlong UTF-8 encoding is invalid")
        << login_ << body(login("<WebServiceLoginResult>\xc0\xaf</WebServiceLoginResult>")) << kAbsent
        << QStringList{};
    // ED A0 80 would decode to U+D800, half of a surrogate pair, which UTF-8 does not allow.
    QTest::newRow("encoded surrogate is invalid")
        << login_ << body(login("<WebServiceLoginResult>\xed\xa0\x80</WebServiceLoginResult>")) << kAbsent
        << QStringList{};

    const QString pk = QStringLiteral("GetPackagerEncryptedParams");
    // The result element only decides whether to go on; what is delivered is the text of
    // ProfileEncryptedParam.
    QTest::newRow("packager: result 1 with parameter")
        << pk
        << body(packager("<GetPackagerEncryptedParamsResult>1</GetPackagerEncryptedParamsResult>"
                         "<ProfileEncryptedParam>QUJD</ProfileEncryptedParam>"))
        << OptionalText(QStringLiteral("QUJD")) << QStringList{};
    QTest::newRow("packager: parameter keeps its trailing line break")
        << pk
        << body(packager("<GetPackagerEncryptedParamsResult>1</GetPackagerEncryptedParamsResult>"
                         "<ProfileEncryptedParam>QUJD\n</ProfileEncryptedParam>"))
        << OptionalText(QStringLiteral("QUJD\n")) << QStringList{};
    QTest::newRow("packager: empty parameter is an empty text")
        << pk
        << body(packager("<GetPackagerEncryptedParamsResult>1</GetPackagerEncryptedParamsResult>"
                         "<ProfileEncryptedParam></ProfileEncryptedParam>"))
        << OptionalText(QString()) << QStringList{};
    // The order of the two elements does not matter, so the search for the parameter must not
    // start behind the result.
    QTest::newRow("packager: parameter found before the result element")
        << pk
        << body(packager("<ProfileEncryptedParam>P</ProfileEncryptedParam>"
                         "<GetPackagerEncryptedParamsResult>1</GetPackagerEncryptedParamsResult>"))
        << OptionalText(QStringLiteral("P")) << QStringList{};
    // A parameter is present but is withheld, because any result other than 1 counts as a failure.
    // The diagnostic ends with the result text.
    QTest::newRow("packager: result 0 is a failure code")
        << pk
        << body(packager("<GetPackagerEncryptedParamsResult>0</GetPackagerEncryptedParamsResult>"
                         "<ProfileEncryptedParam>P</ProfileEncryptedParam>"))
        << kAbsent << QStringList{QStringLiteral("❌ GetPackagerEncryptedParams 返回失败代码: 0")};
    // The result is compared without trimming. The message therefore has two spaces before the 1:
    // its own and the one from the reply.
    QTest::newRow("packager: result with spaces is not 1")
        << pk
        << body(packager("<GetPackagerEncryptedParamsResult> 1</GetPackagerEncryptedParamsResult>"
                         "<ProfileEncryptedParam>P</ProfileEncryptedParam>"))
        << kAbsent << QStringList{QStringLiteral("❌ GetPackagerEncryptedParams 返回失败代码:  1")};
    // Nothing follows the colon and space, since the result text is empty. An empty element is a
    // failure code, not a missing element.
    QTest::newRow("packager: empty result is a failure code")
        << pk << body(packager("<GetPackagerEncryptedParamsResult></GetPackagerEncryptedParamsResult>")) << kAbsent
        << QStringList{QStringLiteral("❌ GetPackagerEncryptedParams 返回失败代码: ")};
    QTest::newRow("packager: missing result element")
        << pk << body(packager("<ProfileEncryptedParam>P</ProfileEncryptedParam>")) << kAbsent
        << QStringList{QStringLiteral("❌ 未找到 GetPackagerEncryptedParamsResult")};
    QTest::newRow("packager: result closing tag first")
        << pk << body(packager("</GetPackagerEncryptedParamsResult>1<GetPackagerEncryptedParamsResult>"))
        << kAbsent << QStringList{QStringLiteral("❌ 未找到 GetPackagerEncryptedParamsResult")};
    // The result is 1, so the reading gets as far as the parameter, and the diagnostic names that
    // element instead of the result.
    QTest::newRow("packager: missing parameter")
        << pk << body(packager("<GetPackagerEncryptedParamsResult>1</GetPackagerEncryptedParamsResult>"))
        << kAbsent << QStringList{QStringLiteral("❌ 未找到 ProfileEncryptedParam")};
    QTest::newRow("packager: self-closing parameter")
        << pk
        << body(packager("<GetPackagerEncryptedParamsResult>1</GetPackagerEncryptedParamsResult>"
                         "<ProfileEncryptedParam/>"))
        << kAbsent << QStringList{QStringLiteral("❌ 未找到 ProfileEncryptedParam")};
    QTest::newRow("packager: parameter closing tag first")
        << pk
        << body(packager("<GetPackagerEncryptedParamsResult>1</GetPackagerEncryptedParamsResult>"
                         "</ProfileEncryptedParam>P<ProfileEncryptedParam>"))
        << kAbsent << QStringList{QStringLiteral("❌ 未找到 ProfileEncryptedParam")};
    // Other operations stay silent on invalid UTF-8; this one writes the same line as for a
    // missing body. The bad byte stands beside the 1, yet no failure code is reported, so decoding
    // comes before the result is read.
    QTest::newRow("packager: invalid UTF-8 reports no valid data")
        << pk << body(packager("<GetPackagerEncryptedParamsResult>1\xff</GetPackagerEncryptedParamsResult>"))
        << kAbsent << QStringList{QStringLiteral("❌ GetPackagerEncryptedParams 没有有效返回数据")};
    QTest::newRow("packager: HTTP 500 with the tags gives the parameter")
        << pk
        << body(packager("<GetPackagerEncryptedParamsResult>1</GetPackagerEncryptedParamsResult>"
                         "<ProfileEncryptedParam>P</ProfileEncryptedParam>"),
                500)
        << OptionalText(QStringLiteral("P")) << QStringList{};
}

// Runs one row: looks up the extractor by operation name, hands it the outcome and compares what
// it delivers and what it writes.
void TestSoapClient::extractorOutcomes()
{
    QFETCH(QString, operation);
    QFETCH(HttpExchangeOutcome, outcome);
    QFETCH(OptionalText, expected);
    QFETCH(QStringList, diagnostics);

    const SoapExtractor extractor = SOAPClient::extractorFor(operation);
    // Stops on a name without an extractor before the empty function would be called.
    QVERIFY(extractor);
    DiagnosticCapture capture;
    int calls = 0;
    OptionalText delivered;
    // The checks follow with no waiting, so the extractor has to call back before it returns.
    // Counting the calls catches a completion that is dropped or run twice.
    extractor(outcome, [&](OptionalText result) {
        ++calls;
        delivered = std::move(result);
    });
    QCOMPARE(calls, 1);
    // Comes before the text comparison: QCOMPARE leaves the function on a mismatch, so `delivered`
    // surely holds a value when it is dereferenced below.
    QCOMPARE(delivered.has_value(), expected.has_value());
    if (expected)
        QCOMPARE(*delivered, *expected);
    QCOMPARE(capture.lines(), diagnostics);
}

// No application object is needed, because extraction finishes within the call and uses no event
// loop.
QTEST_APPLESS_MAIN(TestSoapClient)
#include "tst_soapclient.moc"
