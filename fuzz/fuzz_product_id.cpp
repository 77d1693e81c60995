// productIdForFolder: "0", or the first "_"-separated piece of the folder name
// exactly as written when the name has at least two non-empty pieces and that
// piece reads as a signed 64-bit decimal integer.

#include "FolderProvisioner.h"
#include "FuzzSupport.h"

using namespace korvane;
using korvane::fuzz::shown;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString name = fuzz::textFrom(data, size);
    const QString productId = productIdForFolder(name);

    QStringList pieces;
    QString piece;
    for (const QChar c : name) {
        if (c != u'_') {
            piece += c;
        } else if (!piece.isEmpty()) {
            pieces.append(piece);
            piece.clear();
        }
    }
    if (!piece.isEmpty())
        pieces.append(piece);

    const QString expected =
        pieces.size() >= 2 && fuzz::readsAsDecimalInteger(pieces.first()) ? pieces.first() : QStringLiteral("0");
    KORVANE_FUZZ_CHECK(productId == expected, {"folder name", shown(name)}, {"product id", shown(productId)},
                       {"expected", shown(expected)});
    return 0;
}
