/*
 * Builds the manual encryption tab and ties its controls to a ManualEncryptionState and a
 * LicenseProfileCatalogue. User input goes from a control into the state or the catalogue; their
 * signals then bring the table, the profile row and the buttons up to date. The folders, the
 * checkbox value and the number of files at once are read back from the state whenever they are
 * remembered, so a handler must update the state before it calls rememberChoices. Showing the
 * screen loads the catalogue and attaches the close guard; retire detaches the guard for good and
 * asks a running batch to stop.
 */
#include "ManualEncryptionScreen.h"

#include "BatchProgressBar.h"
#include "BusyIndicator.h"
#include "Catalogues.h"
#include "EntryPickerRow.h"
#include "FileRowMenu.h"
#include "FileTableModel.h"
#include "FileTableView.h"
#include "FolderPickerRows.h"
#include "Localization.h"
#include "ManualEncryptionState.h"
#include "NumberRow.h"
#include "PackagerPool.h"
#include "PackagerRow.h"
#include "ScreenCloseGuard.h"
#include "ScreenLayout.h"

#include <QCheckBox>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>

namespace korvane {

// The state is created in the initialiser list because text and isChinese read the user from it,
// and nearly every control below needs a text. The connections come after the controls, and the
// remembered choices are applied last, through those connections.
ManualEncryptionScreen::ManualEncryptionScreen(OptionalUser user, ScreenContext context,
                                               std::shared_ptr<ProcessLog> log, QWidget *parent)
    : QWidget(parent)
    , m_context(std::move(context))
    , m_state(new ManualEncryptionState(std::move(user), this))
    , m_catalogue(new LicenseProfileCatalogue(this))
{
    setObjectName(QStringLiteral("manualScreen"));
    m_state->setProcessLog(std::move(log));
    // The guard's callback holds the state weakly: if the state has been destroyed by the time the
    // guard calls, the pointer is null and the call does nothing.
    QPointer<ManualEncryptionState> state(m_state);
    m_closeGuard = new ScreenCloseGuard(
        TaskType::manualEncryption,
        [state] {
            if (state)
                state->requestCancel();
        },
        this);
    m_model = new FileTableModel(FileTableModel::Variant::manual, isChinese(), this);

    // Each row gets a pair of functions that read and write its folder in the state, so the screen
    // keeps no folder of its own.
    m_folders = new FolderPickerRows(this, m_context.pickFolder, FolderPickerRows::Failures::reported, text("browse"));
    m_inputRow = m_folders->addRow(QStringLiteral("input"), text("input_directory"), text("select_input_directory"),
                                   FolderPickerRows::Access::heldByScreen,
                                   {[this] { return m_state->inputDirectory(); },
                                    [this](const QString &folder) { m_state->setInputDirectory(folder); }});
    m_outputRow = m_folders->addRow(QStringLiteral("output"), text("output_directory"), text("select_output_directory"),
                                    FolderPickerRows::Access::heldByScreen,
                                    {[this] { return m_state->outputDirectory(); },
                                     [this](const QString &folder) { m_state->setOutputDirectory(folder); }});
    m_profileRow = new EntryPickerRow(QStringLiteral("profile"), this);
    m_profileRow->setLabel(text("license_profile"));
    m_createFolders = new QCheckBox(text("create_folder_toggle"), this);
    m_createFolders->setObjectName(QStringLiteral("createFoldersCheckbox"));
    m_createFolders->setChecked(m_state->createFolders());
    // Taken by the next batch that starts.
    m_filesAtOnce = new NumberRow(QStringLiteral("filesAtOnceSpinBox"), text("files_at_once"), 1,
                                  PackagerPool::kLargestCapacity, this);
    m_filesAtOnce->setValue(m_state->jobs());
    // Named here for both modes: the one packager of the process.
    m_packager = new PackagerRow(text("packager_setting"), text("packager_setting_placeholder"), this);
    m_packager->setPath(RememberedSettings::packagerProgram());
    // pathChosen is connected only further down, so the remembered path is handed on here;
    // otherwise it would not be in force until a path was chosen again.
    setNamedPackagerProgram(m_packager->path());
    m_table = new FileTableView(m_model, this);
    m_table->setObjectName(QStringLiteral("fileTable"));
    m_table->setAccessibleName(text("file_table_name"));

    // Created without a caption: refreshButtons sets it, and clears it again while a batch runs.
    m_start = createScreenButton(this, QStringLiteral("startButton"), {}, ScreenButtonLook::prominent);
    m_startBusy = new BusyIndicator(16, m_start);
    m_startBusy->setObjectName(QStringLiteral("startBusy"));
    // Centres the 16 pixel indicator in a 100 by 30 area, which gives the position 42, 7. The
    // position is fixed, so a button of another size needs other numbers here.
    m_startBusy->move((100 - 16) / 2, (30 - 16) / 2);
    m_cancel = createScreenButton(this, QStringLiteral("cancelButton"), text("cancel_encryption"));
    m_retryFailed = createScreenButton(this, QStringLiteral("retryFailedButton"), text("retry_failed"));
    layOutScreen(this, {m_inputRow, m_outputRow, m_profileRow, m_createFolders, m_filesAtOnce, m_packager}, m_table,
                 {m_start, m_cancel, m_retryFailed}, new BatchProgressBar(m_state->progress(), isChinese(), this));

    connect(m_folders, &FolderPickerRows::folderChosen, this, [this](FolderRow *row) {
        // The table follows the input folder at once.
        if (row == m_inputRow)
            m_state->loadFiles();
        // Start depends on whether there are files, which a new input folder may have changed.
        refreshButtons();
        rememberChoices();
    });
    connect(m_profileRow, &EntryPickerRow::entryChosen, this, [this](int index) {
        // An index outside the list leaves the selection alone: with three profiles 0 to 2 are
        // taken, while -1 and 3 are passed over.
        if (index >= 0 && index < m_catalogue->licenseProfiles().size())
            m_catalogue->setSelectedLicenseProfile(m_catalogue->licenseProfiles().at(index));
        // Read back from the catalogue, so the ID kept is that of the profile really selected.
        // Apart from restoreChoices this is the one place that sets it; a profile the catalogue
        // picks by itself does not replace the user's choice.
        if (const auto &profile = m_catalogue->selectedLicenseProfile())
            m_rememberedProfileId = profile->id;
        rememberChoices();
    });
    connect(m_catalogue, &LicenseProfileCatalogue::changed, this, &ManualEncryptionScreen::refreshCatalogue);
    // A new catalogue chooses its first profile; the one last chosen, when it
    // is still there, is chosen instead.
    connect(m_catalogue, &LicenseProfileCatalogue::loadFinished, this, [this](bool succeeded) {
        // After a failed load, or when no ID matches, nothing is selected here and the catalogue's
        // own choice stands.
        for (const LicenseProfile &profile : m_catalogue->licenseProfiles()) {
            if (succeeded && profile.id == m_rememberedProfileId)
                m_catalogue->setSelectedLicenseProfile(profile);
        }
    });
    // Must stay connected before rememberChoices: slots run in the order of connection, and
    // rememberChoices reads the new value from the state, not from the checkbox.
    connect(m_createFolders, &QCheckBox::toggled, m_state, &ManualEncryptionState::setCreateFolders);
    connect(m_createFolders, &QCheckBox::toggled, this, &ManualEncryptionScreen::rememberChoices);
    connect(m_filesAtOnce, &NumberRow::valueChosen, this, [this](int files) {
        m_state->setJobs(files);
        rememberChoices();
    });
    connect(m_start, &QPushButton::clicked, this, [this] {
        // Comes before the start, so that a path announced through pathChosen is already in force
        // when the batch begins.
        m_packager->takeTypedPath();
        if (m_context.prompt)
            m_state->startEncryption(*m_context.prompt);
        else
            m_state->startEncryption();
    });
    connect(m_packager, &PackagerRow::pathChosen, this, [](const QString &path) {
        setNamedPackagerProgram(path);
        RememberedSettings::rememberPackagerProgram(path);
    });
    connect(m_retryFailed, &QPushButton::clicked, this, [this] {
        m_packager->takeTypedPath();
        // With a prompt the retry goes ahead only if the packager check returns true; without one
        // there is nobody to ask and the check is skipped.
        if (!m_context.prompt || m_state->checkPackager(*m_context.prompt))
            m_state->retryFailed();
    });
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
    m_table->serveScreen([this](const QUuid &id) { m_state->setSelectedFileId(id); },
                         [this](int row) { return createRowMenu(row); });

    // Needs the connections above: a restored checkbox value reaches the state only through the
    // toggled signal.
    restoreChoices();
    refreshCatalogue();
    refreshButtons();
}

ManualEncryptionScreen::~ManualEncryptionScreen() = default;

void ManualEncryptionScreen::restoreChoices()
{
    // Without a user m_remembered stays empty, which also turns rememberChoices into a no-op.
    if (!m_state->user())
        return;
    m_remembered.emplace(*m_state->user());
    // A copy, so that a rememberChoices set off by the toggled signal during restoring cannot
    // change the values still to be applied.
    const ManualChoices choices = m_remembered->manual();
    // Taken before anything below remembers the choices again.
    m_rememberedProfileId = choices.profileId;
    if (choices.inputFolder)
        m_folders->restore(m_inputRow, *choices.inputFolder);
    if (choices.outputFolder)
        m_folders->restore(m_outputRow, *choices.outputFolder);
    if (choices.createFolders)
        m_createFolders->setChecked(*choices.createFolders);
    if (choices.filesAtOnce) {
        m_state->setJobs(*choices.filesAtOnce);
        // Shows what the state holds after setJobs, not the stored number itself, so the control
        // and the state agree.
        m_filesAtOnce->setValue(m_state->jobs());
    }
}

void ManualEncryptionScreen::rememberChoices()
{
    if (!m_remembered)
        return;
    // The profile shown now; before the catalogue has come, the one remembered.
    const auto &profile = m_catalogue->selectedLicenseProfile();
    // If a folder is changed while no profile is selected yet and the remembered ID is "p7", "p7"
    // is written again; an empty ID here would lose the user's choice.
    m_remembered->rememberManual({m_state->inputDirectory(), m_state->outputDirectory(),
                                  profile ? profile->id : m_rememberedProfileId, m_state->createFolders(),
                                  m_state->jobs()});
}

bool ManualEncryptionScreen::isChinese() const
{
    // Without a user the texts are the non-Chinese ones.
    return m_state->user() && m_state->user()->isChineseVersion;
}

QString ManualEncryptionScreen::text(const char *key) const
{
    return localized(QString::fromLatin1(key), isChinese());
}

QMenu *ManualEncryptionScreen::createRowMenu(int row)
{
    FileRowMenu menu(this, m_table, m_state, row);
    menu.addEntry(text("refresh"), [this] { m_state->loadFiles(); });
    menu.addFolderEntries(text("open_input_folder"), text("open_output_folder"));
    menu.addCopyReasonEntry(text("copy_reason"));
    // Another run of one finished row, while nothing runs.
    if (!m_state->isProcessing() && row >= 0 && row < m_model->files().size()) {
        const FileItem &item = m_model->files().at(row);
        // Rows in any other status get no such entry. The action captures a copy of the ID, not
        // the row or the item, because the list may have been replaced by the time the entry is
        // chosen.
        if (item.status == FileStatus::completed || item.status == FileStatus::failed)
            menu.addEntry(text("encrypt_again"), [this, id = item.id] {
                if (!m_context.prompt || m_state->checkPackager(*m_context.prompt))
                    m_state->encryptAgain(id);
            });
    }
    return menu.menu();
}

void ManualEncryptionScreen::refreshCatalogue()
{
    // The state takes the profile first, since refreshButtons at the end asks the state, not the
    // catalogue, whether one is selected.
    m_state->setSelectedLicenseProfile(m_catalogue->selectedLicenseProfile());
    m_profileRow->showCatalogue(m_catalogue->licenseProfiles(), m_catalogue->selectedLicenseProfile(),
                                m_catalogue->isLoadingLicenseProfiles());
    refreshButtons();
}

void ManualEncryptionScreen::refreshButtons()
{
    const bool processing = m_state->isProcessing();
    // The caption gives way to the busy indicator, which lies on the same button.
    m_start->setText(processing ? QString() : text("start_encryption"));
    m_startBusy->setVisible(processing);
    // Files alone are not enough: until the catalogue has delivered a profile, Start stays
    // disabled even with a full table.
    m_start->setEnabled(!processing && !m_state->files().isEmpty() && m_state->selectedLicenseProfile());
    m_cancel->setEnabled(processing);
    m_retryFailed->setEnabled(m_state->canRetryFailed());
}

void ManualEncryptionScreen::applyFiles()
{
    // The rows are replaced before the selection is set, because the selected ID has to be looked
    // up among the new files.
    m_model->setFiles(m_state->files());
    m_table->selectFile(m_state->selectedFileId());
    refreshButtons();
}

void ManualEncryptionScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A window coming back from being minimised is not a new showing.
    if (event->spontaneous() || m_retired)
        return;
    // Runs at every real showing, so coming back to the screen loads the profiles again.
    m_catalogue->load(m_state->user());
    // Put off until control is back in the event loop. The screen may have been hidden or retired
    // by then, so both are checked again; if it has been destroyed, the timer does not fire.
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
    // Reached only when the screen itself is hidden, not when the window is minimised. The close
    // guard is left attached here; only retire detaches it.
    m_folders->endHeldAccess();
}

void ManualEncryptionScreen::retire()
{
    // Set first, so that an attachment still waiting in showEvent's timer cannot guard the window
    // again after the detach.
    m_retired = true;
    m_closeGuard->detach();
    if (m_state->isProcessing())
        m_state->requestCancel();
}

bool ManualEncryptionScreen::hasRunningWork() const
{
    // Asks for the worker, not for isProcessing, because the caller needs to know whether anything
    // still has to end after a cancel.
    return m_state->hasRunningWorker();
}

} // namespace korvane
