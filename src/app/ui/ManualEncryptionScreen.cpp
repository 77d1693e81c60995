#include "ManualEncryptionScreen.h"

#include "BusyIndicator.h"
#include "Catalogues.h"
#include "Diagnostics.h"
#include "EntryPickerRow.h"
#include "FileBrowser.h"
#include "FileTableModel.h"
#include "FileTableView.h"
#include "FolderAccess.h"
#include "FolderRow.h"
#include "Localization.h"
#include "ManualEncryptionState.h"
#include "ScreenCloseGuard.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace korvane {

ManualEncryptionScreen::ManualEncryptionScreen(OptionalUser user, ScreenContext context, QWidget *parent)
    : QWidget(parent)
    , m_context(std::move(context))
    , m_state(new ManualEncryptionState(std::move(user), this))
    , m_catalogue(new LicenseProfileCatalogue(this))
{
    setObjectName(QStringLiteral("manualScreen"));
    QPointer<ManualEncryptionState> state(m_state);
    m_closeGuard = new ScreenCloseGuard(
        TaskType::manualEncryption,
        [state] {
            if (state)
                state->requestCancel();
        },
        this);
    m_model = new FileTableModel(FileTableModel::Variant::manual, isChinese(), this);

    m_inputRow = new FolderRow(QStringLiteral("input"), this);
    m_inputRow->setTexts(text("input_directory"), text("select_input_directory"), text("browse"));
    m_outputRow = new FolderRow(QStringLiteral("output"), this);
    m_outputRow->setTexts(text("output_directory"), text("select_output_directory"), text("browse"));
    m_profileRow = new EntryPickerRow(QStringLiteral("profile"), this);
    m_profileRow->setLabel(text("license_profile"));
    m_createFolders = new QCheckBox(text("create_folder_toggle"), this);
    m_createFolders->setObjectName(QStringLiteral("createFoldersCheckbox"));
    m_createFolders->setChecked(m_state->createFolders());
    m_table = new FileTableView(m_model, this);
    m_table->setObjectName(QStringLiteral("fileTable"));

    m_start = new QPushButton(this);
    m_start->setObjectName(QStringLiteral("startButton"));
    m_start->setFixedSize(100, 30);
    QFont prominent = m_start->font();
    prominent.setBold(true);
    m_start->setFont(prominent);
    m_startBusy = new BusyIndicator(16, m_start);
    m_startBusy->setObjectName(QStringLiteral("startBusy"));
    m_startBusy->move((100 - 16) / 2, (30 - 16) / 2);
    m_cancel = new QPushButton(text("cancel_encryption"), this);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_cancel->setFixedSize(100, 30);
    for (QPushButton *button : {m_start, m_cancel})
        button->setAutoDefault(false);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_start);
    buttons->addWidget(m_cancel);
    buttons->addStretch();
    auto *layout = new QVBoxLayout(this);
    const int margin = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(16);
    layout->addWidget(m_inputRow);
    layout->addWidget(m_outputRow);
    layout->addWidget(m_profileRow);
    layout->addWidget(m_createFolders);
    auto *tableAndButtons = new QVBoxLayout;
    tableAndButtons->setSpacing(8);
    tableAndButtons->addWidget(m_table, 1);
    tableAndButtons->addLayout(buttons);
    layout->addLayout(tableAndButtons, 1);

    connect(m_inputRow, &FolderRow::browseClicked, this, [this] { pickFolder(true); });
    connect(m_outputRow, &FolderRow::browseClicked, this, [this] { pickFolder(false); });
    connect(m_profileRow, &EntryPickerRow::entryChosen, this, [this](int index) {
        if (index >= 0 && index < m_catalogue->licenseProfiles().size())
            m_catalogue->setSelectedLicenseProfile(m_catalogue->licenseProfiles().at(index));
    });
    connect(m_catalogue, &LicenseProfileCatalogue::changed, this, &ManualEncryptionScreen::refreshCatalogue);
    connect(m_createFolders, &QCheckBox::toggled, m_state, &ManualEncryptionState::setCreateFolders);
    connect(m_start, &QPushButton::clicked, m_state, &ManualEncryptionState::startEncryption);
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_context.prompt)
            m_state->cancelEncryption(*m_context.prompt);
    });

    connect(m_state, &ManualEncryptionState::filesReplaced, this, &ManualEncryptionScreen::applyFiles);
    connect(m_state, &ManualEncryptionState::rowChanged, this, [this](int index) {
        if (index >= 0 && index < m_state->files().size())
            m_model->updateRow(index, m_state->files().at(index));
    });
    connect(m_state, &ManualEncryptionState::processingChanged, this, &ManualEncryptionScreen::refreshButtons);
    connect(m_table, &FileTableView::selectedFileChanged, this, [this](const std::optional<QUuid> &id) {
        // A row that went away with a reload does not clear the choice.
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

ManualEncryptionScreen::~ManualEncryptionScreen() = default;

bool ManualEncryptionScreen::isChinese() const
{
    return m_state->user() && m_state->user()->isChineseVersion;
}

QString ManualEncryptionScreen::text(const char *key) const
{
    return localized(QString::fromLatin1(key), isChinese());
}

QMenu *ManualEncryptionScreen::createRowMenu(int row)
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
    menu->addAction(text("refresh"), this, [this, selectRow] {
        selectRow();
        m_state->loadFiles();
    });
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

void ManualEncryptionScreen::pickFolder(bool input)
{
    const FolderPick pick = m_context.pickFolder(
        this, input ? text("select_input_directory") : text("select_output_directory"));
    if (!pick.failure.isEmpty()) {
        writeDiagnostic(QStringLiteral("Failed to select directory: ") + pick.failure);
        return;
    }
    if (!pick.folder)
        return;
    const QString folder = *pick.folder;
    if (input) {
        if (m_state->inputDirectory())
            endFolderAccess(*m_state->inputDirectory());
        m_state->setInputDirectory(folder);
        m_inputDirectoryScopedAccess = beginFolderAccess(folder);
        m_inputRow->setPath(folder);
        m_state->loadFiles();
    } else {
        if (m_state->outputDirectory())
            endFolderAccess(*m_state->outputDirectory());
        m_state->setOutputDirectory(folder);
        m_outputDirectoryScopedAccess = beginFolderAccess(folder);
        m_outputRow->setPath(folder);
    }
    refreshButtons();
}

void ManualEncryptionScreen::refreshCatalogue()
{
    m_state->setSelectedLicenseProfile(m_catalogue->selectedLicenseProfile());
    QStringList entries;
    int current = -1;
    const auto &profiles = m_catalogue->licenseProfiles();
    for (int i = 0; i < profiles.size(); ++i) {
        entries.append(profiles.at(i).id + QStringLiteral(" || ") + profiles.at(i).name);
        if (current < 0 && m_catalogue->selectedLicenseProfile() == profiles.at(i))
            current = i;
    }
    m_profileRow->setEntries(entries, current);
    m_profileRow->setLoading(m_catalogue->isLoadingLicenseProfiles());
    refreshButtons();
}

void ManualEncryptionScreen::refreshButtons()
{
    const bool processing = m_state->isProcessing();
    m_start->setText(processing ? QString() : text("start_encryption"));
    m_startBusy->setVisible(processing);
    m_start->setEnabled(!processing && !m_state->files().isEmpty() && m_state->selectedLicenseProfile());
    m_cancel->setEnabled(processing);
}

void ManualEncryptionScreen::applyFiles()
{
    m_model->setFiles(m_state->files());
    m_table->selectFile(m_state->selectedFileID());
    refreshButtons();
}

void ManualEncryptionScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A window coming back from being minimised is not a new showing.
    if (event->spontaneous() || m_retired)
        return;
    m_catalogue->load(m_state->user());
    QTimer::singleShot(0, this, [this] {
        if (!m_retired && isVisible())
            m_closeGuard->attachWindowDelegate(m_context.guardedWindow ? m_context.guardedWindow() : nullptr,
                                               m_state->isProcessing(), isChinese());
    });
}

void ManualEncryptionScreen::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return;
    if (m_inputDirectoryScopedAccess && m_state->inputDirectory())
        endFolderAccess(*m_state->inputDirectory());
    if (m_outputDirectoryScopedAccess && m_state->outputDirectory())
        endFolderAccess(*m_state->outputDirectory());
}

void ManualEncryptionScreen::retire()
{
    m_retired = true;
    m_closeGuard->detach();
    if (m_state->isProcessing())
        m_state->requestCancel();
}

bool ManualEncryptionScreen::hasRunningWork() const
{
    return m_state->hasRunningWorker();
}

} // namespace korvane
