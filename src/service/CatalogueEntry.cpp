/*
 * Turns the service's delimited catalogue text into id and name pairs, silently dropping malformed
 * pieces.
 */
#include "CatalogueEntry.h"

namespace korvane {

QList<CatalogueItem> parseCatalogue(const QString &text)
{
    QList<CatalogueItem> items;
    const QStringList pieces = text.split(QStringLiteral(";;"));
    for (const QString &rawPiece : pieces) {
        const QString piece = rawPiece.trimmed();
        if (piece.isEmpty())
            continue;
        const QStringList fields = piece.split(QStringLiteral("||"));
        if (fields.size() < 2)
            continue;
        // Further fields are ignored: "7||Basic||x" gives ("7", "Basic").
        items.append({fields.at(0), fields.at(1)});
    }
    return items;
}

} // namespace korvane
