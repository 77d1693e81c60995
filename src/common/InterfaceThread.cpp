/*
 * Posts tasks to the event loop of the thread the application object lives in, so that object must
 * exist before anything is queued.
 */
#include "InterfaceThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace korvane {

bool isInterfaceThread()
{
    auto *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void queueToInterfaceThread(std::function<void()> task)
{
    // Queued even when the caller is on the interface thread: the task runs after control is back
    // in the event loop.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

void runOnInterfaceThreadAndWait(std::function<void()> task)
{
    if (isInterfaceThread()) {
        Q_ASSERT_X(false, "runOnInterfaceThreadAndWait", "called on the interface thread");
        task();
        return;
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::BlockingQueuedConnection);
}

} // namespace korvane
