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
// ask the screen's folder picker, titled like the empty field and opening at
// the row's folder (else the one chosen last, else the home folder); then
// release the folder being replaced, hand the chosen one to the screen's
// state, take its access where the screen holds it and show it in the row.
// A path typed into a field reaches the state the same way when the field is
// left or Return is pressed, and so does a folder dropped on a row; whether
// it is usable is seen when work starts, as for a picked one. The state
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
    // "<name>BrowseButton"; the field is named like the label, the button
    // like the placeholder (which folder it chooses).
    FolderRow *addRow(const QString &name, const QString &label, const QString &placeholder, Access access,
                      FolderBinding folder);

    // Ends the access taken for each row's current folder, as a hidden screen
    // does. A row whose access is taken by the work is left alone.
    void endHeldAccess() const;

    // A folder chosen earlier (remembered from the last session) taken as if
    // it had just been picked in `row`.
    void restore(FolderRow *row, const QString &folder);

    // Where the picker of `row` opens: its folder, else the one chosen last
    // in any row, else the home folder; the nearest folder that exists.
    QString startFolder(const FolderRow *row) const;
    // The folder a typed path names: surrounding spaces dropped, a pasted
    // file address and a leading "~" read as a file manager would, a
    // relative path taken from the home folder.
    static QString typedFolder(const QString &typed);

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
    void enter(int index, const QString &typed);
    void choose(int index, const QString &folder);

    QWidget *const m_screen;
    const FolderPicker m_picker;
    const Failures m_failures;
    const QString m_browse;
    QList<Row> m_rows;
    QString m_lastChosen;
};

} // namespace korvane
