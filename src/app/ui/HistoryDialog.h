#pragma once

#include "HistoryList.h"

#include <QDialog>
#include <QPointer>

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableView;

namespace korvane {

class HistoryLoader;
class HistoryTableModel;
class ManualHistoryTableModel;
class UserPrompt;

// The encrypted files of the processing log: a table of the watched files,
// one of the manual batches' files (each on a tab of its own), a filter box
// that narrows both as one types and "Export CSV…", which writes the rows
// shown on the current tab (the watched ones as the command line's
// history --csv does). The rows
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
    QTableView *manualTable() const { return m_manualTable; }
    // Shows the watched files' table or the manual batches'.
    void showManualBatches(bool manual);
    // Licence profile names by ID (the account's catalogue): the profile
    // columns show a known profile's name beside its ID.
    void setProfileNames(const QHash<QString, QString> &names);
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
    void showManualHistory(const ManualHistory &history);

    HistoryTableModel *m_model;
    ManualHistoryTableModel *m_manualModel;
    QLineEdit *m_filter;
    QTabWidget *m_tabs;
    QTableView *m_table;
    QTableView *m_manualTable;
    QLabel *m_problem;
    QLabel *m_loading;
    QPushButton *m_export;
};

} // namespace korvane
