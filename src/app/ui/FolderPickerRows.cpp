/*
 * Keeps a screen's folder rows in step with their bindings. Picked, typed and restored folders all
 * end in choose, which swaps the folder access, updates the binding and the widget, remembers the
 * folder as the next picker's fallback start and emits folderChosen. Rows are addressed by their
 * position in m_rows.
 */
#include "FolderPickerRows.h"

#include "Diagnostics.h"
#include "FolderAccess.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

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
    row->setTexts(label, placeholder, m_browse, placeholder);
    const int index = int(m_rows.size());
    m_rows.append({row, placeholder, access, std::move(folder)});
    // The handlers capture the position, not a reference into m_rows, since a later append may
    // move the elements.
    connect(row, &FolderRow::browseClicked, this, [this, index] { pick(index); });
    connect(row, &FolderRow::pathEntered, this, [this, index](const QString &typed) { enter(index, typed); });
    return row;
}

QString FolderPickerRows::startFolder(const FolderRow *row) const
{
    QString start;
    for (const Row &each : m_rows) {
        if (each.widget == row)
            start = each.folder.current().value_or(QString());
    }
    if (start.isEmpty())
        start = m_lastChosen;
    // A typed folder that is not there (yet) opens the picker at the
    // nearest one above it that is.
    while (!start.isEmpty()) {
        const QFileInfo info(start);
        if (info.isDir())
            return info.absoluteFilePath();
        const QString up = info.absolutePath();
        // A root is its own parent, which ends the climb. With only /a present, /a/b/c is tried
        // first, then /a/b, and /a is returned.
        if (up == info.absoluteFilePath())
            break;
        start = up;
    }
    return QDir::homePath();
}

QString FolderPickerRows::typedFolder(const QString &typed)
{
    QString path = typed.trimmed();
    if (path.startsWith(QStringLiteral("file://"))) {
        const QUrl url(path);
        if (url.isLocalFile())
            path = url.toLocalFile();
    }
    // Only the user's own home is expanded: ~/x becomes x under home, while ~name is taken as a
    // relative path.
    if (path == u'~' || path.startsWith(QStringLiteral("~/")))
        path = QDir::homePath() + path.mid(1);
    return QDir::cleanPath(QDir::home().absoluteFilePath(path));
}

void FolderPickerRows::enter(int index, const QString &typed)
{
    const QString folder = typedFolder(typed);
    // The same folder typed another way only tidies the shown text; access stays as it is and
    // folderChosen is not emitted.
    if (m_rows.at(index).folder.current() == folder) {
        m_rows.at(index).widget->setPath(folder);
        return;
    }
    choose(index, folder);
}

void FolderPickerRows::pick(int index)
{
    const FolderPick pick = m_picker(m_screen, m_rows.at(index).title, startFolder(m_rows.at(index).widget));
    if (!pick.failure.isEmpty()) {
        if (m_failures == Failures::reported)
            writeDiagnostic(QStringLiteral("Failed to select directory: ") + pick.failure);
        return;
    }
    // No folder and no failure changes nothing.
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
    // The old folder has to be read and released before the binding takes the new one.
    if (const auto old = row.folder.current())
        endFolderAccess(*old);
    row.folder.choose(folder);
    if (row.access == Access::heldByScreen)
        row.holdsAccess = beginFolderAccess(folder);
    row.widget->setPath(folder);
    m_lastChosen = folder;
    // Emitted last, so that slots find the binding, the widget and m_lastChosen already updated.
    Q_EMIT folderChosen(row.widget);
}

void FolderPickerRows::endHeldAccess() const
{
    for (const Row &row : m_rows) {
        // Rows whose access was not begun by this object, or whose beginFolderAccess returned
        // false, are passed over.
        if (!row.holdsAccess)
            continue;
        if (const auto folder = row.folder.current())
            endFolderAccess(*folder);
    }
}

} // namespace korvane
