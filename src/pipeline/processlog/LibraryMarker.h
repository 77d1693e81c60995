#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace korvane {

// The name of the file at a library's root that gives the library its
// identity: a hidden file, so no scan takes it for a media file or a folder.
inline constexpr char kLibraryMarkerName[] = ".korvane-library";

// Where a folder lies in a library: the id its root's marker holds, the
// root as this machine reaches it, and the folder below it ("" for the root
// itself, else "/a/b"). Two machines that mount one share at two paths get
// the same id and the same path below the root.
struct LibraryPlace
{
    QString libraryId;
    QString root;
    QString pathBelowRoot;
};

// The library of `folder`: the nearest marker at the folder or above it.
// With `create`, a folder without one gets a new marker of its own (a random
// id). Nothing, with the reason in `problem`, when no marker could be read
// or written.
std::optional<LibraryPlace> libraryOf(const QString &folder, bool create, QString *problem = nullptr);

// Every marker at `folder` or above it, nearest first.
QList<LibraryPlace> librariesAround(const QString &folder);

// Markers below `folder` (not at it): each as the library id and the
// marker's folder below `folder` ("/a/b"). Links are not followed.
QList<LibraryPlace> librariesBelow(const QString &folder);

// The id a marker file holds; nothing when the file is missing or unreadable.
std::optional<QString> readLibraryMarker(const QString &markerPath, QString *problem = nullptr);

} // namespace korvane
