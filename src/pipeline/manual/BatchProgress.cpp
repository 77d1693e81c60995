/*
 * Counts a batch's finished files and bytes and derives the pace and the time left from them.
 * start records the sizes, itemChanged uses them up one file at a time, and finish puts the
 * summary's counts in place of the running ones. Reports that arrive before a start or after the
 * end change nothing.
 */
#include "BatchProgress.h"

#include "ManualEncryptionState.h"

namespace korvane {

using std::chrono::milliseconds;

BatchProgress::BatchProgress(QObject *parent)
    : QObject(parent)
{
}

void BatchProgress::start(const QList<QUuid> &ids, const QList<FileItem> &files)
{
    const QSet<QUuid> batch(ids.cbegin(), ids.cend());
    m_sizes.clear();
    m_totalBytes = 0;
    for (const FileItem &item : files) {
        if (!batch.contains(item.id))
            continue;
        m_sizes.insert(item.id, item.size);
        m_totalBytes += item.size;
    }
    // Counts the ids given, including one without a match in the files, which has no size and adds
    // no bytes.
    m_total = int(ids.size());
    m_finished = m_failed = 0;
    m_finishedBytes = 0;
    m_cancelled = false;
    m_started = now();
    m_lastFinish.reset();
    m_ended.reset();
    Q_EMIT changed();
}

void BatchProgress::itemChanged(const FileItem &item)
{
    if (!isRunning() || (item.status != FileStatus::completed && item.status != FileStatus::failed))
        return;
    const auto size = m_sizes.constFind(item.id);
    if (size == m_sizes.cend())
        return; // not of this batch, or counted already
    m_finishedBytes += *size;
    // Erasing the size is what stops a repeated report from counting twice; it is read first
    // because the iterator ends here.
    m_sizes.erase(size);
    ++m_finished;
    if (item.status == FileStatus::failed)
        ++m_failed;
    m_lastFinish = now();
    Q_EMIT changed();
}

void BatchProgress::finish(const BatchSummary &summary)
{
    if (!isRunning())
        return;
    m_finished = summary.completed + summary.failed;
    m_failed = summary.failed;
    m_cancelled = summary.cancelled;
    m_ended = now();
    Q_EMIT changed();
}

std::optional<double> BatchProgress::bytesPerSecond() const
{
    if (!m_started || !m_lastFinish)
        return std::nullopt;
    const double seconds = std::chrono::duration<double>(*m_lastFinish - *m_started).count();
    return seconds > 0 ? m_finishedBytes / seconds : 0.0;
}

std::optional<milliseconds> BatchProgress::timeLeft() const
{
    if (!isRunning() || !m_lastFinish || m_finished == 0)
        return std::nullopt;
    // The share of the work done so far: by bytes, or by files while only
    // empty files have finished.
    const double done =
        m_finishedBytes > 0 ? double(m_finishedBytes) / double(m_totalBytes) : double(m_finished) / double(m_total);
    const auto spent = std::chrono::duration<double, std::milli>(*m_lastFinish - *m_started);
    // With 30 of 120 bytes done after 10 s, done is 0.25 and whole is 40 s; 4 s after the last
    // finish, 26 s are left.
    const double whole = spent.count() / done;
    // The file running now has been under way since the last one finished.
    const double left =
        whole - spent.count() - std::chrono::duration<double, std::milli>(now() - *m_lastFinish).count();
    // A file that runs longer than the pace predicts would make this negative, so it stops at
    // zero.
    return milliseconds(qint64(left > 0 ? left : 0));
}

milliseconds BatchProgress::elapsed() const
{
    if (!m_started)
        return milliseconds(0);
    return std::chrono::duration_cast<milliseconds>((m_ended ? *m_ended : now()) - *m_started);
}

} // namespace korvane
