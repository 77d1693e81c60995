#include "WatcherRegistration.h"

namespace korvane {

namespace {

// `inner` lies strictly below `outer`; both "" (the root) or "/a/b".
bool strictlyInside(const QString &inner, const QString &outer)
{
    return inner != outer && inner.startsWith(outer + u'/');
}

} // namespace

QString watcherRefusalLine(const WatcherRefusal &refusal)
{
    if (refusal.reason == WatcherRefusal::Reason::noIdentity)
        return QStringLiteral("❌ The library mark (%2) of the watched folder %1 can be neither read nor written: %3. "
                              "Watchers sharing a processing log tell folders apart by it; without it a file "
                              "could be encrypted once for each path the share is mounted at")
            .arg(refusal.ourFolder, QLatin1String(kLibraryMarkerName), refusal.problem);
    return QStringLiteral("❌ Another watcher on %1 watches %2, which overlaps %3; two watchers over one folder "
                          "would make two licence profiles for it")
        .arg(refusal.otherHost, refusal.otherFolder, refusal.ourFolder);
}

std::optional<WatcherEntry> overlappingWatcher(const QList<LibraryPlace> &around, const QList<LibraryPlace> &below,
                                               const QList<WatcherEntry> &others)
{
    for (const WatcherEntry &other : others) {
        for (const LibraryPlace &place : around) {
            if (place.libraryId != other.libraryId)
                continue;
            if (strictlyInside(place.pathBelowRoot, other.pathBelowRoot)
                || strictlyInside(other.pathBelowRoot, place.pathBelowRoot))
                return other;
        }
        // A library whose root lies below ours: whatever is watched in it
        // lies inside our folder.
        for (const LibraryPlace &inner : below) {
            if (inner.libraryId == other.libraryId)
                return other;
        }
    }
    return std::nullopt;
}

} // namespace korvane
