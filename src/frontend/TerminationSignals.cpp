#include "TerminationSignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace korvane {

namespace {

// The handler may only touch what is safe in a signal handler: the write
// end, lock-free atomics and what they publish.
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_inUse{false};
std::atomic<int> g_signalsSeen{0};
std::atomic<int> g_repeatStatus{-1}; // -1: a repeated signal is handed over like the first
const char *g_repeatNotice = nullptr;
size_t g_repeatNoticeSize = 0;

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    if (g_inUse.exchange(true))
        return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_inUse.store(false);
        return;
    }
    g_signalsSeen.store(0);
    g_repeatStatus.store(-1);
    struct sigaction action = {};
    action.sa_handler = &TerminationSignals::onSignal;
    sigemptyset(&action.sa_mask);
    // Reads and waits elsewhere in the program go on after a signal.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &m_oldInt);
    ::sigaction(SIGTERM, &action, &m_oldTerm);
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        drain();
        Q_EMIT received();
    });
}

TerminationSignals::~TerminationSignals()
{
    if (!m_notifier)
        return;
    m_notifier.reset();
    ::sigaction(SIGINT, &m_oldInt, nullptr);
    ::sigaction(SIGTERM, &m_oldTerm, nullptr);
    g_repeatStatus.store(-1);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    g_inUse.store(false);
}

void TerminationSignals::leaveAtOnceWhenRepeated(int status, const char *notice)
{
    if (!m_notifier)
        return;
    g_repeatNotice = notice ? notice : "";
    g_repeatNoticeSize = std::strlen(g_repeatNotice);
    g_repeatStatus.store(status); // publishes the notice to the handler
}

void TerminationSignals::onSignal(int)
{
    const int saved = errno;
    const int repeatStatus = g_repeatStatus.load();
    if (g_signalsSeen.fetch_add(1) > 0 && repeatStatus >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, g_repeatNotice, g_repeatNoticeSize);
        ::_exit(repeatStatus);
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

void TerminationSignals::drain()
{
    char buffer[64];
    while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
    }
}

} // namespace korvane
