#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace korvane::testing {

// The small amount of text work the double needs to read SOAP requests and
// write SOAP replies. Requests are read leniently, the way a forgiving
// service would; replies are always well-formed.
namespace soap {

QString escapeXml(const QString &text);
// Decodes the five predefined entity references in one pass, so that
// "&amp;lt;" becomes "&lt;" and not "<". Anything else is kept as it is.
QString unescapeXml(const QString &text);

struct OperationElement
{
    QString name;         // local name of the first element inside the Body
    QString content;      // the text between its start and end tags
};

// The first element inside the SOAP Body, or nothing when there is none.
std::optional<OperationElement> findOperation(const QString &body);

// The unescaped text of the first child element `name` in `content`; an empty
// element (also written self-closing) gives an empty text.
std::optional<QString> parameter(const QString &content, const QString &name);

struct ReplyElement
{
    QString name;
    QString xmlText; // inserted as it is: the caller escapes where needed
};

// A SOAP 1.2 envelope holding <OperationResponse xmlns=ns> with the elements.
QByteArray responseEnvelope(const QString &operation, const QString &namespaceUri,
                            const QList<ReplyElement> &elements);

// A SOAP 1.2 fault envelope (sender or receiver fault with a reason text).
QByteArray faultEnvelope(bool senderFault, const QString &reason);

} // namespace soap
} // namespace korvane::testing
