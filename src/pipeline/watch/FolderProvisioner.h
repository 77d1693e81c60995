#pragma once

#include "CatalogueEntry.h"
#include "FolderLicense.h"
#include "User.h"

#include <QString>

#include <chrono>
#include <optional>

namespace korvane {

class ProcessLogSession;
struct WatchMemory;

// The product ID sent when a profile is made for a folder: the first
// "_"-separated piece of its name when there are at least two pieces and the
// first reads as a decimal integer (kept as written), else "0".
QString productIdForFolder(const QString &folderName);

// A folder whose provisioning failed this many times is tried again at most
// once per interval.
inline constexpr int kProvisioningAttemptsBeforeBackOff = 3;
inline constexpr std::chrono::seconds kProvisioningRetryInterval{60};

// Gives a watched sub-folder its licence IDs: read back from the processing
// log, or for a new folder made on the service (profile named after the
// folder, the selected right attached) and stored. Absent when the folder
// cannot be encrypted in this pass, also when the log cannot say whether it
// has the folder or has not taken its mapping yet. A folder partly
// provisioned before (by this watcher, or by one that died: kept in a shared
// log, and with `memory` in the watch's memory too) goes on with the same
// profile; one whose intent was stored without the profile's ID adopts the
// account's newest profile of the folder's name. Blocks its (worker) thread
// while it waits for the service; never touches the interface.
std::optional<FolderLicense> provisionFolder(ProcessLogSession &log, const QString &folderPath,
                                             const QString &folderName, const OptionalUser &user,
                                             const std::optional<Right> &selectedRight, WatchMemory *memory = nullptr);

} // namespace korvane
