#pragma once

#include "FileItem.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <chrono>
#include <functional>
#include <optional>

namespace korvane {

struct BatchSummary;

// How far the current (or last) manual batch has come: files finished
// (completed or failed) of the batch, the failed ones, the pace and the time
// left, and at the end how long it took. Fed by the manual batch's state;
// lives on the interface thread. Time comes from `clock`, so tests drive it.
class BatchProgress : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

    explicit BatchProgress(QObject *parent = nullptr);
    void setClock(Clock clock) { m_clock = std::move(clock); }

    // A batch of the files with `ids` (sizes looked up in `files`) starts now.
    void start(const QList<QUuid> &ids, const QList<FileItem> &files);
    // A file's status changed; only a batch file reaching completed or failed counts.
    void itemChanged(const FileItem &item);
    // The batch ended as `summary` says; its counts are the final ones.
    void finish(const BatchSummary &summary);

    bool hasStarted() const { return m_started.has_value(); }
    bool isRunning() const { return m_started && !m_ended; }
    bool isCancelled() const { return m_cancelled; }
    int total() const { return m_total; }
    int finished() const { return m_finished; }
    int failed() const { return m_failed; }
    // Bytes of the finished files per second of the batch so far; nothing
    // until a file has finished.
    std::optional<double> bytesPerSecond() const;
    // While running, once a file has finished: the time the rest should take
    // at the pace so far.
    std::optional<std::chrono::milliseconds> timeLeft() const;
    // Since the start; fixed once the batch has ended.
    std::chrono::milliseconds elapsed() const;

Q_SIGNALS:
    void changed();

private:
    std::chrono::steady_clock::time_point now() const { return m_clock(); }

    Clock m_clock = &BatchProgress::steadyNow;
    QHash<QUuid, qint64> m_sizes; // the batch's files not finished yet
    int m_total = 0;
    int m_finished = 0;
    int m_failed = 0;
    qint64 m_totalBytes = 0;
    qint64 m_finishedBytes = 0;
    bool m_cancelled = false;
    std::optional<std::chrono::steady_clock::time_point> m_started;
    std::optional<std::chrono::steady_clock::time_point> m_lastFinish;
    std::optional<std::chrono::steady_clock::time_point> m_ended;
};

} // namespace korvane
