#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QThread;

namespace korvane {

// The one thread that owns the service's QNetworkAccessManager. Every request
// is started there and every reply is handled there, never on the interface
// thread. Created on first use; stopped when the QCoreApplication goes away,
// after aborting whatever is still in flight (so that every completion still
// runs exactly once).
class NetworkThread
{
public:
    // Runs `task` on the network thread with its access manager and returns
    // at once. False when the thread has already been stopped (the task is
    // then not run).
    static bool post(std::function<void(QNetworkAccessManager &)> task);
    static bool isCurrentThread();

    // Stops the thread now (also done automatically at application exit).
    // Blocks until the aborted requests' completions have run, so a
    // completion must not wait for the thread that shuts down.
    static void shutdown();

private:
    struct ThreadStopper
    {
        void operator()(QThread *thread) const;
    };

    NetworkThread();
    ~NetworkThread();

    std::unique_ptr<QThread, ThreadStopper> m_thread;
    QObject *m_context = nullptr; // lives on m_thread
    QNetworkAccessManager *m_manager = nullptr; // child of m_context, made on m_thread
};

} // namespace korvane
