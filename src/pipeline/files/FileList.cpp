/*
 * Swaps whole lists in and out and rebuilds the id index with them, so positions match.
 */
#include "FileList.h"

namespace korvane {

QList<QUuid> FileList::ids() const
{
    QList<QUuid> ids;
    ids.reserve(m_items.size());
    for (const FileItem &item : m_items)
        ids.append(item.id);
    return ids;
}

bool FileList::replace(const QList<FileItem> &items)
{
    // Compares storage, not contents: an equal list that was built separately still replaces the
    // held one.
    if (items.isSharedWith(m_items))
        return false;
    m_items = items;
    m_indexById.clear();
    m_indexById.reserve(m_items.size());
    for (int i = 0; i < m_items.size(); ++i)
        m_indexById.insert(m_items.at(i).id, i);
    return true;
}

void FileList::clear()
{
    m_items.clear();
    m_indexById.clear();
}

} // namespace korvane
