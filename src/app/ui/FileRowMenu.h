#pragma once

#include "FileItem.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

class QMenu;
class QWidget;

namespace korvane {

class FileTableView;

// Builds the menu of a row of an encryption screen's file table. Every entry
// first selects its row, in the table and in the screen's state; it then acts
// on the file as the state holds it by that time, looked up by id, so a file
// that has left the list meanwhile is only selected.
class FileRowMenu
{
public:
    // A menu for `row` of `table`, owned by `screen`, which also runs the
    // entries; it stays empty when the table has no such row. `State` offers
    // files(), indexOf(id) and setSelectedFileId(id).
    template<typename State>
    FileRowMenu(QWidget *screen, FileTableView *table, State *state, int row)
        : FileRowMenu(
            screen, table, row, [state](const QUuid &id) { state->setSelectedFileId(id); },
            [state](const QUuid &id) -> std::optional<FileItem> {
                const int index = state->indexOf(id);
                if (index < 0)
                    return std::nullopt;
                return state->files().at(index);
            })
    {
    }

    // An entry that runs `action` once the row is selected.
    void addEntry(const QString &text, std::function<void()> action);
    // Two entries that show the file's input and output in the file browser;
    // a file without an output path yet shows nothing.
    void addFolderEntries(const QString &openInputFolder, const QString &openOutputFolder);
    // For a failed row: an entry that puts why it failed on the clipboard.
    void addCopyReasonEntry(const QString &copyReason);

    QMenu *menu() const { return m_menu; }

private:
    using Select = std::function<void(const QUuid &)>;
    using Lookup = std::function<std::optional<FileItem>(const QUuid &)>;

    FileRowMenu(QWidget *screen, FileTableView *table, int row, Select select, Lookup lookup);
    // Selects the row in the table, then in the state.
    std::function<void()> rowSelection() const;

    QWidget *const m_screen;
    FileTableView *const m_table;
    QMenu *const m_menu;
    const std::optional<QUuid> m_id; // none: not a row of the table
    const Select m_select;
    const Lookup m_lookup;
};

} // namespace korvane
