/*
 * Reads the service's SOAP replies by plain text search, without an XML parser. extractorFor()
 * maps an operation name to its extractor; the extractor passes the exchange through replyText(),
 * which rules out transport errors, empty bodies and invalid UTF-8, and then cuts out the result
 * element. Five operations share extractPlain(), while getPackagerEncryptedParams() first checks a
 * result code and then delivers a second element. Failures reach the caller only as an absent
 * text; the reason goes to the diagnostics.
 */
#include "SOAPClient.h"

#include "Diagnostics.h"

#include <QStringDecoder>

namespace korvane {

namespace {

// What differs between operations in the shared steps: the element to look for and the wording of
// the diagnostics.
struct ExtractorTexts
{
    QString resultElement;
    QString errorPrefix;
    QString noData;
};

// Rejects the whole reply on any invalid byte instead of letting replacement characters through.
// Being stateless, the decoder also counts a sequence cut off at the end as an error.
std::optional<QString> decodeStrictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion happens on assignment to QString, so hasError() is meaningful only after this
    // line.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Steps shared by every extractor up to decoding. Absent means a failure that
// has been reported as the texts say (invalid UTF-8 is silent here).
std::optional<QString> replyText(const HttpExchangeOutcome &outcome, const ExtractorTexts &texts,
                                 bool reportInvalidUtf8)
{
    // A transport error wins over a body: a partly received reply is not read.
    if (outcome.transportError) {
        writeDiagnostic(texts.errorPrefix + *outcome.transportError);
        return std::nullopt;
    }
    if (!outcome.body || outcome.body->isEmpty()) {
        writeDiagnostic(texts.noData);
        return std::nullopt;
    }
    auto text = decodeStrictUtf8(*outcome.body);
    // The caller chooses whether bad UTF-8 is reported, with the same words as a missing body.
    if (!text && reportInvalidUtf8)
        writeDiagnostic(texts.noData);
    return text;
}

// A missing result element is passed on as absent without a diagnostic, unlike in
// getPackagerEncryptedParams().
void extractPlain(const HttpExchangeOutcome &outcome, const SoapCompletion &completion, const ExtractorTexts &texts)
{
    const auto text = replyText(outcome, texts, false);
    if (!text) {
        completion(std::nullopt);
        return;
    }
    completion(textBetweenFirstTags(*text, texts.resultElement));
}

const QString kPlainErrorPrefix = QStringLiteral("请求失败: ");
const QString kPlainNoData = QStringLiteral("没有返回数据");

} // namespace

// Both searches start at the beginning of the text and match the tags literally, so an opening tag
// with attributes or a namespace prefix is not found. For "<a>1</a>" and element "a", open is 0,
// start is 3 and close is 4, which gives "1". "<a></a>" gives an empty text, which is present, not
// absent.
std::optional<QString> textBetweenFirstTags(const QString &text, const QString &element)
{
    const QString openTag = u'<' + element + u'>';
    const QString closeTag = QStringLiteral("</") + element + u'>';
    const qsizetype open = text.indexOf(openTag);
    const qsizetype close = text.indexOf(closeTag);
    if (open < 0 || close < 0)
        return std::nullopt;
    const qsizetype start = open + openTag.size();
    // In "</a><a>1" the closing tag is at 0 and the content starts at 7, so there is no text
    // between them.
    if (close < start)
        return std::nullopt;
    return text.mid(start, close - start);
}

void SOAPClient::webServiceLogin(const HttpExchangeOutcome &outcome, const SoapCompletion &completion) const
{
    extractPlain(outcome, completion, {QStringLiteral("WebServiceLoginResult"), kPlainErrorPrefix, kPlainNoData});
}

void SOAPClient::listLicenseProfilesAsString(const HttpExchangeOutcome &outcome,
                                             const SoapCompletion &completion) const
{
    extractPlain(outcome, completion,
                 {QStringLiteral("ListLicenseProfilesAsStringResult"), kPlainErrorPrefix, kPlainNoData});
}

void SOAPClient::listRightsAsString(const HttpExchangeOutcome &outcome, const SoapCompletion &completion) const
{
    extractPlain(outcome, completion, {QStringLiteral("ListRightsAsStringResult"), kPlainErrorPrefix, kPlainNoData});
}

void SOAPClient::addLicenseProfile(const HttpExchangeOutcome &outcome, const SoapCompletion &completion) const
{
    extractPlain(outcome, completion,
                 {QStringLiteral("AddLicenseProfileResult"), QStringLiteral("❌ 请求失败: "),
                  QStringLiteral("📭 没有返回数据")});
}

void SOAPClient::addRightToLicenseProfile(const HttpExchangeOutcome &outcome,
                                          const SoapCompletion &completion) const
{
    extractPlain(outcome, completion,
                 {QStringLiteral("AddRightToLicenseProfileResult"), kPlainErrorPrefix, kPlainNoData});
}

void SOAPClient::getPackagerEncryptedParams(const HttpExchangeOutcome &outcome,
                                            const SoapCompletion &completion) const
{
    const ExtractorTexts texts{QStringLiteral("GetPackagerEncryptedParamsResult"),
                               QStringLiteral("❌ GetPackagerEncryptedParams 请求失败: "),
                               QStringLiteral("❌ GetPackagerEncryptedParams 没有有效返回数据")};
    const auto text = replyText(outcome, texts, true);
    if (!text) {
        completion(std::nullopt);
        return;
    }
    const auto result = textBetweenFirstTags(*text, texts.resultElement);
    if (!result) {
        writeDiagnostic(QStringLiteral("❌ 未找到 GetPackagerEncryptedParamsResult"));
        completion(std::nullopt);
        return;
    }
    // The comparison is exact and nothing is trimmed; any other text is treated as a failure code
    // and logged.
    if (*result != QLatin1String("1")) {
        writeDiagnostic(QStringLiteral("❌ GetPackagerEncryptedParams 返回失败代码: ") + *result);
        completion(std::nullopt);
        return;
    }
    // The parameter is searched for in the whole reply again, not within the result element, whose
    // content is just the code.
    auto parameter = textBetweenFirstTags(*text, QStringLiteral("ProfileEncryptedParam"));
    if (!parameter)
        writeDiagnostic(QStringLiteral("❌ 未找到 ProfileEncryptedParam"));
    completion(std::move(parameter));
}

// Names are compared exactly, including case. A new operation needs its own branch here, or its
// replies get no extractor.
SoapExtractor SOAPClient::extractorFor(const QString &operation)
{
    using Member = void (SOAPClient::*)(const HttpExchangeOutcome &, const SoapCompletion &) const;
    Member member = nullptr;
    if (operation == QLatin1String("WebServiceLogin"))
        member = &SOAPClient::webServiceLogin;
    else if (operation == QLatin1String("ListLicenseProfilesAsString"))
        member = &SOAPClient::listLicenseProfilesAsString;
    else if (operation == QLatin1String("ListRightsAsString"))
        member = &SOAPClient::listRightsAsString;
    else if (operation == QLatin1String("AddLicenseProfile"))
        member = &SOAPClient::addLicenseProfile;
    else if (operation == QLatin1String("AddRightToLicenseProfile"))
        member = &SOAPClient::addRightToLicenseProfile;
    else if (operation == QLatin1String("GetPackagerEncryptedParams"))
        member = &SOAPClient::getPackagerEncryptedParams;
    // An empty function tests false; the caller must check for it, since calling it throws
    // std::bad_function_call.
    if (!member)
        return {};
    // Captures only the member pointer and makes a temporary client for each call, so the
    // extractor can be copied and kept freely.
    return [member](const HttpExchangeOutcome &outcome, const SoapCompletion &completion) {
        (SOAPClient().*member)(outcome, completion);
    };
}

} // namespace korvane
