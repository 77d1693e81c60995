/*
 * Builds the automatic screen and carries signals between its widgets, the watching state and the
 * catalogue of rights. Folders and the stable time go from their rows into the state, the right
 * goes there through the catalogue, and rememberChoices then saves them all together. File changes
 * travel the other way, from the state into the table's model. The constructor makes its
 * connections first and restores the saved choices last; if watching is to start after sign-in,
 * that also loads the rights, and applyRememberedRight starts it when they arrive. After retire(),
 * m_retired keeps late answers from starting anything or opening a message.
 */
#include "AutoEncryptionScreen.h"

#include "AutoEncryptionState.h"
#include "Catalogues.h"
#include "EntryPickerRow.h"
#include "FileRowMenu.h"
#include "FileTableModel.h"
#include "FileTableView.h"
#include "FolderPickerRows.h"
#include "HistoryDialog.h"
#include "HistoryLoader.h"
#include "Localization.h"
#include "MetricsRow.h"
#include "MetricsService.h"
#include "NumberRow.h"
#include "ScreenCloseGuard.h"
#include "ScreenLayout.h"
#include "UserPrompt.h"
#include "WatchStatusLine.h"

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>

#include <utility>

namespace korvane {

namespace {

// The longest stable time the screen offers: a day, as `watch --stable-seconds`.
constexpr int kLongestStableSeconds = 86400;

} // namespace

// `user` and `log` are moved into the state, so everything after that asks m_state for them,
// isChinese() and text() included. The history loader takes its log from m_state, which therefore
// has to be initialised before it.
AutoEncryptionScreen::AutoEncryptionScreen(OptionalUser user, ScreenContext context, std::shared_ptr<ProcessLog> log,
                                           QWidget *parent)
    : QWidget(parent)
    , m_context(std::move(context))
    , m_state(new AutoEncryptionState(std::move(user), std::move(log), this))
    , m_catalogue(new RightCatalogue(this))
    , m_historyLoader(new HistoryLoader(m_state->processLog(), this))
{
    setObjectName(QStringLiteral("autoScreen"));
    // The guard keeps the callback below and could call it when the state has already been
    // deleted; the QPointer is null by then.
    QPointer<AutoEncryptionState> state(m_state);
    m_closeGuard = new ScreenCloseGuard(
        TaskType::autoScanning,
        [state] {
            if (state)
                state->stopWatchingForClose();
        },
        this);
    m_model = new FileTableModel(FileTableModel::Variant::automatic, isChinese(), this);

    // Failures of the picker are not reported on this screen.
    m_folders = new FolderPickerRows(this, m_context.pickFolder, FolderPickerRows::Failures::ignored, text("browse"));
    // Each pass takes and releases the watched folder's access itself.
    m_watchRow = m_folders->addRow(QStringLiteral("watch"), text("scan_directory"), text("set_scan_directory"),
                                   FolderPickerRows::Access::takenByWork,
                                   {[this] { return m_state->watchDirectory(); },
                                    [this](const QString &folder) { m_state->setWatchDirectory(folder); }});
    m_outputRow = m_folders->addRow(QStringLiteral("output"), text("output_directory"), text("select_output_directory"),
                                    FolderPickerRows::Access::heldByScreen,
                                    {[this] { return m_state->outputDirectory(); },
                                     [this](const QString &folder) { m_state->setOutputDirectory(folder); }});
    m_rightRow = new EntryPickerRow(QStringLiteral("right"), this);
    m_rightRow->setLabel(text("license_right"));
    // Read by each pass when it starts, so a change counts from the next look.
    m_stableRow =
        new NumberRow(QStringLiteral("stableSecondsSpinBox"), text("stable_for"), 1, kLongestStableSeconds, this);
    m_stableRow->setSuffix(u' ' + text("stable_for_seconds_unit"));
    // Starts from the state's own window, cut to whole seconds; restoreChoices may replace it with
    // a remembered value.
    m_stableRow->setValue(int(std::chrono::duration_cast<std::chrono::seconds>(m_state->stabilityWindow()).count()));
    connect(m_stableRow, &NumberRow::valueChosen, this, [this](int seconds) {
        // The state comes first, because rememberChoices reads the time from there and not from
        // the row.
        m_state->setStabilityWindow(std::chrono::seconds(seconds));
        rememberChoices();
    });
    m_startAfterSignIn = new QCheckBox(text("start_watching_after_sign_in"), this);
    m_startAfterSignIn->setObjectName(QStringLiteral("startAfterSignInCheckbox"));
    // toggled is also emitted when restoreChoices checks the box, which saves the choices again.
    // That is why the box is restored after the folders, the right's id and the stable time: the
    // save then finds them in place.
    connect(m_startAfterSignIn, &QCheckBox::toggled, this, &AutoEncryptionScreen::rememberChoices);
    // Serving metrics and a status page, as `watch --metrics` does.
    auto *metricsRow = new MetricsRow(*new MetricsService(*m_state, this), isChinese(), this);
    m_table = new FileTableView(m_model, this);
    m_table->setObjectName(QStringLiteral("fileTable"));
    m_table->setAccessibleName(text("file_table_name"));

    // Made without a label; refreshButtons gives it one, as the text depends on whether watching
    // is on.
    m_start = createScreenButton(this, QStringLiteral("startButton"), {}, ScreenButtonLook::prominent);
    m_stop = createScreenButton(this, QStringLiteral("stopButton"), text("stop_scanning"));
    m_clear = createScreenButton(this, QStringLiteral("clearButton"), text("clear_list"));
    m_history = createScreenButton(this, QStringLiteral("historyButton"), text("history_button"));
    // Shown only while the processing log cannot be used.
    m_logProblem = new QLabel(this);
    m_logProblem->setObjectName(QStringLiteral("logProblem"));
    // The text includes a reason from outside this screen, so anything in it that looks like
    // markup is shown as it is.
    m_logProblem->setTextFormat(Qt::PlainText);
    m_logProblem->setWordWrap(true);
    m_logProblem->setStyleSheet(QStringLiteral("color: #b00020;"));
    m_logProblem->hide();
    // Shown while the log is being opened (and its tables made).
    m_logPreparing = new QLabel(text("process_log_opening"), this);
    m_logPreparing->setObjectName(QStringLiteral("logPreparing"));
    m_logPreparing->setTextFormat(Qt::PlainText);
    m_logPreparing->hide();
    // The table keeps the most recent rows; it says when older ones are
    // left out, and where they are.
    m_leftOutRows = new QLabel(this);
    m_leftOutRows->setObjectName(QStringLiteral("leftOutRowsLine"));
    m_leftOutRows->setTextFormat(Qt::PlainText);
    m_leftOutRows->hide();
    connect(m_state, &AutoEncryptionState::leftOutRowsChanged, this, [this](int rows) {
        m_leftOutRows->setText(text("rows_left_out").arg(rows));
        m_leftOutRows->setVisible(rows > 0);
    });
    layOutScreen(this,
                 {m_watchRow, m_outputRow, m_rightRow, m_stableRow, m_startAfterSignIn, metricsRow, m_logProblem,
                  m_logPreparing},
                 m_table, {m_start, m_stop, m_clear, m_history},
                 QList<QWidget *>{new WatchStatusLine(*m_state, isChinese(), this), m_leftOutRows});
    connect(m_state, &AutoEncryptionState::statusChanged, this,
            [this] { showLogProblem(m_state->status().logProblem); });
    connect(m_state, &AutoEncryptionState::preparingDatabaseChanged, this, &AutoEncryptionScreen::showLogPreparing);
    connect(m_state, &AutoEncryptionState::encryptAgainFinished, this,
            [this](const QUuid &, ForgetResult result) { encryptAgainFinished(result); });
    // The button is off while a load runs. backgroundWorkEnded reports the end of one piece of
    // work, not of all: another may still be running, so a listener has to ask hasRunningWork().
    connect(m_historyLoader, &HistoryLoader::loadingChanged, m_history, [this](bool loading) {
        m_history->setEnabled(!loading);
        if (!loading)
            Q_EMIT backgroundWorkEnded();
    });
    connect(m_state, &AutoEncryptionState::workerFinished, this, &AutoEncryptionScreen::backgroundWorkEnded);

    connect(m_folders, &FolderPickerRows::folderChosen, this, &AutoEncryptionScreen::refreshButtons);
    connect(m_folders, &FolderPickerRows::folderChosen, this, &AutoEncryptionScreen::rememberChoices);
    connect(m_rightRow, &EntryPickerRow::entryChosen, this, [this](int index) {
        // An index outside the list, such as -1 for no entry, leaves the selected right as it was.
        if (index >= 0 && index < m_catalogue->rights().size())
            m_catalogue->setSelectedRight(m_catalogue->rights().at(index));
        // The noted id follows the user's choice. Otherwise the next load of the catalogue would
        // go back to the right that was saved at sign-in.
        if (const auto &right = m_catalogue->selectedRight())
            m_rememberedRightId = right->id;
        rememberChoices();
    });
    connect(m_catalogue, &RightCatalogue::changed, this, &AutoEncryptionScreen::refreshCatalogue);
    connect(m_catalogue, &RightCatalogue::loadFinished, this, &AutoEncryptionScreen::applyRememberedRight);
    connect(m_start, &QPushButton::clicked, this, [this] { m_state->startWatchingChecked(m_context.prompt); });
    connect(m_stop, &QPushButton::clicked, this, [this] {
        if (m_context.prompt)
            m_state->confirmStopWatching(*m_context.prompt);
    });
    connect(m_clear, &QPushButton::clicked, m_state, &AutoEncryptionState::clearFileList);
    connect(m_history, &QPushButton::clicked, this, &AutoEncryptionScreen::openHistory);

    connect(m_state, &AutoEncryptionState::filesReplaced, this, &AutoEncryptionScreen::applyFiles);
    connect(m_state, &AutoEncryptionState::rowChanged, this, [this](int row, const QUuid &id) {
        // The row number may be out of date if the list has changed since; comparing the id as
        // well keeps one file's data out of another file's row.
        if (row >= 0 && row < m_state->files().size() && m_state->files().at(row).id == id)
            m_model->updateRow(row, m_state->files().at(row));
    });
    connect(m_state, &AutoEncryptionState::currentProcessingFileIdChanged, this,
            [this](const QUuid &id) { m_table->centreOnFile(id); });
    connect(m_state, &AutoEncryptionState::watchingChanged, this, &AutoEncryptionScreen::refreshButtons);
    m_table->serveScreen([this](const QUuid &id) { m_state->setSelectedFileId(id); },
                         [this](int row) { return createRowMenu(row); });

    // Comes after all connections, so that what it sets is heard by them. The two refreshes follow
    // because they show what it has put into the state.
    restoreChoices();
    refreshCatalogue();
    refreshButtons();
}

AutoEncryptionScreen::~AutoEncryptionScreen() = default;

void AutoEncryptionScreen::restoreChoices()
{
    // Without a user there is no account to keep choices for: m_remembered stays empty, and
    // rememberChoices then does nothing.
    if (!m_state->user())
        return;
    m_remembered.emplace(*m_state->user());
    const AutoChoices choices = m_remembered->automatic();
    // Taken before anything below remembers the choices again.
    m_rememberedRightId = choices.rightId;
    if (choices.watchedFolder)
        m_folders->restore(m_watchRow, *choices.watchedFolder);
    if (choices.outputFolder)
        m_folders->restore(m_outputRow, *choices.outputFolder);
    if (choices.stableSeconds) {
        m_state->setStabilityWindow(std::chrono::seconds(*choices.stableSeconds));
        m_stableRow->setValue(*choices.stableSeconds);
    }
    m_startAfterSignIn->setChecked(choices.startAfterSignIn);
    // Everything a start needs must have been remembered. A folder that no longer exists comes
    // back absent, so watching does not start by itself after one has been removed.
    m_startWhenReady =
        choices.startAfterSignIn && choices.watchedFolder && choices.outputFolder && !choices.rightId.isEmpty();
    if (m_startWhenReady) {
        // The rights are needed now, not when the screen is first shown.
        m_state->prepareDatabaseInBackground();
        m_catalogue->load(m_state->user(), m_state->processLog()->location());
    }
}

void AutoEncryptionScreen::rememberChoices()
{
    if (!m_remembered)
        return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_state->stabilityWindow()).count();
    // The right shown now; before the catalogue has come, the one remembered.
    const auto &right = m_catalogue->selectedRight();
    // The values follow the order of AutoChoices' fields, so a change there has to be matched
    // here. All five are written each time, whichever of them changed.
    m_remembered->rememberAutomatic({m_state->watchDirectory(), m_state->outputDirectory(),
                                     right ? right->id : m_rememberedRightId, int(seconds),
                                     m_startAfterSignIn->isChecked()});
}

