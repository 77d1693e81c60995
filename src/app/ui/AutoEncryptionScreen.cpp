#include "AutoEncryptionScreen.h"

#include "AutoEncryptionState.h"
#include "Catalogues.h"
#include "EntryPickerRow.h"
#include "FileBrowser.h"
#include "FileTableModel.h"
#include "FileTableView.h"
#include "FolderAccess.h"
#include "FolderRow.h"
#include "Localization.h"
#include "ScreenCloseGuard.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace korvane {

AutoEncryptionScreen::AutoEncryptionScreen(OptionalUser user, ScreenContext context, std::shared_ptr<ProcessLog> log,
                                           QWidget *parent)
    : QWidget(parent)
    , m_context(std::move(context))
    , m_state(new AutoEncryptionState(std::move(user), std::move(log), this))
    , m_catalogue(new RightCatalogue(this))
{
    setObjectName(QStringLiteral("autoScreen"));
    QPointer<AutoEncryptionState> state(m_state);
    m_closeGuard = new ScreenCloseGuard(
        TaskType::autoScanning,
        [state] {
            if (state)
                state->stopWatchingForClose();
        },
        this);
    m_model = new FileTableModel(FileTableModel::Variant::automatic, isChinese(), this);

    m_watchRow = new FolderRow(QStringLiteral("watch"), this);
    m_watchRow->setTexts(text("scan_directory"), text("set_scan_directory"), text("browse"));
    m_outputRow = new FolderRow(QStringLiteral("output"), this);
    m_outputRow->setTexts(text("output_directory"), text("select_output_directory"), text("browse"));
    m_rightRow = new EntryPickerRow(QStringLiteral("right"), this);
    m_rightRow->setLabel(text("license_right"));
    m_table = new FileTableView(m_model, this);
    m_table->setObjectName(QStringLiteral("fileTable"));

    m_start = new QPushButton(this);
    m_start->setObjectName(QStringLiteral("startButton"));
    QFont prominent = m_start->font();
    prominent.setBold(true);
    m_start->setFont(prominent);
    m_stop = new QPushButton(text("stop_scanning"), this);
    m_stop->setObjectName(QStringLiteral("stopButton"));
    m_clear = new QPushButton(text("clear_list"), this);
    m_clear->setObjectName(QStringLiteral("clearButton"));
    for (QPushButton *button : {m_start, m_stop, m_clear}) {
        button->setFixedSize(100, 30);
        button->setAutoDefault(false);
    }

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_start);
    buttons->addWidget(m_stop);
    buttons->addWidget(m_clear);
    buttons->addStretch();
    auto *tableAndButtons = new QVBoxLayout;
    tableAndButtons->setSpacing(8);
    tableAndButtons->addWidget(m_table, 1);
    tableAndButtons->addLayout(buttons);
    auto *layout = new QVBoxLayout(this);
    const int margin = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(16);
    layout->addWidget(m_watchRow);
    layout->addWidget(m_outputRow);
    layout->addWidget(m_rightRow);
    layout->addLayout(tableAndButtons, 1);

    connect(m_watchRow, &FolderRow::browseClicked, this, [this] { pickFolder(true); });
    connect(m_outputRow, &FolderRow::browseClicked, this, [this] { pickFolder(false); });
    connect(m_rightRow, &EntryPickerRow::entryChosen, this, [this](int index) {
        if (index >= 0 && index < m_catalogue->rights().size())
            m_catalogue->setSelectedRight(m_catalogue->rights().at(index));
    });
    connect(m_catalogue, &RightCatalogue::changed, this, &AutoEncryptionScreen::refreshCatalogue);
    connect(m_start, &QPushButton::clicked, m_state, &AutoEncryptionState::startWatching);
    connect(m_stop, &QPushButton::clicked, this, [this] {
        if (m_context.prompt)
            m_state->confirmStopWatching(*m_context.prompt);
    });
    connect(m_clear, &QPushButton::clicked, m_state, &AutoEncryptionState::clearFileList);

    connect(m_state, &AutoEncryptionState::filesReplaced, this, &AutoEncryptionScreen::applyFiles);
    connect(m_state, &AutoEncryptionState::rowChanged, this, [this](int row, const QUuid &id) {
        if (row >= 0 && row < m_state->files().size() && m_state->files().at(row).id == id)
            m_model->updateRow(row, m_state->files().at(row));
    });
    connect(m_state, &AutoEncryptionState::currentProcessingFileIDChanged, this,
            [this](const QUuid &id) { m_table->centreOnFile(id); });
    connect(m_state, &AutoEncryptionState::watchingChanged, this, &AutoEncryptionScreen::refreshButtons);
    connect(m_table, &FileTableView::selectedFileChanged, this, [this](const std::optional<QUuid> &id) {
        if (id)
            m_state->setSelectedFileID(id);
    });
    connect(m_table, &FileTableView::rowDoubleClicked, this, [this](int row) {
        if (row >= 0 && row < m_model->files().size())
            openWithDefaultApplication(m_model->files().at(row).inputPath);
    });
    connect(m_table, &FileTableView::rowMenuRequested, this, [this](int row, const QPoint &position) {
        QMenu *menu = createRowMenu(row);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(position);
    });

    refreshCatalogue();
    refreshButtons();
}

