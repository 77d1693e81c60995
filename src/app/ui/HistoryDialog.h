#pragma once

#include "HistoryList.h"

#include <QDialog>
#include <QPointer>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace korvane {

class HistoryLoader;
class HistoryTableModel;
class UserPrompt;

// The encrypted files of the processing log: a table, a filter box that
// narrows it as one types (by file or folder) and "Export CSV…", which
// writes the rows shown as the command line's history --csv does. The rows
// live in a HistoryList, read by `loader`, which outlives the dialog's
// reads; the save prompt and any failure go through `prompt`, which tests
// answer.
class HistoryDialog : public QDialog
{
    Q_OBJECT
public:
    HistoryDialog(HistoryLoader &loader, UserPrompt *prompt, bool chinese, QWidget *parent = nullptr);
    ~HistoryDialog() override;

    const HistoryList &list() const { return m_list; }
    QTableView *table() const { return m_table; }
    // Reads the log again; the rows come when the loader has them, a line
    // says so meanwhile.
    void reload();
    bool isLoading() const;
    // Asks where to write the CSV and writes it; false when nothing was
    // written (cancelled, or the file could not be written: then said).
    bool exportCsv();

private:
    QString text(const char *key) const;
    void applyFilter(const QString &filter);
    void showHistory(const History &history);
    void showLoading();

    QPointer<HistoryLoader> m_loader;
    UserPrompt *const m_prompt;
    const bool m_chinese;
    HistoryList m_list;
    HistoryTableModel *m_model;
    QLineEdit *m_filter;
    QTableView *m_table;
    QLabel *m_problem;
    QLabel *m_loading;
    QPushButton *m_export;
};

} // namespace korvane
