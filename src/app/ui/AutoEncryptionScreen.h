#pragma once

#include "ProcessLog.h"
#include "RememberedSettings.h"
#include "ScreenContext.h"
#include "User.h"

#include <QHash>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;

namespace korvane {

class AutoEncryptionState;
class EntryPickerRow;
class FileTableModel;
class FileTableView;
class FolderPickerRows;
class FolderRow;
class HistoryDialog;
class HistoryLoader;
class NumberRow;
class RightCatalogue;
class ScreenCloseGuard;

// The second tab: watched and output folder, the right, the file table that
// follows the file being encrypted, and Start/Stop/Clear. It only shows the
// state of AutoEncryptionState and asks the user; watching is the state's.
class AutoEncryptionScreen : public QWidget
{
    Q_OBJECT
public:
    // `log`: the processing log, fixed for the screen.
    AutoEncryptionScreen(OptionalUser user, ScreenContext context, std::shared_ptr<ProcessLog> log,
                         QWidget *parent = nullptr);
    ~AutoEncryptionScreen() override;

    AutoEncryptionState &state() { return *m_state; }
    RightCatalogue &catalogue() { return *m_catalogue; }
    ScreenCloseGuard &closeGuard() { return *m_closeGuard; }
    FileTableView *table() const { return m_table; }
    // The row menu: "open_input_folder", "open_output_folder".
    QMenu *createRowMenu(int row);
    // The History… button: the dialog, shown (it closes itself); the
    // button waits while the history is being read.
    HistoryDialog *openHistory();
    // Where the History dialog learns the licence profiles' names by ID.
    void setProfileNames(std::function<QHash<QString, QString>()> names) { m_profileNames = std::move(names); }

    // Sign-out: stops watching the way closing the window does (no question;
    // the file being encrypted completes) and leaves the window unguarded by
    // this screen.
    void retire();
    // A pass (and so possibly a packager) or a call to the processing log
    // is still running.
    bool hasRunningWork() const;

Q_SIGNALS:
    // Watching started by itself after sign-in, as the user had asked.
    void watchingStartedAfterSignIn();
    // A pass, a call to the log or a history read has ended: what
    // hasRunningWork() tells may have changed.
    void backgroundWorkEnded();

protected:
    void showEvent(QShowEvent *event) override;

private:
    // The answer to "Encrypt again" of the row menu; says so when the log
    // cannot be used.
    void encryptAgainFinished(ForgetResult result);
    bool isChinese() const;
    QString text(const char *key) const;
    void refreshCatalogue();
    void restoreChoices();
    void rememberChoices();
    void applyRememberedRight(bool succeeded);
    void refreshButtons();
    void showLogProblem(const std::optional<QString> &problem);
    void showLogPreparing(bool preparing);
    void applyFiles();

    ScreenContext m_context;
    AutoEncryptionState *m_state;
    RightCatalogue *m_catalogue;
    std::function<QHash<QString, QString>()> m_profileNames;
    HistoryLoader *m_historyLoader;
    ScreenCloseGuard *m_closeGuard;
    FileTableModel *m_model;
    FolderPickerRows *m_folders;
    FolderRow *m_watchRow;
    FolderRow *m_outputRow;
    EntryPickerRow *m_rightRow;
    NumberRow *m_stableRow;
    FileTableView *m_table;
    QLabel *m_logProblem;
    QLabel *m_logPreparing;
    QLabel *m_leftOutRows; // under the table: older rows only History lists
    QPushButton *m_start;
    QPushButton *m_stop;
    QPushButton *m_clear;
    QPushButton *m_history;
    QCheckBox *m_startAfterSignIn;
    bool m_retired = false;
    // The choices of the last session of this account; none without a user.
    std::optional<RememberedSettings> m_remembered;
    QString m_rememberedRightId;   // the right last chosen, by id
    bool m_startWhenReady = false; // once the remembered right has come
};

} // namespace korvane
