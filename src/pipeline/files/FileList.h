#pragma once

#include "FileItem.h"

#include <QHash>
#include <QList>
#include <QUuid>

namespace korvane {

// A screen's list of files with its index by id. Lives on the interface thread.
class FileList
{
public:
    const QList<FileItem> &items() const { return m_items; }
    int size() const { return int(m_items.size()); }
    bool isEmpty() const { return m_items.isEmpty(); }
    const FileItem &at(int index) const { return m_items.at(index); }
    FileItem &operator[](int index) { return m_items[index]; }
    // Index of the item with `id`, or -1.
    int indexOf(const QUuid &id) const { return m_indexById.value(id, -1); }
    QList<QUuid> ids() const;

    // False when `items` is the list already held (a copy handed back
    // unchanged), and nothing was replaced.
    bool replace(const QList<FileItem> &items);
    void clear();

private:
    QList<FileItem> m_items;
    QHash<QUuid, int> m_indexById;
};

} // namespace korvane
