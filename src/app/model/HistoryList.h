#pragma once

#include "ProcessLog.h"

#include <QList>
#include <QString>

namespace korvane {

// What the history dialog shows: the log's records, newest first, narrowed
// by a filter text that a file path, file name or folder name contains (any
// case), and the manual batches' files, narrowed by the same text in their
// file, output or licence profile. Free of widgets; lives on the interface
// thread.
class HistoryList
{
public:
    // Takes a whole history as HistoryLoader read it; false (and the list
    // empty) when the log could not be used, with the reason in problem().
    bool take(History history);
    const QString &problem() const { return m_problem; }

    void setFilter(const QString &text);
    const QString &filter() const { return m_filter; }
    // The records the filter lets through, in order.
    const QList<HistoryRecord> &shown() const { return m_shown; }
    const QList<HistoryRecord> &all() const { return m_all; }

    // Takes the manual batches' files; false (and none) when unreadable.
    bool takeManual(ManualHistory history);
    const QList<ManualBatchRecord> &shownManual() const { return m_shownManual; }
    const QList<ManualBatchRecord> &allManual() const { return m_allManual; }

    // What the dialog exports: the shown records as CSV.
    QString csv() const;
    // The shown manual batches' files as CSV.
    QString manualCsv() const;

private:
    void applyFilter();

    QList<HistoryRecord> m_all;
    QList<HistoryRecord> m_shown;
    QList<ManualBatchRecord> m_allManual;
    QList<ManualBatchRecord> m_shownManual;
    QString m_filter;
    QString m_problem;
};

} // namespace korvane
