// The six response extractors of SOAPClient, compared with a reference model
// of the exchange rules. The first input byte picks the operation (byte % 6)
// and the outcome ((byte / 6) % 4: 0 body, 1 body and a transport error whose
// description is the body's text, 2 no body, 3 body with HTTP status 500); the
// rest is the reply body. For every input:
//  - the completion runs exactly once, before the extractor returns, and at
//    most one diagnostic is written: exactly the one the model expects;
//  - the result is absent or present exactly as the model says and equals its
//    text; a present result is a piece of the decoded body without the
//    closing tag of its element in it;
//  - the extractor looked up by operation name behaves the same.

#include "Diagnostics.h"
#include "FuzzSupport.h"
#include "SOAPClient.h"

using namespace korvane;
using korvane::fuzz::shown;

namespace {

struct Operation
{
    const char *name;
    void (SOAPClient::*extractor)(const HttpExchangeOutcome &, const SoapCompletion &) const;
    const char *resultElement;
    const char *errorPrefix;
    const char *noData;
};

const Operation kOperations[] = {
    {"WebServiceLogin", &SOAPClient::webServiceLogin, "WebServiceLoginResult", "请求失败: ", "没有返回数据"},
    {"ListLicenseProfilesAsString", &SOAPClient::listLicenseProfilesAsString, "ListLicenseProfilesAsStringResult",
     "请求失败: ", "没有返回数据"},
    {"ListRightsAsString", &SOAPClient::listRightsAsString, "ListRightsAsStringResult", "请求失败: ",
     "没有返回数据"},
    {"AddLicenseProfile", &SOAPClient::addLicenseProfile, "AddLicenseProfileResult", "❌ 请求失败: ",
     "📭 没有返回数据"},
    {"AddRightToLicenseProfile", &SOAPClient::addRightToLicenseProfile, "AddRightToLicenseProfileResult",
     "请求失败: ", "没有返回数据"},
    {"GetPackagerEncryptedParams", &SOAPClient::getPackagerEncryptedParams, "GetPackagerEncryptedParamsResult",
     "❌ GetPackagerEncryptedParams 请求失败: ", "❌ GetPackagerEncryptedParams 没有有效返回数据"},
};
constexpr int kPackagerParams = 5;

// Strict UTF-8 (well-formed sequences only: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF, no truncated sequence), decoded by hand.
std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QString text;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        const unsigned char b = p[i];
        int length;
        char32_t code;
        unsigned char low = 0x80, high = 0xBF; // bounds of the second byte
        if (b < 0x80) {
            text += QChar(b);
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2, code = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3, code = b & 0x0F;
            if (b == 0xE0)
                low = 0xA0;
            if (b == 0xED)
                high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4, code = b & 0x07;
            if (b == 0xF0)
                low = 0x90;
            if (b == 0xF4)
                high = 0x8F;
        } else {
            return std::nullopt;
        }
        if (i + length > n)
            return std::nullopt;
        for (int k = 1; k < length; ++k) {
            const unsigned char c = p[i + k];
            if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF))
                return std::nullopt;
            code = (code << 6) | (c & 0x3F);
        }
        const char32_t one[1] = {code};
        text += QString::fromUcs4(one, 1);
        i += length;
    }
    return text;
}

std::optional<QString> between(const QString &text, const QString &element)
{
    const QString open = u'<' + element + u'>';
    const QString close = QStringLiteral("</") + element + u'>';
    const qsizetype start = text.indexOf(open);
    const qsizetype end = text.indexOf(close);
    if (start < 0 || end < 0 || end < start + open.size())
        return std::nullopt;
    return text.mid(start + open.size(), end - start - open.size());
}

struct Expected
{
    std::optional<QString> result;
    QStringList diagnostics;
};

