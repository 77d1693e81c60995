/*
 * Handles SOAP by plain text search and string joining, without an XML parser. On the reading
 * side, findOperation() cuts the operation element out of a request body, and its content is the
 * text that parameter() then searches for one value at a time. On the writing side, both envelope
 * builders put their text between the same start and end strings and return UTF-8. The functions
 * keep nothing between calls; they share only constants.
 */
#include "SoapText.h"

#include <QRegularExpression>

namespace korvane::testing::soap {

namespace {

// The soap prefix bound here is also used by kEnvelopeEnd and by the elements in faultEnvelope(),
// so a change of prefix has to be made in all of them.
const QString kEnvelopeStart = QStringLiteral(
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
    "<soap:Body>");
const QString kEnvelopeEnd = QStringLiteral("</soap:Body></soap:Envelope>");

// The colon counts as part of a name, so tns:SignIn is read in one piece and findOperation() can
// split off the prefix afterwards.
bool isNameChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_' || c == u'-' || c == u'.' || c == u':';
}

} // namespace

// Walks the input, not the output, so the ampersand of an entity just written is not escaped
// again. Both kinds of quote are covered, which makes the result fit for attribute values too.
QString escapeXml(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&': out += QLatin1String("&amp;"); break;
        case u'<': out += QLatin1String("&lt;"); break;
        case u'>': out += QLatin1String("&gt;"); break;
        case u'"': out += QLatin1String("&quot;"); break;
        case u'\'': out += QLatin1String("&apos;"); break;
        default: out += c;
        }
    }
    return out;
}

QString unescapeXml(const QString &text)
{
    static const struct { QLatin1String entity; QChar character; } kEntities[] = {
        {QLatin1String("&amp;"), u'&'},  {QLatin1String("&lt;"), u'<'},
        {QLatin1String("&gt;"), u'>'},   {QLatin1String("&quot;"), u'"'},
        {QLatin1String("&apos;"), u'\''},
    };
    QString out;
    out.reserve(text.size());
    // The loop header has no increment: a match moves i past the whole entity, anything else by
    // one character. Decoded characters go to out and are not scanned again.
    for (qsizetype i = 0; i < text.size();) {
        bool replaced = false;
        if (text.at(i) == u'&') {
            for (const auto &e : kEntities) {
                if (QStringView(text).mid(i).startsWith(e.entity)) {
                    out += e.character;
                    i += e.entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced)
            out += text.at(i++);
    }
    return out;
}

std::optional<OperationElement> findOperation(const QString &body)
{
    // Any prefix for the Body element, and attributes on it, are accepted.
    static const QRegularExpression bodyStart(QStringLiteral("<([A-Za-z_][\\w.-]*:)?Body(\\s[^>]*)?>"));
    const QRegularExpressionMatch bodyMatch = bodyStart.match(body);
    if (!bodyMatch.hasMatch())
        return std::nullopt;
    qsizetype pos = body.indexOf(u'<', bodyMatch.capturedEnd());
    if (pos < 0)
        return std::nullopt;
    qsizetype nameEnd = pos + 1;
    while (nameEnd < body.size() && isNameChar(body.at(nameEnd)))
        ++nameEnd;
    QString qualified = body.mid(pos + 1, nameEnd - pos - 1);
    // An empty Body ends here: the next tag is its end tag, and as a slash is not a name character
    // the name comes out empty. An XML comment in front of the operation has the same result.
    if (qualified.isEmpty() || qualified.startsWith(u'/'))
        return std::nullopt;
    const qsizetype tagEnd = body.indexOf(u'>', nameEnd);
    if (tagEnd < 0)
        return std::nullopt;

    OperationElement element;
    // For tns:SignIn the colon is at 3 and the name becomes SignIn. qualified keeps its prefix,
    // because the end tag is searched for with it.
    const qsizetype colon = qualified.lastIndexOf(u':');
    element.name = colon >= 0 ? qualified.mid(colon + 1) : qualified;
    if (body.at(tagEnd - 1) == u'/')
        return element; // self-closing operation element: no parameters
    // Without an end tag close is -1, and mid() with length -1 takes the rest of the body, so a
    // cut-off request still yields its content.
    const qsizetype close = body.indexOf(QStringLiteral("</") + qualified, tagEnd);
    element.content = body.mid(tagEnd + 1, close < 0 ? -1 : close - tagEnd - 1);
    return element;
}

std::optional<QString> parameter(const QString &content, const QString &name)
{
    const QString open = u'<' + name;
    qsizetype pos = 0;
    while ((pos = content.indexOf(open, pos)) >= 0) {
        const qsizetype after = pos + open.size();
        // When Profile is wanted and the tag is ProfileId, the character at after is I, so the
        // search goes on behind it.
        if (after < content.size() && isNameChar(content.at(after))) {
            pos = after; // a longer name that merely starts the same
            continue;
        }
        // Attributes between the name and the closing bracket are skipped over.
        const qsizetype tagEnd = content.indexOf(u'>', after);
        if (tagEnd < 0)
            return std::nullopt;
        if (content.at(tagEnd - 1) == u'/')
            return QString();
        const qsizetype close = content.indexOf(QStringLiteral("</") + name + u'>', tagEnd);
        if (close < 0)
            return std::nullopt;
        return unescapeXml(content.mid(tagEnd + 1, close - tagEnd - 1));
    }
    return std::nullopt;
}

// The namespace is escaped because it lands in an attribute. The operation and element names go in
// unchanged, so they must already be valid XML names. The children carry no prefix and so inherit
// the default namespace declared on the response element.
QByteArray responseEnvelope(const QString &operation, const QString &namespaceUri,
                            const QList<ReplyElement> &elements)
{
    QString text = kEnvelopeStart;
    text += u'<' + operation + QStringLiteral("Response xmlns=\"") + escapeXml(namespaceUri)
            + QStringLiteral("\">");
    for (const ReplyElement &e : elements)
        text += u'<' + e.name + u'>' + e.xmlText + QStringLiteral("</") + e.name + u'>';
    text += QStringLiteral("</") + operation + QStringLiteral("Response>");
    text += kEnvelopeEnd;
    return text.toUtf8();
}

QByteArray faultEnvelope(bool senderFault, const QString &reason)
{
    QString text = kEnvelopeStart;
    text += QStringLiteral("<soap:Fault><soap:Code><soap:Value>");
    text += senderFault ? QStringLiteral("soap:Sender") : QStringLiteral("soap:Receiver");
    text += QStringLiteral("</soap:Value></soap:Code><soap:Reason><soap:Text xml:lang=\"en\">");
    text += escapeXml(reason);
    text += QStringLiteral("</soap:Text></soap:Reason></soap:Fault>");
    text += kEnvelopeEnd;
    return text.toUtf8();
}

} // namespace korvane::testing::soap
