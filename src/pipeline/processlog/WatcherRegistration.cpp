/*
 * Converts what a registry row holds about a watcher (its state, its files in flight) to text and
 * back, words a refusal, and decides whether two watched folders overlap and whether an older row
 * may be replaced. The functions share no mutable state. The state conversions read one table in
 * both directions, so a key written from a state is found again as that state.
 */
#include "WatcherRegistration.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <cerrno>

#include <signal.h>

namespace korvane {

namespace {

// `inner` lies strictly below `outer`; both "" (the root) or "/a/b".
bool strictlyInside(const QString &inner, const QString &outer)
{
    // The added slash keeps "/a/bc" from counting as inside "/a/b". With the root as `outer` the
    // prefix is just "/", so "/a" lies inside it.
    return inner != outer && inner.startsWith(outer + u'/');
}

struct StateName
{
    WatcherState state;
    const char *words;
    const char *key;
};

// A new state needs a row here and a larger array size. Changing a key makes rows already stored
// under the old one unreadable.
constexpr std::array<StateName, 5> kStateNames{{
    {WatcherState::watching, "watching", "watching"},
    {WatcherState::waitingForLog, "waiting for the log", "waiting_for_log"},
    {WatcherState::shareGone, "share gone", "share_gone"},
    {WatcherState::stopped, "stopped", "stopped"},
    {WatcherState::gone, "gone", "gone"},
}};

} // namespace

QString watcherStateWords(WatcherState state)
{
    for (const StateName &name : kStateNames) {
        if (name.state == state)
            return QString::fromLatin1(name.words);
    }
    // Reached only by a state without a row in the table.
    return {};
}

QString watcherStateKey(WatcherState state)
{
    for (const StateName &name : kStateNames) {
        if (name.state == state)
            return QString::fromLatin1(name.key);
    }
    return {};
}

std::optional<WatcherState> watcherStateFromKey(const QString &key)
{
    // The match is exact and case-sensitive: "Watching" finds nothing.
    for (const StateName &name : kStateNames) {
        if (key == QLatin1String(name.key))
            return name.state;
    }
    return std::nullopt;
}

QByteArray inFlightText(const QList<FileInFlight> &files)
{
    // Times are kept in whole seconds, so a start at 12:00:05.700 comes back as 12:00:05 and the
    // two entries no longer compare equal. No files give "[]".
    QJsonArray array;
    for (const FileInFlight &file : files)
        array.append(QJsonObject{{QStringLiteral("path"), file.filePath},
                                 {QStringLiteral("started"), file.started.toSecsSinceEpoch()}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QList<FileInFlight> inFlightFromText(const QByteArray &text)
{
    QList<FileInFlight> files;
    // Text that isn't a JSON array gives an empty list, not an error.
    const QJsonArray array = QJsonDocument::fromJson(text).array();
    for (const QJsonValue &value : array) {
        const QJsonObject object = value.toObject();
        files.append({object.value(QStringLiteral("path")).toString(),
                      QDateTime::fromSecsSinceEpoch(object.value(QStringLiteral("started")).toInteger())});
    }
    return files;
}

QString watcherRefusalLine(const WatcherRefusal &refusal)
{
    // One `arg` call fills all the places at once, so a "%1" within a folder name is left as it
    // stands.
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
    // Paths are compared only within the same library id, since machines may mount a share at
    // different places. With ours at "/films/2024" and another at "/films", the second test hits;
    // two at "/films" pass both.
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

bool replacedByANewWatcherHere(bool stoppedOrGone, qint64 processId)
{
    // Signal 0 is not delivered; it only asks whether the process exists. Just ESRCH counts as
    // ended: EPERM means it runs under another user. Zero and negative ids would address process
    // groups. The id means something only on this host, so the caller must have matched the host
    // first.
    return stoppedOrGone || (processId > 0 && ::kill(pid_t(processId), 0) != 0 && errno == ESRCH);
}

} // namespace korvane
