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

    // Makes every signal after the first end the process at once with
    // `status`, from the handler itself, after writing `notice` (text that
    // lives as long as the program) to standard error: whoever asks twice
    // does not want to wait for the running file, and the main thread may be
    // the one waiting. A running packager has a process group of its own and
    // finishes its file by itself.
    void leaveAtOnceWhenRepeated(int status, const char *notice);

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