AutoEncryptionScreen::~AutoEncryptionScreen() = default;

bool AutoEncryptionScreen::isChinese() const
{
    return m_state->user() && m_state->user()->isChineseVersion;
}

QString AutoEncryptionScreen::text(const char *key) const
{
    return localized(QString::fromLatin1(key), isChinese());
}

QMenu *AutoEncryptionScreen::createRowMenu(int row)
{
    auto *menu = new QMenu(this);
    if (row < 0 || row >= m_model->files().size())
        return menu;
    const QUuid id = m_model->files().at(row).id;
    const auto selectRow = [this, id] {
        m_table->selectFile(id);
        m_state->setSelectedFileID(id);
    };
    const auto item = [this, id]() -> std::optional<FileItem> {
        const int index = m_state->indexOf(id);
        if (index < 0)
            return std::nullopt;
        return m_state->files().at(index);
    };
    menu->addAction(text("open_input_folder"), this, [selectRow, item] {
        selectRow();
        if (const auto file = item())
            showInFileBrowser(file->inputPath);
    });
    menu->addAction(text("open_output_folder"), this, [selectRow, item] {
        selectRow();
        if (const auto file = item(); file && !file->outputPath.isEmpty())
            showInFileBrowser(file->outputPath);
    });
    return menu;
}

void AutoEncryptionScreen::pickFolder(bool watched)
{
    const FolderPick pick =
        m_context.pickFolder(this, watched ? text("set_scan_directory") : text("select_output_directory"));
    // Failures are not reported on this screen.
    if (!pick.failure.isEmpty() || !pick.folder)
        return;
    const QString folder = *pick.folder;
    if (watched) {
        if (const auto old = m_state->watchDirectory())
            endFolderAccess(*old);
        // Each pass takes and releases the watched folder's access itself.
        m_state->setWatchDirectory(folder);
        m_watchRow->setPath(folder);
    } else {
        if (const auto old = m_state->outputDirectory())
            endFolderAccess(*old);
        m_state->setOutputDirectory(folder);
        m_outputDirectoryScopedAccess = beginFolderAccess(folder);
        m_outputRow->setPath(folder);
    }
    refreshButtons();
}

void AutoEncryptionScreen::refreshCatalogue()
{
    m_state->setSelectedRight(m_catalogue->selectedRight());
    QStringList entries;
    int current = -1;
    const auto &rights = m_catalogue->rights();
    for (int i = 0; i < rights.size(); ++i) {
        entries.append(rights.at(i).id + QStringLiteral(" || ") + rights.at(i).name);
        if (current < 0 && m_catalogue->selectedRight() == rights.at(i))
            current = i;
    }
    m_rightRow->setEntries(entries, current);
    m_rightRow->setLoading(m_catalogue->isLoadingRights());
}

void AutoEncryptionScreen::refreshButtons()
{
    const bool watching = m_state->isWatching();
    m_start->setText(watching ? text("scanning") : text("start_scanning"));
    m_start->setEnabled(!watching && m_state->watchDirectory() && m_state->outputDirectory());
    m_stop->setEnabled(watching);
    m_clear->setEnabled(!watching);
}

void AutoEncryptionScreen::applyFiles()
{
    m_model->setFiles(m_state->files());
    m_table->selectFile(m_state->selectedFileID());
}

void AutoEncryptionScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (event->spontaneous() || m_retired)
        return;
    m_state->prepareDatabase();
    m_catalogue->load(m_state->user(), m_state->processLog()->location());
    QTimer::singleShot(0, this, [this] {
        if (!m_retired && isVisible())
            m_closeGuard->attachWindowDelegate(m_context.guardedWindow ? m_context.guardedWindow() : nullptr,
                                               m_state->isWatching(), isChinese());
    });
}

void AutoEncryptionScreen::retire()
{
    m_retired = true;
    m_closeGuard->detach();
    if (m_state->isWatching() || m_state->isProcessing())
        m_state->stopWatchingForClose();
}

bool AutoEncryptionScreen::hasRunningWork() const
{
    return m_state->hasRunningWorker();
}

} // namespace korvane
