#include "NetworkThread.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>

#include <openssl/crypto.h>

namespace korvane {

namespace {

QMutex g_mutex;
NetworkThread *g_instance = nullptr;
bool g_stopped = false;

void shutdownAtExit()
{
    NetworkThread::shutdown();
}

} // namespace

void NetworkThread::ThreadStopper::operator()(QThread *thread) const
{
    thread->quit();
    thread->wait();
    delete thread;
}

NetworkThread::NetworkThread()
    : m_thread(new QThread)
{
    m_thread->setObjectName(QStringLiteral("korvane-network"));
    m_context = new QObject;
    m_context->moveToThread(m_thread.get());
    // The thread lets go of its TLS library state itself, as its last act.
    // Left to the thread's own exit, that could run while the program's
    // exit cleans up the same state on the main thread: QThread::wait
    // returns before the thread has quite ended.
    QObject::connect(
        m_thread.get(), &QThread::finished, m_thread.get(), [] { OPENSSL_thread_stop(); }, Qt::DirectConnection);
    m_thread->start();
}

NetworkThread::~NetworkThread()
{
    // Abort what is still in flight on the thread itself, so that each reply
    // finishes (and its completion runs) before the manager goes away.
    QMetaObject::invokeMethod(
        m_context,
        [this] {
            if (m_manager) {
                const auto replies = m_manager->findChildren<QNetworkReply *>();
                for (QNetworkReply *reply : replies) {
                    if (reply->isRunning())
                        reply->abort();
                }
            }
            delete m_context; // also deletes the manager and the replies
            m_context = nullptr;
            m_manager = nullptr;
        },
        Qt::BlockingQueuedConnection);
}

bool NetworkThread::post(std::function<void(QNetworkAccessManager &)> task)
{
    QMutexLocker locker(&g_mutex);
    if (!g_instance) {
        if (g_stopped)
            return false;
        g_instance = new NetworkThread;
        if (QCoreApplication::instance())
            qAddPostRoutine(shutdownAtExit);
    }
    NetworkThread *self = g_instance;
    // Queued while the lock is held, so shutdown cannot delete the context
    // in between; the task itself runs later on the network thread, before
    // the shutdown's own task.
    return QMetaObject::invokeMethod(
        self->m_context,
        [self, task = std::move(task)] {
            if (!self->m_manager)
                self->m_manager = new QNetworkAccessManager(self->m_context);
            task(*self->m_manager);
        },
        Qt::QueuedConnection);
}

bool NetworkThread::isCurrentThread()
{
    QMutexLocker locker(&g_mutex);
    return g_instance && QThread::currentThread() == g_instance->m_thread.get();
}

void NetworkThread::shutdown()
{
    NetworkThread *self = nullptr;
    {
        QMutexLocker locker(&g_mutex);
        self = g_instance;
        g_instance = nullptr;
        g_stopped = true;
    }
    delete self;
}

} // namespace korvane
