#pragma once

#include <QString>

#include <optional>

namespace korvane {

// Where the packager program was looked for, and who said so.
struct PackagerProgram
{
    enum class Source {
        named,          // --packager PATH, or the application's setting
        variable,       // KORVANE_PACKAGER
        resourceFolder, // <resource folder>/<file name>, when nothing names it
    };
    Source source = Source::resourceFolder;
    // Absent only when nothing names it and there is no resource folder;
    // `path` then is where that folder was expected.
    std::optional<QString> path;
    QString expectedResourceFolder;
};

// Why the packager program cannot be run.
struct PackagerProblem
{
    enum class Kind {
        noResourceFolder,
        missing,
        folder,
        notRegularFile,
        notExecutable,
    };
    Kind kind = Kind::missing;
    PackagerProgram program;
};

// The program the administrator named for this process (--packager, the
// application's setting): it wins over KORVANE_PACKAGER. Empty: unnamed.
// A relative path is taken against the current folder when it is set.
void setNamedPackagerProgram(const QString &path);

// The packager program `fileName` that runs now: the named one, else
// KORVANE_PACKAGER, else the file of that name in the resource folder.
PackagerProgram packagerProgram(const QString &fileName);
// The one that would run if nothing were named (what a setting left empty
// stands for).
PackagerProgram unnamedPackagerProgram(const QString &fileName);

// Nothing when `program` names an executable regular file (links followed).
std::optional<PackagerProblem> checkPackagerProgram(const PackagerProgram &program);

// The problem in one English line for the command line and the diagnostics,
// with where the program was looked for and how to provide it.
QString packagerProblemLine(const PackagerProblem &problem);

// The same for the window's alert, in its language: what is wrong, where
// the program was looked for, how to name it.
QString packagerProblemMessage(const PackagerProblem &problem, bool chinese);

} // namespace korvane
