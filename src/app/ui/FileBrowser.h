#pragma once

#include <QString>

namespace korvane {

// Shows the file at `path` selected in a window of the desktop's file
// browser (org.freedesktop.FileManager1.ShowItems on the session bus); when
// no file browser answers, opens the folder that holds it. A missing file is
// ignored. Returns at once.
void showInFileBrowser(const QString &path);

// Opens the file at `path` with its default application; a missing file is
// ignored.
void openWithDefaultApplication(const QString &path);

} // namespace korvane
