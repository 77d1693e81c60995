#pragma once

#include <QString>

#include <optional>

namespace korvane {

// The application's resource folder (the packager and the language folders).
// KORVANE_RESOURCE_DIR when set, else ../share/korvane beside the executable.
// Absent when that folder does not exist: the application then has no
// resource folder at all.
std::optional<QString> resourceFolder();

} // namespace korvane
