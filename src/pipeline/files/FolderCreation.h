#pragma once

#include <QString>

namespace korvane {

// Creates `path` with its missing parents; an existing folder is fine. On
// failure `errorDescription` names the folder that could not be made and why.
bool makeFolderPath(const QString &path, QString *errorDescription);

// True when something (of any kind) exists at `path`, links followed or not.
bool somethingExistsAt(const QString &path);

} // namespace korvane
