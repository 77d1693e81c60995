/*
 * Writes the body of a SOAP 1.2 request as text, line by line, without an XML library. Parameter
 * values pass through escapeXmlText, but operation and element names are inserted as they are and
 * must be valid XML names.
 */
#include "SoapEnvelope.h"

#include "ServiceSettings.h"

#include <QStringList>

namespace korvane {

namespace {

// Characters of the Basic Multilingual Plane that XML 1.0 can carry at all.
bool isXmlCharacter(char16_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD);
}

} // namespace

QString escapeXmlText(const QString &value)
{
    QString escaped;
    escaped.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A valid pair is copied whole and ++i skips its second half. Taken singly, both halves
        // would fail isXmlCharacter and one emoji would turn into two replacement characters.
        if (c.isHighSurrogate() && i + 1 < value.size() && value.at(i + 1).isLowSurrogate()) {
            escaped += c;
            escaped += value.at(++i);
            continue;
        }
        // Each input character is looked at once and the output never again, so the ampersand of a
        // new entity is not escaped in turn: "a<b" becomes "a&lt;b".
        switch (c.unicode()) {
        case u'&':
            escaped += QLatin1String("&amp;");
            break;
        case u'<':
            escaped += QLatin1String("&lt;");
            break;
        case u'>':
            escaped += QLatin1String("&gt;");
            break;
        case u'"':
            escaped += QLatin1String("&quot;");
            break;
        case u'\'':
            escaped += QLatin1String("&apos;");
            break;
        case u'\r':
            // A reader turns a literal carriage return into a line feed.
            escaped += QLatin1String("&#13;");
            break;
        default:
            // A control character, U+FFFE/U+FFFF or a lone surrogate would
            // make the whole envelope unreadable; it cannot be sent as it is.
            escaped += isXmlCharacter(c.unicode()) ? c : QChar(QChar::ReplacementCharacter);
        }
    }
    return escaped;
}

QString buildSoapEnvelope(const QString &operation, const QList<SoapParameter> &parameters,
                          SoapIndentation indentation)
{
    // The opening of the Envelope tag with its space is 17 characters long, so the standard 17
    // spaces line up the xmlns attributes; 16 puts them one column to the left.
    const QString continuation(indentation.continuation, u' ');
    const QString parameterIndent(indentation.parameters, u' ');

    QStringList lines;
    lines << QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>")
          << QStringLiteral("<soap12:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"")
          << continuation + QStringLiteral("xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"")
          << continuation + QStringLiteral("xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\">")
          << QStringLiteral("    <soap12:Body>")
          << QStringLiteral("        <") + operation + QStringLiteral(" xmlns=\"") +
                 ServiceSettings::serviceNamespaceURI() + QStringLiteral("\">");
    // The parameters carry no prefix and so inherit the namespace declared on the operation
    // element.
    for (const SoapParameter &parameter : parameters) {
        lines << parameterIndent + u'<' + parameter.element + u'>' + escapeXmlText(parameter.value) +
                     QStringLiteral("</") + parameter.element + u'>';
    }
    // Six lines come before the parameters and three after, so a request with three parameters has
    // 12 lines joined by 11 line feeds.
    lines << QStringLiteral("        </") + operation + u'>' << QStringLiteral("    </soap12:Body>")
          << QStringLiteral("</soap12:Envelope>");
    return lines.join(u'\n');
}

} // namespace korvane
