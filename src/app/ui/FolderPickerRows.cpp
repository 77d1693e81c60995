#include "FolderPickerRows.h"

#include "Diagnostics.h"
#include "FolderAccess.h"

namespace korvane {

FolderPickerRows::FolderPickerRows(QWidget *screen, FolderPicker picker, Failures failures, const QString &browse)
    : QObject(screen)
    , m_screen(screen)
    , m_picker(std::move(picker))
    , m_failures(failures)
    , m_browse(browse)
{
}

FolderRow *FolderPickerRows::addRow(const QString &name, const QString &label, const QString &placeholder,
                                    Access access, FolderBinding folder)
{
    auto *row = new FolderRow(name, m_screen);
    row->setTexts(label, placeholder, m_browse);
    const int index = int(m_rows.size());
    m_rows.append({row, placeholder, access, std::move(folder)});
    connect(row, &FolderRow::browseClicked, this, [this, index] { pick(index); });
    return row;
}

void FolderPickerRows::pick(int index)
{
    const FolderPick pick = m_picker(m_screen, m_rows.at(index).title);
    if (!pick.failure.isEmpty()) {
        if (m_failures == Failures::reported)
            writeDiagnostic(QStringLiteral("Failed to select directory: ") + pick.failure);
        return;
    }
    if (pick.folder)
        choose(index, *pick.folder);
}

void FolderPickerRows::restore(FolderRow *row, const QString &folder)
{
    for (int index = 0; index < m_rows.size(); ++index) {
        if (m_rows.at(index).widget == row)
            choose(index, folder);
    }
}

void FolderPickerRows::choose(int index, const QString &folder)
{
    Row &row = m_rows[index];
    if (const auto old = row.folder.current())
        endFolderAccess(*old);
    row.folder.choose(folder);
    if (row.access == Access::heldByScreen)
        row.holdsAccess = beginFolderAccess(folder);
    row.widget->setPath(folder);
    Q_EMIT folderChosen(row.widget);
}

void FolderPickerRows::endHeldAccess() const
{
    for (const Row &row : m_rows) {
        if (!row.holdsAccess)
            continue;
        if (const auto folder = row.folder.current())
            endFolderAccess(*folder);
    }
}

} // namespace korvane
