/*
 * Shows Qt's folder dialog and turns its empty answer, a cancel, into a pick with neither folder
 * nor failure.
 */
#include "ScreenContext.h"

#include <QFileDialog>

namespace korvane {

FolderPick pickFolderWithDialog(QWidget *parent, const QString &title, const QString &startFolder)
{
    const QString folder = QFileDialog::getExistingDirectory(parent, title, startFolder, QFileDialog::ShowDirsOnly);
    if (folder.isEmpty())
        return {};
    return {folder, {}};
}

} // namespace korvane
