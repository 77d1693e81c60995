#pragma once

#include "ProcessLog.h"

#include <QList>
#include <QString>

namespace korvane {

// What the history dialog shows: the log's records, newest first, narrowed
// by a filter text that a file path, file name or folder name contains (any
// case). Free of widgets; lives on the interface thread.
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

    // What the dialog exports: the shown records as CSV.
    QString csv() const;

private:
    void applyFilter();

    QList<HistoryRecord> m_all;
    QList<HistoryRecord> m_shown;
    QString m_filter;
    QString m_problem;
};

} // namespace korvane
