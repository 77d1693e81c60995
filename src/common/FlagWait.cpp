/*
 * Turns an atomic flag into a future by polling it on a thread of the global pool, which stays
 * occupied until the flag is false.
 */
#include "FlagWait.h"

#include <QThreadPool>

#include <thread>

namespace korvane {

std::shared_future<void> whenCleared(std::shared_ptr<const std::atomic<bool>> flag, std::chrono::milliseconds interval)
{
    // A promise cannot be copied, so the pool task shares it through a pointer.
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = done->get_future().share();
    QThreadPool::globalInstance()->start([flag = std::move(flag), interval, done] {
        while (flag->load())
            std::this_thread::sleep_for(interval);
        done->set_value();
    });
    return future;
}

} // namespace korvane