// A new catalogue chooses its first right; the one last chosen, when it is
// still there, is chosen instead. Watching starts by itself after sign-in
// once it is there.
void AutoEncryptionScreen::applyRememberedRight(bool succeeded)
{
    bool found = false;
    for (const Right &right : m_catalogue->rights()) {
        // After a failed load nothing matches, so `found` stays false and the selection is left
        // alone.
        if (succeeded && right.id == m_rememberedRightId) {
            m_catalogue->setSelectedRight(right);
            found = true;
        }
    }
    // exchange stands first so that the flag is cleared by whichever load ends first, even when
    // another condition then stops the start. There is just one attempt: a later load cannot start
    // watching again after the user has stopped it.
    if (!std::exchange(m_startWhenReady, false) || !found || m_retired || m_state->isWatching())
        return;
    m_state->startWatchingChecked(m_context.prompt);
    // The checked start may decline, so the signal is sent only if watching is really on.
    if (m_state->isWatching())
        Q_EMIT watchingStartedAfterSignIn();
}

// Without a user the answer is false, and the screen is in English.
bool AutoEncryptionScreen::isChinese() const
{
    return m_state->user() && m_state->user()->isChineseVersion;
}

QString AutoEncryptionScreen::text(const char *key) const
{
    return localized(QString::fromLatin1(key), isChinese());
}

