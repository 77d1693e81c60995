#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <csignal>
#include <memory>

namespace korvane::testing {

// One `korvane-batch watch` (or any korvane-batch command) run as a child
// process, with what it wrote to standard error gathered as it comes.
// Whatever still runs when the object goes is continued and killed.
class WatchProcess
{
public:
    static constexpr int kWaitMs = 60000;

    WatchProcess(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
    {
        m_process.setProcessEnvironment(environment);
        m_process.start(program, arguments);
    }
    ~WatchProcess()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_process.processId()), SIGCONT);
        m_process.kill();
        m_process.waitForFinished(kWaitMs);
    }
    WatchProcess(const WatchProcess &) = delete;
    WatchProcess &operator=(const WatchProcess &) = delete;

    QProcess &process() { return m_process; }
    qint64 processId() const { return m_process.processId(); }

    // Waits until standard error holds `text`; false when the process ended
    // first or the wait ran out.
    bool waitForStderr(const QString &text, int timeoutMs = kWaitMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!stderrText().contains(text)) {
            if (timer.elapsed() > timeoutMs || m_process.state() == QProcess::NotRunning) {
                m_stderr += m_process.readAllStandardError();
                return stderrText().contains(text);
            }
            m_process.waitForReadyRead(100);
            m_stderr += m_process.readAllStandardError();
        }
        return true;
    }
    QString stderrText() const { return QString::fromUtf8(m_stderr); }
    // SIGTERM, as a service manager stops it; its exit status, -1 when it
    // did not end in time.
    int terminate()
    {
        ::kill(pid_t(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(kWaitMs))
            return -1;
        m_stderr += m_process.readAllStandardError();
        return m_process.exitCode();
    }
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }

private:
    QProcess m_process;
    QByteArray m_stderr;
};

} // namespace korvane::testing
