#pragma once

#include "User.h"

#include <QString>

#include <optional>

namespace korvane {

// What the manual screen had chosen when it was last used.
struct ManualChoices
{
    std::optional<QString> inputFolder;
    std::optional<QString> outputFolder;
    QString profileId;                 // empty: none chosen
    std::optional<bool> createFolders; // absent: the screen's own default
    std::optional<int> filesAtOnce{};  // absent: one at a time
};

// What the automatic screen had chosen when it was last used.
struct AutoChoices
{
    std::optional<QString> watchedFolder;
    std::optional<QString> outputFolder;
    QString rightId; // empty: none chosen
    std::optional<int> stableSeconds;
    bool startAfterSignIn = false;
};

// The screens' choices, kept per account and region in the application's
// settings (QSettings), so that the next sign-in finds them again. Never the
// authentication string. A folder that no longer exists is not handed back.
class RememberedSettings
{
public:
    explicit RememberedSettings(const User &user);

    ManualChoices manual() const;
    void rememberManual(const ManualChoices &choices);
    AutoChoices automatic() const;
    void rememberAutomatic(const AutoChoices &choices);

    // The packager program named in the window (empty: none), kept beside
    // the accounts' choices but for every account: it belongs to the machine.
    static QString packagerProgram();
    static void rememberPackagerProgram(const QString &path);

private:
    QString m_group;
};

} // namespace korvane