void AutoEncryptionScreen::showLogProblem(const std::optional<QString> &problem)
{
    m_logProblem->setVisible(problem.has_value());
    m_logProblem->setText(problem ? text("process_log_unusable").arg(*problem) : QString());
}

void AutoEncryptionScreen::showLogPreparing(bool preparing)
{
    m_logPreparing->setVisible(preparing);
}

void AutoEncryptionScreen::encryptAgainFinished(ForgetResult result)
{
    // The answer can arrive after the screen has been retired, when a message would be out of
    // place. Results other than an unusable log are passed over without one.
    if (result == ForgetResult::logUnusable && m_context.prompt && !m_retired)
        m_context.prompt->inform(text("encrypt_again_failed_title"),
                                 text("history_log_unusable").arg(m_state->processLog()->location()), text("ok"));
}

// The dialog deletes itself when closed, so a caller may use the returned pointer only until then.
// Every dialog opened here shares the screen's one loader.
HistoryDialog *AutoEncryptionScreen::openHistory()
{
    // Not modal for the program: watching goes on while it is open.
    auto *dialog = new HistoryDialog(*m_historyLoader, m_context.prompt, isChinese(), this);
    if (m_profileNames)
        dialog->setProfileNames(m_profileNames());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    return dialog;
}

QMenu *AutoEncryptionScreen::createRowMenu(int row)
{
    // The helper only fills the menu and is gone on return; the QMenu it hands out lives on.
    FileRowMenu menu(this, m_table, m_state, row);
    menu.addFolderEntries(text("open_input_folder"), text("open_output_folder"));
    menu.addCopyReasonEntry(text("copy_reason"));
    // The entry keeps the file's id and not its row, since rows can move while the menu is open.
    if (row >= 0 && row < m_model->files().size() && AutoEncryptionState::canEncryptAgain(m_model->files().at(row)))
        menu.addEntry(text("encrypt_again"), [this, id = m_model->files().at(row).id] { m_state->encryptAgain(id); });
    return menu.menu();
}

