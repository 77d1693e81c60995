#pragma once

#include <QList>
#include <QString>

#include <mutex>

namespace korvane {

// How the shared log names a folder or a file: by its library and its path
// below the library's root, "<library id>:<path below the root>" ("" for the
// root itself, else "/a/b.mp4"), so that machines mounting one share at
// different paths agree. Stored in the tables' path columns: their UNIQUE
// indexes hold as they are, and the paths below a folder are still the
// byte range ["<key>/", "<key>0"). A path outside every known library stays
// as it is. Thread-safe.
class LibraryKeys
{
public:
    // `root` as this machine reaches the library `libraryId`.
    void addRoot(const QString &libraryId, const QString &root);
    bool hasRoots() const;

    // The key of an absolute path, or the path when no known library holds it.
    QString keyOf(const QString &path) const;
    // The absolute path of a key whose library's root is known, else the
    // text as it is.
    QString pathOf(const QString &key) const;

    // Whether `text` has the form of a key (rather than of a path).
    static bool isKey(const QString &text);
    static QString key(const QString &libraryId, const QString &pathBelowRoot);

private:
    struct Root
    {
        QString libraryId;
        QString path;
    };
    mutable std::mutex m_mutex;
    QList<Root> m_roots; // guarded by m_mutex
};

} // namespace korvane
