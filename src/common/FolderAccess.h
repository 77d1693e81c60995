#pragma once

#include <QString>

namespace korvane {

// Access grants for user-chosen folders. Linux has no such restriction, so
// beginning access always succeeds and ending it does nothing; callers still
// pair them so that a platform that needs them can fill these in.
inline bool beginFolderAccess(const QString &) { return true; }
inline void endFolderAccess(const QString &) {}

} // namespace korvane
