#pragma once

#include <QString>

namespace korvane {

// The licence IDs stored for one watched sub-folder.
struct FolderLicense
{
    QString licenseId;          // never empty
    QString packagerParameter; // may be empty
    friend bool operator==(const FolderLicense &, const FolderLicense &) = default;
};

} // namespace korvane
