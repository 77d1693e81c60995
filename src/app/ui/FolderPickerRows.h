#pragma once

#include "FolderRow.h"
#include "ScreenContext.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace korvane {

// The folder rows of an encryption screen and what their browse buttons do:
// ask the screen's folder picker, titled like the empty field; then release
// the folder being replaced, hand the chosen one to the screen's state, take
// its access where the screen holds it and show it in the row. The state
// keeps the folders; the rows only reach them through a FolderBinding.
class FolderPickerRows : public QObject
{
    Q_OBJECT
public:
    // What a failing picker leads to: a diagnostic line, or nothing at all.
    enum class Failures { reported, ignored };
    // Who takes the access to a chosen folder: the screen, at once and for as
    // long as the folder stays chosen, or the work that reads the folder.
    enum class Access { heldByScreen, takenByWork };

    // The state's side of a row: the folder chosen now, and where a newly
    // chosen one goes.
    struct FolderBinding
    {
        std::function<std::optional<QString>()> current;
        std::function<void(const QString &)> choose;
    };

    // Rows become children of `screen`, which also parents the picker's
    // dialog; every browse button reads `browse`.
    FolderPickerRows(QWidget *screen, FolderPicker picker, Failures failures, const QString &browse);

    // A new row, created now (so it follows the earlier rows in the tab
    // order). Its field and button are "<name>PathField" and
    // "<name>BrowseButton".
    FolderRow *addRow(const QString &name, const QString &label, const QString &placeholder, Access access,
                      FolderBinding folder);

    // Ends the access taken for each row's current folder, as a hidden screen
    // does. A row whose access is taken by the work is left alone.
    void endHeldAccess() const;

    // A folder chosen earlier (remembered from the last session) taken as if
    // it had just been picked in `row`.
    void restore(FolderRow *row, const QString &folder);

Q_SIGNALS:
    // After a folder chosen in `row` has reached the state and the row.
    void folderChosen(korvane::FolderRow *row);

private:
    struct Row
    {
        FolderRow *widget;
        QString title;
        Access access;
        FolderBinding folder;
        bool holdsAccess = false;
    };

    void pick(int index);
    void choose(int index, const QString &folder);

    QWidget *const m_screen;
    const FolderPicker m_picker;
    const Failures m_failures;
    const QString m_browse;
    QList<Row> m_rows;
};

} // namespace korvane
