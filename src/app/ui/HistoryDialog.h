#pragma once

#include "HistoryList.h"
#include "ProcessLog.h"

#include <QDialog>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace korvane {

class HistoryTableModel;
class UserPrompt;

// The encrypted files of the processing log: a table, a filter box that
// narrows it as one types (by file or folder) and "Export CSV…", which
// writes the rows shown as the command line's history --csv does. The rows
// live in a HistoryList; the save prompt and any failure go through
// `prompt`, which tests answer.
class HistoryDialog : public QDialog
{
    Q_OBJECT
public:
    HistoryDialog(std::shared_ptr<ProcessLog> log, UserPrompt *prompt, bool chinese, QWidget *parent = nullptr);
    ~HistoryDialog() override;

    const HistoryList &list() const { return m_list; }
    QTableView *table() const { return m_table; }
    // Reads the log again.
    void reload();
    // Asks where to write the CSV and writes it; false when nothing was
    // written (cancelled, or the file could not be written: then said).
    bool exportCsv();

private:
    QString text(const char *key) const;
    void applyFilter(const QString &filter);

    const std::shared_ptr<ProcessLog> m_log;
    UserPrompt *const m_prompt;
    const bool m_chinese;
    HistoryList m_list;
    HistoryTableModel *m_model;
    QLineEdit *m_filter;
    QTableView *m_table;
    QLabel *m_problem;
    QPushButton *m_export;
};

} // namespace korvane
