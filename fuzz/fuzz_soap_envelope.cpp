// The envelope builder. The first input byte picks the operation (byte % 6);
// the rest gives its parameter values, separated by NUL bytes. For every input:
//  - each escaped value holds no markup character and every "&" starts an
//    entity or character reference; undoing them gives the value back;
//  - the envelope has the fixed line layout of its operation with the
//    escaped values in place, and no line feed at the end;
//  - QXmlStreamReader reads the envelope's UTF-8 bytes as well-formed XML with
//    the SOAP 1.2 envelope, body and operation elements in their namespaces,
//    and gives back every parameter, in order, with exactly its value.
// A value holding a character that XML 1.0 cannot carry at all (controls
// other than tab, line feed and carriage return; U+FFFE, U+FFFF) cannot come
// back unchanged: for it only a well-formed envelope is required.
//
// KORVANE_FUZZ_SKIP_KNOWN_ENVELOPE_FAULTS=1 skips inputs with a carriage
// return or such a character, the two faults found first, so that a local
// run can look for others while they are open.

#include "FuzzSupport.h"
#include "ServiceSettings.h"
#include "SoapEnvelope.h"

#include <QXmlStreamReader>

#include <algorithm>

using namespace korvane;
using korvane::fuzz::shown;

namespace {

struct Operation
{
    const char *name;
    QStringList elements;
    SoapIndentation indentation;
};

const QList<Operation> &operations()
{
    static const QList<Operation> list = {
        {"WebServiceLogin", {"AdminEmail", "WebServiceAuthStr"}, kStandardIndentation},
        {"ListLicenseProfilesAsString", {"AdminEmail", "WebServiceAuthStr", "GroupID"}, kStandardIndentation},
        {"ListRightsAsString", {"AdminEmail", "WebServiceAuthStr", "LicenseProfileID"}, kStandardIndentation},
        {"AddLicenseProfile",
         {"AdminEmail", "WebServiceAuthStr", "ProfileName", "YourProductID", "ForceInternet"},
         kStandardIndentation},
        {"AddRightToLicenseProfile", {"AdminEmail", "WebServiceAuthStr", "RightID", "LicenseProfileID"},
         kAddRightIndentation},
        {"GetPackagerEncryptedParams", {"AdminEmail", "WebServiceAuthStr", "ProfileID", "Input", "Output"},
         kStandardIndentation},
    };
    return list;
}

const QString kSoapNamespace = QStringLiteral("http://www.w3.org/2003/05/soap-envelope");

bool isXmlCharacter(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool representable(const QString &value)
{
    const QList<uint> characters = value.toUcs4();
    return std::all_of(characters.begin(), characters.end(), [](uint c) { return isXmlCharacter(c); });
}

bool skipKnownFaults()
{
    static const bool skip = qEnvironmentVariableIntValue("KORVANE_FUZZ_SKIP_KNOWN_ENVELOPE_FAULTS") == 1;
    return skip;
}

// A decimal or hexadecimal character reference ("&#13;", "&#xD;") at the
// start of `text`: its length and character.
std::optional<std::pair<qsizetype, char32_t>> characterReference(QStringView text)
{
    if (!text.startsWith(u"&#"))
        return std::nullopt;
    const bool hex = text.size() > 2 && text[2] == u'x';
    const qsizetype digitsStart = hex ? 3 : 2;
    const qsizetype end = text.indexOf(u';');
    if (end <= digitsStart || end - digitsStart > 8)
        return std::nullopt;
    bool ok = false;
    const uint code = text.mid(digitsStart, end - digitsStart).toString().toUInt(&ok, hex ? 16 : 10);
    if (!ok || !isXmlCharacter(code))
        return std::nullopt;
    return std::pair{end + 1, char32_t(code)};
}

// Undoes the five predefined entity references and character references;
// absent when an "&" starts anything else.
std::optional<QString> unescaped(const QString &text)
{
    static const QList<std::pair<QString, QChar>> entities = {
        {QStringLiteral("&amp;"), u'&'},  {QStringLiteral("&lt;"), u'<'},    {QStringLiteral("&gt;"), u'>'},
        {QStringLiteral("&quot;"), u'"'}, {QStringLiteral("&apos;"), u'\''},
    };
    QString out;
    for (qsizetype i = 0; i < text.size();) {
        if (text[i] != u'&') {
            out += text[i++];
            continue;
        }
        bool known = false;
        for (const auto &[reference, character] : entities) {
            if (QStringView(text).mid(i).startsWith(reference)) {
                out += character;
                i += reference.size();
                known = true;
                break;
            }
        }
        if (known)
            continue;
        const auto reference = characterReference(QStringView(text).mid(i));
        if (!reference)
            return std::nullopt;
        const char32_t one[1] = {reference->second};
        out += QString::fromUcs4(one, 1);
        i += reference->first;
    }
    return out;
}

QString expectedEnvelope(const Operation &op, const QList<SoapParameter> &parameters)
{
    const QString name = QString::fromLatin1(op.name);
    const QString continuation(op.indentation.continuation, u' ');
    QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                  "<soap12:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n") +
                   continuation + QStringLiteral("xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n") + continuation +
                   QStringLiteral("xmlns:soap12=\"") + kSoapNamespace + QStringLiteral("\">\n    <soap12:Body>\n") +
                   QStringLiteral("        <") + name + QStringLiteral(" xmlns=\"") +
                   ServiceSettings::serviceNamespaceURI() + QStringLiteral("\">");
    for (const SoapParameter &p : parameters) {
        text += u'\n' + QString(op.indentation.parameters, u' ') + u'<' + p.element + u'>' + escapeXmlText(p.value) +
                QStringLiteral("</") + p.element + u'>';
    }
    return text + QStringLiteral("\n        </") + name + QStringLiteral(">\n    </soap12:Body>\n</soap12:Envelope>");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const Operation &op = operations().at(data[0] % 6);
    const QStringList values = fuzz::fieldsFrom(data + 1, size - 1, int(op.elements.size()));
    QList<SoapParameter> parameters;
    for (qsizetype i = 0; i < op.elements.size(); ++i)
        parameters.append({op.elements.at(i), values.at(i)});

    if (skipKnownFaults()) {
        for (const QString &value : values) {
            if (!representable(value) || value.contains(u'\r'))
                return 0;
        }
    }

    for (const QString &value : values) {
        const QString escaped = escapeXmlText(value);
        const bool noMarkup = !escaped.contains(u'<') && !escaped.contains(u'>') && !escaped.contains(u'"') &&
                              !escaped.contains(u'\'');
        KORVANE_FUZZ_CHECK(noMarkup, {"value", shown(value)}, {"escaped", shown(escaped)});
        if (representable(value))
            KORVANE_FUZZ_CHECK(unescaped(escaped) == value, {"value", shown(value)}, {"escaped", shown(escaped)});
    }

    const QString envelope = buildSoapEnvelope(QString::fromLatin1(op.name), parameters, op.indentation);
    KORVANE_FUZZ_CHECK(envelope == expectedEnvelope(op, parameters), {"operation", op.name},
                       {"envelope", shown(envelope)}, {"expected", shown(expectedEnvelope(op, parameters))});

    QXmlStreamReader reader(envelope.toUtf8());
    const auto where = [&] {
        return QByteArray::number(reader.lineNumber()) + ':' + QByteArray::number(reader.columnNumber()) + ' ' +
               shown(reader.errorString());
    };
#define KORVANE_ENVELOPE_VALUES                                                                              \
    {"operation", op.name}, {"values", fuzz::shownList(values)}, {"envelope", shown(envelope)}, \
        {"reader at", where()}

    const auto expectElement = [&](const QString &name, const QString &namespaceUri) {
        const bool found = reader.readNextStartElement() && reader.name() == name &&
                           reader.namespaceUri() == namespaceUri;
        KORVANE_FUZZ_CHECK(found, KORVANE_ENVELOPE_VALUES, {"expected element", shown(name)},
                           {"element read", shown(reader.name().toString())});
    };
    expectElement(QStringLiteral("Envelope"), kSoapNamespace);
    expectElement(QStringLiteral("Body"), kSoapNamespace);
    expectElement(QString::fromLatin1(op.name), ServiceSettings::serviceNamespaceURI());
    for (const SoapParameter &p : std::as_const(parameters)) {
        expectElement(p.element, ServiceSettings::serviceNamespaceURI());
        const QString read = reader.readElementText();
        KORVANE_FUZZ_CHECK(!reader.hasError() && (read == p.value || !representable(p.value)), KORVANE_ENVELOPE_VALUES,
                           {"element", shown(p.element)}, {"value", shown(p.value)}, {"read back", shown(read)});
    }
    KORVANE_FUZZ_CHECK(!reader.readNextStartElement() && !reader.hasError(), KORVANE_ENVELOPE_VALUES);
    while (!reader.atEnd())
        reader.readNext();
    KORVANE_FUZZ_CHECK(!reader.hasError(), KORVANE_ENVELOPE_VALUES);
#undef KORVANE_ENVELOPE_VALUES
    return 0;
}
