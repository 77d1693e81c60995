/*
 * Reads, writes and removes single texts in the platform's credential store, turning asynchronous
 * keychain jobs into blocking calls. Each operation prepares a job, hands it to runJob, which
 * waits for the end or the timeout, and has statusOf reduce the outcome to three states. The
 * timeout is shared by all instances.
 */
#include "CredentialStore.h"

#include <QEventLoop>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <atomic>
#include <functional>

namespace korvane {

namespace {

// Atomic, so that it can be changed while another thread starts a job.
std::atomic<qint64> g_timeoutMs{60000};

struct JobOutcome
{
    bool finished = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString errorString;
};

// Runs the job to its end in a local event loop. A job that outlives the
// timeout is left to finish on its own and delete itself.
// `onFinished` runs in the job's finished handler, only within this call.
JobOutcome runJob(QKeychain::Job *job, const std::function<void()> &onFinished = {})
{
    JobOutcome outcome;
    // The job must outlive its finished signal, because its error is read after the loop; runJob
    // deletes it itself.
    job->setAutoDelete(false);
    QEventLoop loop;
    const auto connection = QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
        outcome.finished = true;
        if (onFinished)
            onFinished();
        loop.quit();
    });
    QTimer::singleShot(std::chrono::milliseconds(g_timeoutMs.load()), &loop, &QEventLoop::quit);
    job->start();
    // If the job finished inside start(), quit() came before the loop ran and had no effect;
    // entering the loop now would wait for the timer.
    if (!outcome.finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The handler refers to locals of this call, so it must not run once the call has returned.
    QObject::disconnect(connection);
    if (!outcome.finished) {
        outcome.errorString = QStringLiteral("no answer from the credential store");
        job->setAutoDelete(true);
        return outcome;
    }
    outcome.error = job->error();
    outcome.errorString = job->errorString();
    delete job;
    return outcome;
}

CredentialStore::Status statusOf(const JobOutcome &outcome, QString *error)
{
    if (outcome.finished && outcome.error == QKeychain::NoError)
        return CredentialStore::Status::Ok;
    if (outcome.finished && outcome.error == QKeychain::EntryNotFound)
        return CredentialStore::Status::NotFound;
    // Timeouts arrive here too, since both checks above require a finished job.
    if (error)
        *error = outcome.errorString.isEmpty() ? QStringLiteral("unknown error") : outcome.errorString;
    return CredentialStore::Status::Unavailable;
}

} // namespace

CredentialStore::CredentialStore(QString service)
    : m_service(std::move(service))
{
}

CredentialStore::ReadResult CredentialStore::read(const QString &key) const
{
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    job->setKey(key);
    ReadResult result;
    // The text is taken before runJob deletes the job.
    const JobOutcome outcome = runJob(job, [job, &result] { result.text = job->textData(); });
    result.status = statusOf(outcome, &result.error);
    // Text is handed out only with Ok, so callers may use it without looking at the status.
    if (result.status != Status::Ok)
        result.text.clear();
    return result;
}

CredentialStore::Status CredentialStore::write(const QString &key, const QString &text, QString *error) const
{
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setKey(key);
    job->setTextData(text);
    const Status status = statusOf(runJob(job), error);
    // NotFound says nothing useful about a write, so callers get only Ok or Unavailable.
    return status == Status::NotFound ? Status::Unavailable : status;
}

CredentialStore::Status CredentialStore::remove(const QString &key, QString *error) const
{
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setKey(key);
    return statusOf(runJob(job), error);
}

void CredentialStore::setTimeout(std::chrono::milliseconds timeout)
{
    g_timeoutMs.store(timeout.count());
}

std::chrono::milliseconds CredentialStore::timeout()
{
    return std::chrono::milliseconds(g_timeoutMs.load());
}

} // namespace korvane
