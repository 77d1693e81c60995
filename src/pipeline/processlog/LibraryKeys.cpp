/*
 * Translates absolute paths to library keys and back through a list of roots that addRoot fills.
 * keyOf looks for the longest root holding the path, while pathOf takes the first root with the
 * key's id. Either returns its input unchanged when no root fits, so a caller must be ready for
 * both forms.
 */
#include "LibraryKeys.h"

#include <QUuid>

namespace korvane {

namespace {

// A library id is a UUID in its 36-character form.
constexpr qsizetype kIdLength = 36;

} // namespace

void LibraryKeys::addRoot(const QString &libraryId, const QString &root)
{
    std::lock_guard lock(m_mutex);
    for (const Root &known : std::as_const(m_roots)) {
        if (known.libraryId == libraryId && known.path == root)
            return;
    }
    m_roots.append({libraryId, root});
}

bool LibraryKeys::hasRoots() const
{
    std::lock_guard lock(m_mutex);
    return !m_roots.isEmpty();
}

QString LibraryKeys::key(const QString &libraryId, const QString &pathBelowRoot)
{
    return libraryId + u':' + pathBelowRoot;
}

bool LibraryKeys::isKey(const QString &text)
{
    // The size is tested first so that at(36) stays in range. An id with only a colon after it, 37
    // characters, passes: it is the key of the root itself.
    return text.size() > kIdLength && text.at(kIdLength) == u':'
           && !QUuid::fromString(QStringView(text).left(kIdLength)).isNull();
}

QString LibraryKeys::keyOf(const QString &path) const
{
    std::lock_guard lock(m_mutex);
    const Root *best = nullptr;
    for (const Root &root : m_roots) {
        // The added slash keeps the root "/mnt/a" from holding "/mnt/ab". The root "/" needs its
        // own test, as adding a slash would give "//".
        const bool holds =
            path == root.path || (root.path == u"/" ? path.startsWith(u'/') : path.startsWith(root.path + u'/'));
        // The longest root wins, so a library nested in another keeps its own files: with the
        // roots "/mnt" and "/mnt/a", "/mnt/a/b.mp4" becomes the second one's id plus ":/b.mp4".
        if (holds && (!best || root.path.size() > best->path.size()))
            best = &root;
    }
    if (!best)
        return path;
    return key(best->libraryId, best->path == u"/" ? path : path.mid(best->path.size()));
}

QString LibraryKeys::pathOf(const QString &key) const
{
    if (!isKey(key))
        return key;
    const QStringView id = QStringView(key).left(kIdLength);
    const QString below = key.mid(kIdLength + 1);
    std::lock_guard lock(m_mutex);
    for (const Root &root : m_roots) {
        if (root.libraryId == id)
            return root.path == u"/" ? (below.isEmpty() ? QStringLiteral("/") : below) : root.path + below;
    }
    return key;
}

} // namespace korvane
