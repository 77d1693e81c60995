#include "SoapEnvelope.h"

#include "ServiceSettings.h"

#include <QStringList>

namespace korvane {

QString escapeXmlText(const QString &value)
{
    QString escaped;
    escaped.reserve(value.size());
    for (const QChar c : value) {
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
        default:
            escaped += c;
        }
    }
    return escaped;
}

QString buildSoapEnvelope(const QString &operation, const QList<SoapParameter> &parameters,
                          SoapIndentation indentation)
{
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
    for (const SoapParameter &parameter : parameters) {
        lines << parameterIndent + u'<' + parameter.element + u'>' + escapeXmlText(parameter.value) +
                     QStringLiteral("</") + parameter.element + u'>';
    }
    lines << QStringLiteral("        </") + operation + u'>' << QStringLiteral("    </soap12:Body>")
          << QStringLiteral("</soap12:Envelope>");
    return lines.join(u'\n');
}

} // namespace korvane
