#pragma once

#include "User.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace korvane {

struct PackagerRequest
{
    QString domain;  // "com" or "cn"
    QString packagerParameter; // from the service, passed through unchanged
    QString inputPath;
    QString outputPath;
    bool announce = false;
};

struct PackagerExecutableNotFound
{
};
struct PackagerLaunchFailed
{
    QString errorDescription;
};

// What identifies the file at a path and the last change of its contents:
// the same identity before and after a run means the run left it untouched.
struct OutputFileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 modifiedNs = 0;
    qint64 size = 0;
    friend bool operator==(const OutputFileIdentity &, const OutputFileIdentity &) = default;
};

// At most this much of a run's output is kept: its end, where a packager
// says why it stopped.
constexpr qsizetype kPackagerOutputKeptBytes = 64 * 1024;

struct PackagerExited
{
    int exitStatus = 0;
    // The last kPackagerOutputKeptBytes at most of standard output and error
    // together, from a character boundary; absent when not valid UTF-8.
    std::optional<QString> output;
    // The file at the output path just before the run started, if any.
    std::optional<OutputFileIdentity> outputBefore;
};
using PackagerOutcome = std::variant<PackagerExecutableNotFound, PackagerLaunchFailed, PackagerExited>;

// The failure text of a run that ended with status 0 but left no file at its
// output path: the callers count such a run as failed, never as completed.
inline const QString kMissingOutputMessage = QStringLiteral("mp4encrypt exited with status 0 but wrote no output file");

// True when the run's output path names a file after the run that the run
// wrote: a file that was there before and is untouched does not count.
bool packagerWroteOutput(const PackagerRequest &request, const PackagerExited &exited);

// What a run came to, decided once for both modes; each mode words it.
struct PackagerVerdict
{
    enum class Kind {
        completed,
        executableNotFound,
        launchFailed,
        exitedWithError,
        // Status 0 without the output file: never counted as completed.
        wroteNoOutput,
    };
    Kind kind = Kind::completed;
    QString launchError;           // launchFailed
    std::optional<QString> output; // exitedWithError: absent when not valid UTF-8
};
// Looks at the output file after a run that exited with status 0.
PackagerVerdict judgePackagerRun(const PackagerRequest &request, const PackagerOutcome &outcome);

// "cn" for a signed-in user of the China region, otherwise "com".
QString packagerDomain(const OptionalUser &user);

// Runs mp4encrypt once for one file. Blocks its calling (worker) thread until
// the process has ended; safe to call from several threads at once.
class PackagerRunner
{
public:
    static std::optional<QString> locateExecutable();
    static QStringList buildArguments(const PackagerRequest &request);
    static PackagerOutcome runPackager(const PackagerRequest &request);
};

} // namespace korvane
