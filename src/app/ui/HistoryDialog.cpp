/*
 * Builds two tables over one HistoryList and keeps them in step with the loader. A reload starts a
 * read, and the loader's signals bring the answers: one handler takes the manual batches, another
 * the watched files, a third shows whether a read is running. The models hold no records of their
 * own, so a change of the list is enclosed in a reset of the models it affects. Filtering affects
 * both tables, while an export concerns only the table on the current tab.
 */
#include "HistoryDialog.h"

#include "HistoryLoader.h"
#include "HistoryTableModel.h"
#include "Localization.h"
#include "ManualHistoryTableModel.h"
#include "PathCellDelegate.h"
#include "UserPrompt.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

namespace korvane {

HistoryDialog::HistoryDialog(HistoryLoader &loader, UserPrompt *prompt, bool chinese, QWidget *parent)
    : QDialog(parent)
    , m_loader(&loader)
    , m_prompt(prompt)
    , m_chinese(chinese)
{
    setObjectName(QStringLiteral("historyDialog"));
    setWindowTitle(text("history_title"));
    // The headers are looked up by column number, so their order here must be that of
    // HistoryTableModel's columns: file, folder, profile, time.
    m_model = new HistoryTableModel(m_list,
                                    {text("history_column_file"), text("history_column_folder"),
                                     text("license_profile"), text("history_column_time")},
                                    this);
    m_filter = new QLineEdit(this);
    m_filter->setObjectName(QStringLiteral("historyFilter"));
    m_filter->setPlaceholderText(text("history_filter"));
    m_filter->setAccessibleName(text("history_filter"));
    m_filter->setClearButtonEnabled(true);
    m_table = new QTableView(this);
    m_table->setObjectName(QStringLiteral("historyTable"));
    m_table->setAccessibleName(text("history_title"));
    m_table->setModel(m_model);
    // A view does not own its delegate; the table as parent is what deletes it.
    m_table->setItemDelegate(new PathCellDelegate({HistoryTableModel::fileColumn}, m_table));
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    // The file column alone takes up spare width, so the time column keeps the width set below.
    // The model has to be set before this, as a header without a model has no sections to
    // configure.
    m_table->horizontalHeader()->setSectionResizeMode(HistoryTableModel::fileColumn, QHeaderView::Stretch);
    m_table->horizontalHeader()->setStretchLastSection(false);
    // One line per record, the time in full.
    m_table->setWordWrap(false);
    // The width is measured from a sample of 19 characters in the table's own font, with 24 pixels
    // to spare, so it follows the font size.
    m_table->horizontalHeader()->resizeSection(
        HistoryTableModel::timeColumn,
        m_table->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + 24);
    // The second list holds the words for a completed and a failed outcome and a separator, which
    // is the full-width colon in Chinese and a colon with a space otherwise.
    m_manualModel = new ManualHistoryTableModel(
        m_list,
        {text("history_column_file"), text("history_column_output"), text("license_profile"),
         text("history_column_time"), text("history_column_outcome")},
        {text("STATUS_COMPLETED"), text("STATUS_FAILED"), m_chinese ? QStringLiteral("：") : QStringLiteral(": ")},
        this);
    m_manualTable = new QTableView(this);
    m_manualTable->setObjectName(QStringLiteral("manualHistoryTable"));
    m_manualTable->setModel(m_manualModel);
    m_manualTable->setItemDelegate(new PathCellDelegate(
        {ManualHistoryTableModel::fileColumn, ManualHistoryTableModel::outputColumn}, m_manualTable));
    m_manualTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_manualTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_manualTable->verticalHeader()->hide();
    m_manualTable->setWordWrap(false);
    // Cutting in the middle keeps both the start of a path and the file name at its end readable.
    m_manualTable->setTextElideMode(Qt::ElideMiddle);
    // The two paths share the width; the outcome takes what is left.
    QHeaderView *manualHeader = m_manualTable->horizontalHeader();
    manualHeader->setSectionResizeMode(ManualHistoryTableModel::fileColumn, QHeaderView::Stretch);
    manualHeader->setSectionResizeMode(ManualHistoryTableModel::outputColumn, QHeaderView::Stretch);
    manualHeader->setStretchLastSection(true);
    // A profile's name and ID in full (a few hundred rows are measured at most).
    manualHeader->setSectionResizeMode(ManualHistoryTableModel::profileColumn, QHeaderView::ResizeToContents);
    manualHeader->setResizeContentsPrecision(200);
    // Copies the width worked out for the first table, so this must come after that column was
    // sized.
    manualHeader->resizeSection(ManualHistoryTableModel::timeColumn,
                                m_table->horizontalHeader()->sectionSize(HistoryTableModel::timeColumn));
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("historyTabs"));
    m_tabs->setDocumentMode(true);
    m_tabs->addTab(m_table, text("auto_encryption"));
    m_tabs->addTab(m_manualTable, text("manual_encryption"));
    // Shown only while the log cannot be read; its text may hold a path.
    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("historyProblem"));
    m_problem->setTextFormat(Qt::PlainText);
    m_problem->setWordWrap(true);
    m_problem->setStyleSheet(QStringLiteral("color: #b00020;"));
    m_problem->hide();
    // Shown while the log is being read.
    m_loading = new QLabel(text("history_loading"), this);
    m_loading->setObjectName(QStringLiteral("historyLoading"));
    m_loading->setTextFormat(Qt::PlainText);
    m_loading->hide();

    // A button with the action role leaves the dialog open and is connected by itself below; the
    // reject role makes Close arrive through the box's rejected signal.
    auto *buttons = new QDialogButtonBox(this);
    m_export = buttons->addButton(text("export_csv"), QDialogButtonBox::ActionRole);
    m_export->setObjectName(QStringLiteral("exportCsvButton"));
    QPushButton *close = buttons->addButton(text("close"), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("closeButton"));

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_filter);
    layout->addWidget(m_problem);
    layout->addWidget(m_loading);
    layout->addWidget(m_tabs, 1);
    layout->addWidget(buttons);
    resize(820, 480);

    connect(m_filter, &QLineEdit::textChanged, this, &HistoryDialog::applyFilter);
    connect(m_export, &QPushButton::clicked, this, &HistoryDialog::exportCsv);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_loader, &HistoryLoader::manualLoaded, this, &HistoryDialog::showManualHistory);
    connect(m_loader, &HistoryLoader::loaded, this, &HistoryDialog::showHistory);
    connect(m_loader, &HistoryLoader::loadingChanged, this, &HistoryDialog::showLoading);
    // Comes last because it needs the widgets above, and because a signal sent by the loader
    // before the connections were made would be missed.
    reload();
}

