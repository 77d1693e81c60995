#pragma once

#include "CatalogueEntry.h"
#include "FolderLicense.h"
#include "User.h"

#include <QString>

#include <optional>

namespace korvane {

class ProcessLogSession;
struct WatchMemory;

// The product ID sent when a profile is made for a folder: the first
// "_"-separated piece of its name when there are at least two pieces and the
// first reads as a decimal integer (kept as written), else "0".
QString productIdForFolder(const QString &folderName);

// Gives a watched sub-folder its licence IDs: read back from the processing
// log, or for a new folder made on the service (profile named after the
// folder, the selected right attached) and stored. Absent when the folder
// cannot be encrypted in this pass, also when the log cannot say whether it
// has the folder. With `memory`, a folder whose mapping the log did not take
// keeps the IDs it was given there. Blocks its (worker) thread while it
// waits for the service; never touches the interface.
std::optional<FolderLicense> provisionFolder(ProcessLogSession &log, const QString &folderPath,
                                             const QString &folderName, const OptionalUser &user,
                                             const std::optional<Right> &selectedRight, WatchMemory *memory = nullptr);

} // namespace korvane
