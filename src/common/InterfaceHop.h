#pragma once

#include "InterfaceThread.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace korvane {

// How worker threads reach an object of the interface thread for as long as
// it lives. The object detaches the hop when it goes: no task reaches it
// after that, and a worker waiting for a task is let go. Make it with
// std::make_shared; the queued tasks keep the hop alive, not the object.
template<class Target>
class InterfaceHop : public std::enable_shared_from_this<InterfaceHop<Target>>
{
public:
    explicit InterfaceHop(Target *target)
        : m_target(target)
    {
    }

    // Interface thread.
    void detach()
    {
        {
            std::lock_guard lock(m_mutex);
            m_detached = true;
            m_target = nullptr;
        }
        m_done.notify_all();
    }

    // Runs `task` with the target on the interface thread and waits for it.
    // False when the target has gone (the task did not run).
    bool runAndWait(const std::function<void(Target &)> &task)
    {
        if (isInterfaceThread()) {
            if (!m_target)
                return false;
            task(*m_target);
            return true;
        }
        struct Run
        {
            bool finished = false;
            bool ran = false;
        };
        auto run = std::make_shared<Run>();
        queueToInterfaceThread([self = this->shared_from_this(), run, &task] {
            // Once the waiter has been let go the target is null, and `task`,
            // which lives on the waiter's stack, is not touched.
            bool ran = false;
            if (self->m_target) {
                task(*self->m_target);
                ran = true;
            }
            {
                std::lock_guard lock(self->m_mutex);
                run->finished = true;
                run->ran = ran;
            }
            self->m_done.notify_all();
        });
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return run->finished || m_detached; });
        return run->ran;
    }

    // Queues `task` without waiting; dropped when the target has gone.
    void queue(std::function<void(Target &)> task)
    {
        queueToInterfaceThread([self = this->shared_from_this(), task = std::move(task)] {
            if (self->m_target)
                task(*self->m_target);
        });
    }

private:
    Target *m_target; // read and cleared on the interface thread only
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_detached = false;
};

} // namespace korvane
