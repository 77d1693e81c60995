#pragma once

#include <QObject>

#include <csignal>
#include <memory>

class QSocketNotifier;

namespace korvane {

// Turns SIGINT and SIGTERM into a signal on the thread that made the
// listener, through a pipe written by the handler, so that the program stops
// its work the way a click would, not inside a signal handler. The previous
// handlers come back when the listener goes. One listener at a time.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    // False when the pipe or the handlers could not be set up; the default
    // handlers then stay in place.
    bool isListening() const { return m_notifier != nullptr; }

Q_SIGNALS:
    // Once for every batch of signals that arrived since the last one.
    void received();

private:
    static void onSignal(int);
    void drain();

    std::unique_ptr<QSocketNotifier> m_notifier;
    struct sigaction m_oldInt = {};
    struct sigaction m_oldTerm = {};
};

} // namespace korvane
