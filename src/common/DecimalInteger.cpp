/*
 * Reads the sign, then folds in one digit at a time, giving up at the first character or step that
 * does not fit.
 */
#include "DecimalInteger.h"

#include <limits>

namespace korvane {

std::optional<qint64> readDecimalInteger(QStringView text)
{
    qsizetype pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) {
        negative = text[pos] == u'-';
        ++pos;
    }
    if (pos == text.size())
        return std::nullopt;

    // Accumulate as a negative number so that the minimum value fits.
    qint64 value = 0;
    constexpr qint64 minValue = std::numeric_limits<qint64>::min();
    for (; pos < text.size(); ++pos) {
        const char16_t c = text[pos].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // The division truncates toward zero, so with value -922337203685477580 a digit 8 passes
        // and gives exactly the minimum, while 9 is refused.
        if (value < (minValue + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // 9223372036854775808 without a minus gets here; negating the minimum would overflow.
        if (value == minValue)
            return std::nullopt;
        value = -value;
    }
    return value;
}

} // namespace korvane
