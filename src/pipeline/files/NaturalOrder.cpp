#include "NaturalOrder.h"

namespace korvane {

namespace {

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// The end of the run of digits (or of other characters) that starts at `from`.
qsizetype runEnd(QStringView text, qsizetype from)
{
    const bool digits = isDigit(text.at(from));
    qsizetype end = from + 1;
    while (end < text.size() && isDigit(text.at(end)) == digits)
        ++end;
    return end;
}

// Two runs of digits by value, however long: leading zeros dropped, then the
// longer number is the larger, and numbers of one length compare as text.
int compareNumbers(QStringView a, QStringView b)
{
    const auto significant = [](QStringView digits) {
        qsizetype zeros = 0;
        while (zeros + 1 < digits.size() && digits.at(zeros) == u'0')
            ++zeros;
        return digits.mid(zeros);
    };
    const QStringView x = significant(a);
    const QStringView y = significant(b);
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    return x.compare(y);
}

int sign(int value)
{
    return (value > 0) - (value < 0);
}

// Compares one path component (or any name) run by run, without the final
// tie-break on the exact text.
int compareRuns(QStringView a, QStringView b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        const qsizetype endA = runEnd(a, i);
        const qsizetype endB = runEnd(b, j);
        const QStringView runA = a.mid(i, endA - i);
        const QStringView runB = b.mid(j, endB - j);
        const bool digitsA = isDigit(runA.front());
        const bool digitsB = isDigit(runB.front());
        int result = 0;
        if (digitsA && digitsB)
            result = compareNumbers(runA, runB);
        else
            result = runA.compare(runB, Qt::CaseInsensitive);
        if (result != 0)
            return sign(result);
        i = endA;
        j = endB;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

} // namespace

int naturalCompare(QStringView a, QStringView b)
{
    if (const int runs = compareRuns(a, b))
        return runs;
    // "File2" and "file2", or "a01" and "a1": the exact text decides.
    return sign(a.compare(b));
}

bool naturalPathLess(QStringView a, QStringView b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    for (;;) {
        const qsizetype slashA = a.indexOf(u'/', i);
        const qsizetype slashB = b.indexOf(u'/', j);
        const QStringView partA = a.mid(i, (slashA < 0 ? a.size() : slashA) - i);
        const QStringView partB = b.mid(j, (slashB < 0 ? b.size() : slashB) - j);
        if (const int result = compareRuns(partA, partB))
            return result < 0;
        if (slashA < 0 || slashB < 0) {
            if ((slashA < 0) != (slashB < 0))
                return slashA < 0; // a file before what lies deeper under a name like it
            break;
        }
        i = slashA + 1;
        j = slashB + 1;
    }
    return a.compare(b) < 0;
}

} // namespace korvane
