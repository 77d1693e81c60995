#include "HistoryList.h"

#include "HistoryCsv.h"

namespace korvane {

bool HistoryList::take(History history)
{
    m_problem = history.readable ? QString() : history.problem;
    m_all = std::move(history.records);
    applyFilter();
    return history.readable;
}

void HistoryList::setFilter(const QString &text)
{
    m_filter = text.trimmed();
    applyFilter();
}

void HistoryList::applyFilter()
{
    if (m_filter.isEmpty()) {
        m_shown = m_all;
        return;
    }
    m_shown.clear();
    for (const HistoryRecord &record : std::as_const(m_all)) {
        if (record.filePath.contains(m_filter, Qt::CaseInsensitive)
            || record.fileName.contains(m_filter, Qt::CaseInsensitive)
            || record.folderName.contains(m_filter, Qt::CaseInsensitive))
            m_shown.append(record);
    }
}

QString HistoryList::csv() const
{
    return historyCsv(m_shown);
}

} // namespace korvane