void AutoEncryptionScreen::refreshCatalogue()
{
    // The state gets the right before the row is redrawn, and gets none when the catalogue has
    // none selected, so an old right is not kept.
    m_state->setSelectedRight(m_catalogue->selectedRight());
    m_rightRow->showCatalogue(m_catalogue->rights(), m_catalogue->selectedRight(), m_catalogue->isLoadingRights());
}

void AutoEncryptionScreen::refreshButtons()
{
    const bool watching = m_state->isWatching();
    m_start->setText(watching ? text("scanning") : text("start_scanning"));
    // Start needs both folders and is off while watching, when its label says so. Clearing the
    // list is likewise possible only while watching is off.
    m_start->setEnabled(!watching && m_state->watchDirectory() && m_state->outputDirectory());
    m_stop->setEnabled(watching);
    m_clear->setEnabled(!watching);
}

void AutoEncryptionScreen::applyFiles()
{
    // The model must hold the new rows before one of them can be selected; setting them first also
    // lets the selection survive a replaced list.
    m_model->setFiles(m_state->files());
    m_table->selectFile(m_state->selectedFileId());
}

void AutoEncryptionScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A spontaneous event comes from the window system, for instance when a minimised window is
    // restored, and needs no new load. Shows made by the program, such as a change of tab, go on.
    if (event->spontaneous() || m_retired)
        return;
    m_state->prepareDatabaseInBackground();
    m_catalogue->load(m_state->user(), m_state->processLog()->location());
    // Put off until the show has been dealt with. By then the screen may be hidden or retired, so
    // both are checked again; if it has been deleted, the timer does not call at all.
    QTimer::singleShot(0, this, [this] {
        if (!m_retired && isVisible())
            m_closeGuard->attachWindowDelegate(m_context.guardedWindow ? m_context.guardedWindow() : nullptr,
                                               m_state->isWatching(), isChinese());
    });
}

void AutoEncryptionScreen::retire()
{
    // Set before anything else, so that whatever the calls below set off already finds the screen
    // retired.
    m_retired = true;
    m_closeGuard->detach();
    // A file can still be in work when watching is already off, so either one is a reason to stop.
    if (m_state->isWatching() || m_state->isProcessing())
        m_state->stopWatchingForClose();
}

// retire() asks the work to stop but does not wait for it. Work counts as over only when the
// worker, the calls to the log and the loading of the history have all ended.
bool AutoEncryptionScreen::hasRunningWork() const
{
    return m_state->hasRunningWorker() || m_state->hasRunningLogCall() || m_historyLoader->isLoading();
}

} // namespace korvane