HistoryDialog::~HistoryDialog() = default;

// The language is fixed when the dialog is made; texts already set on the widgets are not looked
// up again.
QString HistoryDialog::text(const char *key) const
{
    return localized(QString::fromLatin1(key), m_chinese);
}

void HistoryDialog::reload()
{
    // A read that runs already answers this request as well.
    if (m_loader)
        m_loader->load();
    // Called directly as well as by signal: if a read was already running when the dialog opened,
    // its start was announced before anyone here listened.
    showLoading();
}

bool HistoryDialog::isLoading() const
{
    // The pointer turns null when the loader is deleted; the dialog then counts as not loading and
    // keeps the rows it has.
    return m_loader && m_loader->isLoading();
}

void HistoryDialog::showLoading()
{
    const bool loading = isLoading();
    m_loading->setVisible(loading);
    // What is shown while reading is the last answer, if any: not for export.
    m_export->setEnabled(!loading);
}

void HistoryDialog::showHistory(const History &history)
{
    // The table reads the list directly, so it must be told before the records are replaced;
    // otherwise it could ask for rows that are gone.
    m_model->beginChange();
    const bool readable = m_list.take(history);
    m_model->endChange();
    // Set on each answer, so a successful read removes the message left by an earlier failure.
    m_problem->setVisible(!readable);
    m_problem->setText(readable ? QString() : text("history_log_unusable").arg(m_list.problem()));
}

void HistoryDialog::showManualHistory(const ManualHistory &history)
{
    // An unreadable log is told by the watched files' answer, which follows.
    m_manualModel->beginChange();
    // Only the manual table is reset here; the watched files' rows and any problem line stay as
    // they are.
    m_list.takeManual(history);
    m_manualModel->endChange();
}

void HistoryDialog::setProfileNames(const QHash<QString, QString> &names)
{
    // No beginChange is needed around this, since the list stays the same and the model resets
    // itself when it gets the names.
    m_model->setProfileNames(names);
    m_manualModel->setProfileNames(names);
}

void HistoryDialog::showManualBatches(bool manual)
{
    m_tabs->setCurrentWidget(manual ? m_manualTable : m_table);
}

// Runs at each change of the filter text. Both models are reset around the single setFilter call
// because the one filter decides the rows of both tables, including the one on the hidden tab.
void HistoryDialog::applyFilter(const QString &filter)
{
    m_model->beginChange();
    m_manualModel->beginChange();
    m_list.setFilter(filter);
    m_manualModel->endChange();
    m_model->endChange();
}

// Returns true only once the file is in place. Without a prompt, or when the user cancels, it
// returns false silently; a failure to write is reported before false is returned.
bool HistoryDialog::exportCsv()
{
    if (!m_prompt)
        return false;
    // Decided once, so that the suggested name and the rows written belong to the same table.
    const bool manual = m_tabs->currentWidget() == m_manualTable;
    // The leading slash joins the name to the home folder, which comes without one: /home/u
    // becomes /home/u/korvane-history.csv.
    const QString suggested =
        manual ? QStringLiteral("/korvane-manual-batches.csv") : QStringLiteral("/korvane-history.csv");
    const std::optional<QString> path =
        m_prompt->askForSavePath(text("export_csv_title"), QDir::homePath() + suggested, QStringLiteral("CSV (*.csv)"));
    if (!path)
        return false;
    // Written whole or not at all: an earlier file of that name stays as it
    // was when writing fails.
    QSaveFile file(*path);
    // Made after the prompt has been answered, so it holds the list as it stands at that moment.
    const QByteArray csv = (manual ? m_list.manualCsv() : m_list.csv()).toUtf8();
    // The steps run in order and stop at the first failure. A write may return -1 or fewer bytes
    // than asked, hence the comparison with the full size; commit then moves the finished
    // temporary file to the chosen name. Without a successful commit the temporary file is
    // discarded.
    if (file.open(QIODevice::WriteOnly) && file.write(csv) == csv.size() && file.commit())
        return true;
    // Both values go into one arg call, which fills the places together; with two chained calls a
    // "%2" inside the path would be taken for a place to fill.
    m_prompt->inform(text("export_csv_failed_title"), text("export_csv_failed_message").arg(*path, file.errorString()),
                     text("ok"));
    return false;
}

} // namespace korvane
