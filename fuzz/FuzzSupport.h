#pragma once

// Helpers shared by the fuzz targets: turning the fuzzer's bytes into texts,
// reporting a broken property, and small reference models written
// independently of the code under test.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <utility>

namespace korvane::fuzz {

// A text as the platform would give it: the bytes read as UTF-8, with
// replacement characters for broken sequences (as file names are decoded).
inline QString textFrom(const uint8_t *data, size_t size)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Splits the input at NUL bytes into exactly `count` texts: missing ones are
// empty, text after the last of them is ignored. NUL separates fields because
// it can occur neither in a path nor in a typed value.
inline QStringList fieldsFrom(const uint8_t *data, size_t size, int count)
{
    QStringList fields;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    qsizetype start = 0;
    while (fields.size() < count && start <= bytes.size()) {
        qsizetype nul = bytes.indexOf('\0', start);
        if (nul < 0)
            nul = bytes.size();
        fields.append(QString::fromUtf8(bytes.mid(start, nul - start)));
        start = nul + 1;
    }
    while (fields.size() < count)
        fields.append(QString());
    return fields;
}

// A text written so that every character can be seen: printable ASCII as is,
// everything else as \uXXXX.
inline QByteArray shown(const QString &text)
{
    QByteArray out = "\"";
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 0x20 && u < 0x7f && u != u'"' && u != u'\\')
            out += char(u);
        else
            out += "\\u" + QByteArray::number(uint(u), 16).rightJustified(4, '0');
    }
    return out + "\"";
}

inline QByteArray shown(const std::optional<QString> &text)
{
    return text ? shown(*text) : QByteArray("(absent)");
}

inline QByteArray shownList(const QStringList &texts)
{
    QByteArray out = "[";
    for (qsizetype i = 0; i < texts.size(); ++i)
        out += (i ? ", " : "") + shown(texts.at(i));
    return out + "]";
}

// Reports a broken property with the values involved and aborts, which
// libFuzzer records as a crash together with the input.
[[noreturn]] inline void fail(const char *property, std::initializer_list<std::pair<const char *, QByteArray>> values)
{
    std::fprintf(stderr, "\n*** property broken: %s\n", property);
    for (const auto &[name, value] : values)
        std::fprintf(stderr, "    %s = %s\n", name, value.constData());
    std::fflush(stderr);
    std::abort();
}

#define KORVANE_FUZZ_CHECK(condition, ...)                                                                   \
    do {                                                                                                   \
        if (!(condition))                                                                                  \
            ::korvane::fuzz::fail(#condition, {__VA_ARGS__});                                              \
    } while (false)

// Reference: the text is an optional sign and ASCII digits only, and its value
// fits in a signed 64-bit integer. Decided on the digit string, without
// arithmetic.
inline bool readsAsDecimalInteger(const QString &text)
{
    qsizetype pos = 0;
    bool negative = false;
    if (!text.isEmpty() && (text[0] == u'+' || text[0] == u'-')) {
        negative = text[0] == u'-';
        pos = 1;
    }
    if (pos == text.size())
        return false;
    for (qsizetype i = pos; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            return false;
    }
    QString digits = text.mid(pos);
    while (digits.size() > 1 && digits.startsWith(u'0'))
        digits.remove(0, 1);
    const QString limit = negative ? QStringLiteral("9223372036854775808") : QStringLiteral("9223372036854775807");
    if (digits.size() != limit.size())
        return digits.size() < limit.size();
    return digits <= limit; // same length, ASCII digits: text order is numeric order
}

// The canonical decimal spelling of a text that reads as a decimal integer:
// no "+", no leading zeros, no "-" on zero.
inline QString canonicalDecimal(const QString &text)
{
    const bool negative = text.startsWith(u'-');
    QString digits = text.startsWith(u'-') || text.startsWith(u'+') ? text.mid(1) : text;
    while (digits.size() > 1 && digits.startsWith(u'0'))
        digits.remove(0, 1);
    return negative && digits != u"0" ? u'-' + digits : digits;
}

// The path's components (empty ones included) below a leading slash.
inline bool hasDotComponent(const QString &path)
{
    for (const QStringView part : QStringView(path).split(u'/')) {
        if (part == u"." || part == u"..")
            return true;
    }
    return false;
}

} // namespace korvane::fuzz
