#pragma once

#include <QHash>
#include <QList>
#include <QString>

namespace korvane {

// One licence profile of the account. The id is kept as the service gave it.
struct LicenseProfile
{
    QString id;
    QString name;
    friend bool operator==(const LicenseProfile &, const LicenseProfile &) = default;
};

// One right (rights template) of the account; same shape and rules.
struct Right
{
    QString id;
    QString name;
    friend bool operator==(const Right &, const Right &) = default;
};

inline size_t qHash(const LicenseProfile &p, size_t seed = 0) { return qHashMulti(seed, p.id, p.name); }
inline size_t qHash(const Right &r, size_t seed = 0) { return qHashMulti(seed, r.id, r.name); }

struct CatalogueItem
{
    QString id;
    QString name;
};

// Splits a catalogue text ("7||Basic;;9||Premium") into (id, name) pairs in
// text order. Pieces are trimmed as a whole; pieces without "||" are skipped.
QList<CatalogueItem> parseCatalogue(const QString &text);

} // namespace korvane
