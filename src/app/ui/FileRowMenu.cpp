/*
 * Fills the context menu of one table row. The constructor turns the row number into a file id
 * once, and all later steps use the id, because the number may stand for another file by the time
 * an entry is clicked. The entries hold copies of the id and the callbacks and never point to the
 * builder, so the menu outlives it.
 */
#include "FileRowMenu.h"

#include "FileBrowser.h"
#include "FileTableModel.h"
#include "FileTableView.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>

namespace korvane {

namespace {

std::optional<QUuid> idOfRow(const FileTableView *table, int row)
{
    const QList<FileItem> &files = table->fileModel()->files();
    if (row < 0 || row >= files.size())
        return std::nullopt;
    return files.at(row).id;
}

} // namespace

FileRowMenu::FileRowMenu(QWidget *screen, FileTableView *table, int row, Select select, Lookup lookup)
    : m_screen(screen)
    , m_table(table)
    , m_menu(new QMenu(screen))
    , m_id(idOfRow(table, row))
    , m_select(std::move(select))
    , m_lookup(std::move(lookup))
{
}

std::function<void()> FileRowMenu::rowSelection() const
{
    // Dereferencing m_id needs a value, so each caller returns early without one.
    return [table = m_table, select = m_select, id = *m_id] {
        table->selectFile(id);
        select(id);
    };
}

void FileRowMenu::addEntry(const QString &text, std::function<void()> action)
{
    if (!m_id)
        return;
    // With the screen as context, the entry's connection ends when the screen is destroyed.
    m_menu->addAction(text, m_screen, [selectRow = rowSelection(), action = std::move(action)] {
        selectRow();
        action();
    });
}

void FileRowMenu::addFolderEntries(const QString &openInputFolder, const QString &openOutputFolder)
{
    if (!m_id)
        return;
    const auto selectRow = rowSelection();
    // The lookup runs at the click, so an output path set while the menu was open is found.
    const auto item = [lookup = m_lookup, id = *m_id] { return lookup(id); };
    m_menu->addAction(openInputFolder, m_screen, [selectRow, item] {
        selectRow();
        if (const auto file = item())
            showInFileBrowser(file->inputPath);
    });
    m_menu->addAction(openOutputFolder, m_screen, [selectRow, item] {
        selectRow();
        if (const auto file = item(); file && !file->outputPath.isEmpty())
            showInFileBrowser(file->outputPath);
    });
}

} // namespace korvane

namespace korvane {

void FileRowMenu::addCopyReasonEntry(const QString &copyReason)
{
    if (!m_id)
        return;
    // Checked while the menu is built: a file that has not failed, or has no message, gets no
    // entry.
    const std::optional<FileItem> file = m_lookup(*m_id);
    if (!file || file->status != FileStatus::failed || file->errorMessage.isEmpty())
        return;
    // The message is read again at the click; if the file has left the list, the clipboard keeps
    // its contents.
    m_menu->addAction(copyReason, m_screen, [selectRow = rowSelection(), lookup = m_lookup, id = *m_id] {
        selectRow();
        if (const auto item = lookup(id))
            QGuiApplication::clipboard()->setText(item->errorMessage);
    });
}

} // namespace korvane
