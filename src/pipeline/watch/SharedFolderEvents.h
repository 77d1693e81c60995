#pragma once

#include "FolderEvents.h"

#include <QMutex>
#include <QMutexLocker>

#include <memory>

namespace korvane {

// The folder's events while watching goes on by them: set on the interface
// thread, taken by each pass when it starts.
class SharedFolderEvents
{
public:
    void set(std::shared_ptr<FolderEvents> events)
    {
        QMutexLocker locker(&m_mutex);
        m_events = std::move(events);
    }
    std::shared_ptr<FolderEvents> get() const
    {
        QMutexLocker locker(&m_mutex);
        return m_events;
    }

private:
    mutable QMutex m_mutex;
    std::shared_ptr<FolderEvents> m_events;
};

} // namespace korvane
