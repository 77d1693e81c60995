#pragma once

#include "PackagerProgram.h"

#include <QString>

#include <memory>
#include <optional>
#include <variant>

namespace korvane {

// One file for a packager: what it encrypts, where the copy goes, and the
// values the service hands over for it.
struct PackagerRequest
{
    QString domain;            // "com" or "cn"
    QString packagerParameter; // from the service, passed through unchanged
    QString inputPath;
    QString outputPath;    // where the packager writes
    bool announce = false; // write the start block to the diagnostics first
    // Where the output goes once the run has succeeded, when that is not
    // outputPath (see TemporaryOutput); the start block names it.
    QString finalOutputPath = {};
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

// The outside program that encrypts one file. Both modes run whichever
// packager they are given, through the pool; what is particular to one
// packager (its program, its command line, how it words its failures) stays
// in its class.
class Packager
{
public:
    virtual ~Packager() = default;

    // Encrypts one file. Blocks its calling (worker) thread until the run
    // has ended; safe to call from several threads at once.
    virtual PackagerOutcome run(const PackagerRequest &request) const = 0;

    // The failures the modes show in the packager's own words.
    virtual QString executableNotFoundMessage() const = 0;
    // A run that ended with status 0 but left no file at its output path.
    virtual QString wroteNoOutputMessage() const = 0;

    // Looked at once before the first file of a batch, a pass or a command:
    // why the program cannot be run now, or nothing when it can.
    virtual std::optional<PackagerProblem> programProblem() const { return std::nullopt; }
};

// The packager both modes use unless they are given another one: the vendor's
// mp4encrypt where packagerProgram() says it is.
std::shared_ptr<const Packager> defaultPackager();

// "cn" for the China region, otherwise "com".
QString packagerDomain(bool chinaRegion);

} // namespace korvane
