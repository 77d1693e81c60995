#pragma once

#include "ProcessLog.h"
#include "RememberedSettings.h"
#include "ScreenContext.h"
#include "User.h"

#include <QWidget>

class QCheckBox;
class QMenu;
class QPushButton;

namespace korvane {

class BusyIndicator;
class EntryPickerRow;
class FileTableModel;
class FileTableView;
class FolderPickerRows;
class FolderRow;
class LicenseProfileCatalogue;
class ManualEncryptionState;
class NumberRow;
class PackagerRow;
class ScreenCloseGuard;

// The first tab: input and output folder, licence profile, the sub-folder
// checkbox, how many files run at once, the file table and Start/Cancel. It
// only shows the state of ManualEncryptionState and asks the user; the batch
// is the state's.
class ManualEncryptionScreen : public QWidget
{
    Q_OBJECT
public:
    // The files each batch ran go to `log`'s manual batches (none: nowhere).
    ManualEncryptionScreen(OptionalUser user, ScreenContext context, std::shared_ptr<ProcessLog> log = {},
                           QWidget *parent = nullptr);
    ~ManualEncryptionScreen() override;

    ManualEncryptionState &state() { return *m_state; }
    LicenseProfileCatalogue &catalogue() { return *m_catalogue; }
    ScreenCloseGuard &closeGuard() { return *m_closeGuard; }
    FileTableView *table() const { return m_table; }
    // The row menu: "refresh", "open_input_folder", "open_output_folder".
    QMenu *createRowMenu(int row);

    // Sign-out: stops a running batch the way closing the window does (no
    // question; the file being encrypted completes) and leaves the window
    // unguarded by this screen.
    void retire();
    // A batch worker (and so possibly a packager) is still running.
    bool hasRunningWork() const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    bool isChinese() const;
    QString text(const char *key) const;
    void refreshCatalogue();
    void restoreChoices();
    void rememberChoices();
    void refreshButtons();
    void applyFiles();

    ScreenContext m_context;
    ManualEncryptionState *m_state;
    LicenseProfileCatalogue *m_catalogue;
    ScreenCloseGuard *m_closeGuard;
    FileTableModel *m_model;
    FolderPickerRows *m_folders;
    FolderRow *m_inputRow;
    FolderRow *m_outputRow;
    EntryPickerRow *m_profileRow;
    QCheckBox *m_createFolders;
    NumberRow *m_filesAtOnce;
    PackagerRow *m_packager; // for both modes, kept for every account
    FileTableView *m_table;
    QPushButton *m_start;
    BusyIndicator *m_startBusy;
    QPushButton *m_cancel;
    QPushButton *m_retryFailed; // after a batch with failures, while idle
    // The choices of the last session of this account; none without a user.
    std::optional<RememberedSettings> m_remembered;
    QString m_rememberedProfileId; // the profile last chosen, by id
    bool m_retired = false;
};

} // namespace korvane
