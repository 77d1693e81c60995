#include "TerminalText.h"

#include <algorithm>

namespace korvane {

namespace {

// C0 and C1 controls and DEL: terminals act on any of them, C1 ones in UTF-8
// included.
bool isShownEscaped(QChar c)
{
    const char16_t u = c.unicode();
    return (u < 0x20 && u != u'\t' && u != u'\n') || (u >= 0x7f && u <= 0x9f);
}

} // namespace

QString withControlCharactersShown(const QString &text)
{
    if (std::none_of(text.cbegin(), text.cend(), isShownEscaped))
        return text;
    static const char digits[] = "0123456789abcdef";
    QString shown;
    shown.reserve(text.size() + 16);
    for (const QChar c : text) {
        if (!isShownEscaped(c)) {
            shown += c;
            continue;
        }
        const char16_t u = c.unicode();
        shown += QLatin1String("\\x");
        shown += QLatin1Char(digits[u >> 4]);
        shown += QLatin1Char(digits[u & 0xf]);
    }
    return shown;
}

} // namespace korvane
