/*
 * Holds two full histories and, beside them, the rows that pass one shared filter. Each change of
 * records or filter text ends in applyFilter, so the shown lists, and the CSV made from them,
 * always match the current text.
 */
#include "HistoryList.h"

#include "HistoryCsv.h"
#include "ManualBatchCsv.h"

namespace korvane {

bool HistoryList::take(History history)
{
    m_problem = history.readable ? QString() : history.problem;
    // Only the records are moved out, so history.readable can still be returned below.
    m_all = std::move(history.records);
    applyFilter();
    return history.readable;
}

void HistoryList::setFilter(const QString &text)
{
    // A text of spaces alone becomes empty and therefore shows everything.
    m_filter = text.trimmed();
    applyFilter();
}

bool HistoryList::takeManual(ManualHistory history)
{
    m_allManual = std::move(history.records);
    applyFilter();
    return history.readable;
}

void HistoryList::applyFilter()
{
    if (m_filter.isEmpty()) {
        m_shown = m_all;
        m_shownManual = m_allManual;
        return;
    }
    // Rebuilt from the full list, not from the rows shown so far, so a shorter text brings rows
    // back in their original order.
    m_shownManual.clear();
    for (const ManualBatchRecord &record : std::as_const(m_allManual)) {
        if (record.filePath.contains(m_filter, Qt::CaseInsensitive)
            || record.outputPath.contains(m_filter, Qt::CaseInsensitive)
            || record.licenseProfileId.contains(m_filter, Qt::CaseInsensitive)
            || record.licenseProfileName.contains(m_filter, Qt::CaseInsensitive))
            m_shownManual.append(record);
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

QString HistoryList::manualCsv() const
{
    return manualBatchCsv(m_shownManual);
}

} // namespace korvane
