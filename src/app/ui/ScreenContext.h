#pragma once

#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace korvane {

class GuardedWindow;
class UserPrompt;

// What a folder picker answered: a folder, nothing (the user cancelled), or
// a failure with its description.
struct FolderPick
{
    std::optional<QString> folder;
    QString failure; // not empty: the picker failed
};

// Picks exactly one folder (folders only, no multiple selection), opening
// at `startFolder`.
using FolderPicker = std::function<FolderPick(QWidget *parent, const QString &title, const QString &startFolder)>;
FolderPick pickFolderWithDialog(QWidget *parent, const QString &title, const QString &startFolder);

// What the screens need from the window around them: the dialog interface,
// the folder picker and the window whose close they guard.
struct ScreenContext
{
    UserPrompt *prompt = nullptr;
    FolderPicker pickFolder = pickFolderWithDialog;
    // The window to guard, or none (then no guard is installed).
    std::function<GuardedWindow *()> guardedWindow;
};

} // namespace korvane