Expected model(int index, const HttpExchangeOutcome &outcome)
{
    const Operation &op = kOperations[index];
    const bool packagerParams = index == kPackagerParams;
    if (outcome.transportError)
        return {std::nullopt, {QString::fromUtf8(op.errorPrefix) + *outcome.transportError}};
    if (!outcome.body || outcome.body->isEmpty())
        return {std::nullopt, {QString::fromUtf8(op.noData)}};
    const std::optional<QString> text = strictUtf8(*outcome.body);
    if (!text)
        return {std::nullopt, packagerParams ? QStringList{QString::fromUtf8(op.noData)} : QStringList{}};
    const std::optional<QString> result = between(*text, QString::fromUtf8(op.resultElement));
    if (!packagerParams)
        return {result, {}};
    if (!result)
        return {std::nullopt, {QStringLiteral("❌ 未找到 GetPackagerEncryptedParamsResult")}};
    if (*result != u"1")
        return {std::nullopt, {QStringLiteral("❌ GetPackagerEncryptedParams 返回失败代码: ") + *result}};
    const std::optional<QString> parameter = between(*text, QStringLiteral("ProfileEncryptedParam"));
    if (!parameter)
        return {std::nullopt, {QStringLiteral("❌ 未找到 ProfileEncryptedParam")}};
    return {parameter, {}};
}

void checkOne(int index, const HttpExchangeOutcome &outcome, const SoapExtractor &extractor, const char *how)
{
    DiagnosticCapture capture;
    int calls = 0;
    std::optional<QString> delivered;
    extractor(outcome, [&](OptionalText result) {
        ++calls;
        delivered = std::move(result);
    });
    const Expected expected = model(index, outcome);
    const QByteArray body = outcome.body ? shown(QString::fromLatin1(*outcome.body)) : QByteArray("(none)");
#define KORVANE_EXTRACTOR_VALUES                                                                             \
    {"operation", kOperations[index].name}, {"called", how}, {"body (bytes as Latin-1)", body},              \
        {"transport error", shown(outcome.transportError)}, {"result", shown(delivered)},                     \
        {"expected result", shown(expected.result)}, {"diagnostics", fuzz::shownList(capture.lines())},             \
        {"expected diagnostics", fuzz::shownList(expected.diagnostics)}

    KORVANE_FUZZ_CHECK(calls == 1, KORVANE_EXTRACTOR_VALUES, {"completion calls", QByteArray::number(calls)});
    KORVANE_FUZZ_CHECK(delivered == expected.result, KORVANE_EXTRACTOR_VALUES);
    KORVANE_FUZZ_CHECK(capture.lines() == expected.diagnostics, KORVANE_EXTRACTOR_VALUES);
    if (delivered && outcome.body) {
        const QString text = QString::fromUtf8(*outcome.body);
        // GetPackagerEncryptedParams delivers the ProfileEncryptedParam text.
        const QString element = index == kPackagerParams ? QStringLiteral("ProfileEncryptedParam")
                                                         : QString::fromUtf8(kOperations[index].resultElement);
        const QString closing = QStringLiteral("</") + element + u'>';
        KORVANE_FUZZ_CHECK(text.contains(*delivered) && !delivered->contains(closing), KORVANE_EXTRACTOR_VALUES);
    }
#undef KORVANE_EXTRACTOR_VALUES
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setDiagnosticsToStandardOutput(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int index = data[0] % 6;
    const int mode = (data[0] / 6) % 4;
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    HttpExchangeOutcome outcome;
    if (mode != 2)
        outcome.body = body;
    if (mode == 1)
        outcome.transportError = QString::fromUtf8(body);
    outcome.httpStatus = mode == 3 ? 500 : 200;

    const Operation &op = kOperations[index];
    const SOAPClient client;
    checkOne(index, outcome,
             [&](const HttpExchangeOutcome &o, const SoapCompletion &c) { (client.*op.extractor)(o, c); },
             "directly");
    const SoapExtractor byName = SOAPClient::extractorFor(QString::fromLatin1(op.name));
    KORVANE_FUZZ_CHECK(bool(byName), {"operation", op.name});
    checkOne(index, outcome, byName, "by name");
    return 0;
}
