#pragma once

#include <QList>
#include <QString>

namespace korvane {

struct SoapParameter
{
    QString element;
    QString value; // inserted XML-escaped
};

// Indentation of the envelope's start-tag continuation lines and of the
// parameter lines. AddRightToLicenseProfile is the one operation whose
// envelope uses 16/8.
struct SoapIndentation
{
    int continuation = 17;
    int parameters = 12;
};
inline constexpr SoapIndentation kStandardIndentation{17, 12};
inline constexpr SoapIndentation kAddRightIndentation{16, 8};

// Replaces & < > " ' by their predefined entity references, and a carriage
// return by "&#13;" so that the service reads it back unchanged. Characters
// that XML 1.0 cannot carry (other control characters, U+FFFE, U+FFFF, lone
// surrogates) become U+FFFD. Everything else is kept as it is.
QString escapeXmlText(const QString &value);

// The request body of one operation: lines joined by a single line feed, no
// line feed after the last one. Parameters appear in the given order; an
// empty value gives an opening tag directly followed by the closing tag.
QString buildSoapEnvelope(const QString &operation, const QList<SoapParameter> &parameters,
                          SoapIndentation indentation = kStandardIndentation);

} // namespace korvane
