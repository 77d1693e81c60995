// parseCatalogue: every entry comes, in text order, from one ";;"-separated
// piece that holds "||" once trimmed; its id and name are the piece's first
// two "||" fields, unchanged (not trimmed again), and no such piece is lost.

#include "CatalogueEntry.h"
#include "FuzzSupport.h"

using namespace korvane;
using korvane::fuzz::shown;

namespace {

// Left-to-right, non-overlapping split that keeps empty pieces; written out
// by hand so as not to lean on the same library call as the parser.
QStringList piecesOf(const QString &text, const QString &separator)
{
    QStringList pieces;
    qsizetype start = 0;
    for (;;) {
        const qsizetype at = text.indexOf(separator, start);
        if (at < 0)
            break;
        pieces.append(text.mid(start, at - start));
        start = at + separator.size();
    }
    pieces.append(text.mid(start));
    return pieces;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = fuzz::textFrom(data, size);
    const QList<CatalogueItem> items = parseCatalogue(text);

    const QString fieldSeparator = QStringLiteral("||");
    qsizetype next = 0;
    for (const QString &rawPiece : piecesOf(text, QStringLiteral(";;"))) {
        const QString piece = rawPiece.trimmed();
        if (!piece.contains(fieldSeparator))
            continue;
        KORVANE_FUZZ_CHECK(next < items.size(), {"text", shown(text)}, {"piece without entry", shown(piece)});
        const CatalogueItem &item = items.at(next++);
        // The fields are cut at the first "||" of the piece and at the first
        // one after it.
        const qsizetype firstCut = piece.indexOf(fieldSeparator);
        const QString rest = piece.mid(firstCut + fieldSeparator.size());
        const qsizetype secondCut = rest.indexOf(fieldSeparator);
        const QString id = piece.left(firstCut);
        const QString name = secondCut < 0 ? rest : rest.left(secondCut);
        KORVANE_FUZZ_CHECK(item.id == id && item.name == name, {"text", shown(text)}, {"piece", shown(piece)},
                           {"id", shown(item.id)}, {"expected id", shown(id)}, {"name", shown(item.name)},
                           {"expected name", shown(name)});
    }
    KORVANE_FUZZ_CHECK(next == items.size(), {"text", shown(text)},
                       {"entries", QByteArray::number(items.size())}, {"pieces with ||", QByteArray::number(next)});
    return 0;
}
